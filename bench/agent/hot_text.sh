#!/usr/bin/env bash
# Writes the list of functions the agent runs in normal operation, which the
# agent's link lays out side by side at the end of its code (see
# src/agents/ri-rizar-oreruru/CMakeLists.txt). The kernel maps a program's
# code in windows of several pages around each page touched, so code that runs
# spread thinly over the whole text keeps nearly all of it resident; packed
# together, the rest stays on disk until something calls it.
#
# The agent runs under callgrind through the end-to-end harness (fake service
# and aggregator sink on loopback) for SECONDS (default 120) against the
# fixture's PostgreSQL; every function of the program that executed becomes
# one line (its symbol name), in the order the functions had in the program.
# The list only moves code: a function missing from it (new, renamed) still
# links, only placed among the rest. Regenerate it after large changes to
# what runs.
#
#   bench/agent/hot_text.sh [--keep] [SECONDS]
#
# --keep also keeps the functions already listed that the program still has:
# runs in different set-ups (a password login, a larger server: see
# exporter_compare.sh --big) add up to one list.
#
# Env: RR_BUILD_DIR (bin/ri-rizar-oreruru, bin/fakeservice, bin/aggrsink;
# default build), RR_E2E_DIR (harness state, default a fresh temporary
# folder), RR_FIXTURE_DIR (the server; the harness starts one when none runs
# there), RR_HOT_TEXT_OUT (default src/agents/ri-rizar-oreruru/hot-text.txt).
# Needs valgrind.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
keep=false
if [ "${1:-}" = --keep ]; then keep=true; shift; fi
secs=${1:-120}
case "$secs" in '' | *[!0-9]* | 0) echo "usage: $0 [--keep] [SECONDS]" >&2; exit 2 ;; esac
command -v valgrind >/dev/null || { echo "hot_text.sh needs valgrind (apt-get install valgrind)" >&2; exit 1; }

export RR_BUILD_DIR=${RR_BUILD_DIR:-$root/build}
own_dir=
if [ -z "${RR_E2E_DIR:-}" ]; then
  RR_E2E_DIR=$(mktemp -d /tmp/rr-bench-hot.XXXXXX)
  own_dir=$RR_E2E_DIR
fi
export RR_E2E_DIR
mkdir -p "$RR_E2E_DIR"
out=${RR_HOT_TEXT_OUT:-$root/src/agents/ri-rizar-oreruru/hot-text.txt}
prog=$RR_BUILD_DIR/bin/ri-rizar-oreruru
e2e=scripts/agent-e2e
agent_pid=
cleanup() {
  [ -n "$agent_pid" ] && kill -INT "$agent_pid" 2>/dev/null && wait "$agent_pid" 2>/dev/null || true
  bash "$e2e" stop >/dev/null 2>&1 || true
  [ -z "$own_dir" ] || rm -rf "$own_dir"
}
trap cleanup EXIT

bash "$e2e" start >/dev/null
profile=$RR_E2E_DIR/callgrind.out
rm -f "$profile"
bash "$e2e" run valgrind --tool=callgrind --callgrind-out-file="$profile" "$prog" \
  >"$RR_E2E_DIR/hot-agent.log" 2>&1 &
agent_pid=$!
sleep "$secs"
kill -INT "$agent_pid" 2>/dev/null || true
wait "$agent_pid" 2>/dev/null || true
agent_pid=
if [ ! -s "$profile" ]; then
  echo "no profile written; the agent's output:" >&2
  tail -n 20 "$RR_E2E_DIR/hot-agent.log" >&2
  exit 1
fi

python3 - "$profile" "$prog" "$out" "$keep" <<'EOF'
import os, re, subprocess, sys
profile, prog, out, keep = sys.argv[1:5]
# With --keep, the names already listed stay (when the program still has them).
kept = set()
if keep == "true" and os.path.exists(out):
    kept = {line.strip() for line in open(out) if line.strip()}
# callgrind names each object and function once, by number, then refers to
# the number alone; "fn=" opens a function that executed in the current "ob=".
names, objects, cur, ran = {}, {}, None, set()
for line in open(profile, errors="replace"):
    m = re.match(r"^(c?ob|c?fn)=\((\d+)\)(?: (.*))?$", line.rstrip("\n"))
    if not m:
        continue
    kind, num, name = m.groups()
    if kind.endswith("ob"):
        if name:
            objects[num] = name
        if kind == "ob":
            cur = num
    else:
        if name:
            names[num] = name
        if kind == "fn" and objects.get(cur, "").endswith("/ri-rizar-oreruru"):
            ran.add(num)
ran = {re.sub(r"'\d+$", "", names[n]) for n in ran if n in names}
# The same symbol table twice, demangled and not, line for line (both in
# table order: sorting by address could break ties differently).
nm = lambda *a: subprocess.run(["nm", "--defined-only", *a, prog], capture_output=True,
                               text=True, check=True).stdout.splitlines()
shown, raw = nm("-C"), nm()
assert len(shown) == len(raw)
picked = []
for s, r in zip(shown, raw):
    s, r = s.split(" ", 2), r.split(" ", 2)
    if len(s) == 3 and s[1] in "tTwW" and (s[2] in ran or r[2] in kept):
        picked.append((int(r[0], 16), r[2]))
syms, seen = [], set()
for _, sym in sorted(picked):
    # The cold part of a function that ran follows its function (the link
    # lists each name's .text.unlikely section too).
    if sym.endswith(".cold"):
        sym = sym[: -len(".cold")]
    if sym not in seen:
        seen.add(sym)
        syms.append(sym)
with open(out, "w") as f:
    f.write("\n".join(syms) + "\n")
print(f"{len(syms)} functions listed in {out} ({len(kept)} kept from before)")
EOF
