#!/usr/bin/env bash
# The agent's memory over a long run under load: the agent runs through the
# end-to-end harness (fake service and aggregator sink on loopback) while
# pgbench drives the same PostgreSQL at a modest, fixed rate; once a minute
# the agent's resident size (VmRSS), its peak (VmHWM) and thread count are
# written as a table row. Memory is flat when the rows stop growing after the
# first minutes. At the end, where the resident pages lie (heap, anonymous
# mappings, thread stacks, program and library text) from /proc/PID/smaps.
#
#   bench/agent/rss_over_time.sh [MINUTES]      (default 30)
#
# Env: RR_BUILD_DIR (bin/ri-rizar-oreruru, bin/fakeservice, bin/aggrsink;
# default build), RR_E2E_DIR (harness state, default a fresh temporary
# folder), RR_FIXTURE_DIR (the server; use a fixture of your own: pgbench
# creates its tables in the agent's database and loads the server),
# RR_PGBENCH_CLIENTS (4), RR_PGBENCH_RATE (transactions/s, 200),
# RR_PGBENCH_SCALE (5).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
minutes=${1:-30}
case "$minutes" in '' | *[!0-9]* | 0) echo "usage: $0 [MINUTES]" >&2; exit 2 ;; esac
clients=${RR_PGBENCH_CLIENTS:-4}
rate=${RR_PGBENCH_RATE:-200}
scale=${RR_PGBENCH_SCALE:-5}
pgbin=/usr/lib/postgresql/15/bin

export RR_BUILD_DIR=${RR_BUILD_DIR:-$root/build}
export RR_E2E_DIR=${RR_E2E_DIR:-$(mktemp -d /tmp/rr-bench-rss.XXXXXX)}
e2e=scripts/agent-e2e
agent_pid= bench_pid=
cleanup() {
  # TERM, not INT: a background job of a script starts with SIGINT ignored, so
  # an interrupted run would wait here for pgbench's whole -T.
  [ -n "$bench_pid" ] && kill -TERM "$bench_pid" 2>/dev/null && wait "$bench_pid" 2>/dev/null || true
  [ -n "$agent_pid" ] && kill -INT "$agent_pid" 2>/dev/null && wait "$agent_pid" 2>/dev/null || true
  bash "$e2e" stop >/dev/null 2>&1 || true
}
trap cleanup EXIT
trap 'exit 143' TERM

bash "$e2e" start >/dev/null
set -a; eval "$(bash "$e2e" env)"; set +a
db=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["db"])' "$QV_CREDENTIALS_FILE")

# The tables first, so the agent sees them from its first poll.
"$pgbin/pgbench" -h "$RR_PG_HOST" -p "$RR_PG_PORT" -U "$RR_PG_SUPERUSER" -i -q -s "$scale" "$db" \
  >"$RR_E2E_DIR/pgbench-init.log" 2>&1

bash "$e2e" run >"$RR_E2E_DIR/bench-agent.log" 2>&1 &
agent_pid=$!
"$pgbin/pgbench" -h "$RR_PG_HOST" -p "$RR_PG_PORT" -U "$RR_PG_SUPERUSER" -n \
  -c "$clients" -j 2 -R "$rate" -T $((minutes * 60 + 10)) "$db" \
  >"$RR_E2E_DIR/pgbench.log" 2>&1 &
bench_pid=$!

status_kb() { awk -v k="$2:" '$1 == k {print $2}' "/proc/$1/status"; }

echo "agent under pgbench -c $clients -R $rate for $minutes min (binary $RR_BUILD_DIR/bin/ri-rizar-oreruru)"
printf '%6s %12s %12s %8s\n' minute "RSS MiB" "peak MiB" threads
start=$SECONDS
for ((m = 0; m <= minutes; m++)); do
  # Sample at whole minutes from the start (minute 0 is a few seconds in).
  target=$((start + m * 60 + (m == 0 ? 5 : 0)))
  while [ "$SECONDS" -lt "$target" ]; do
    kill -0 "$agent_pid" 2>/dev/null || { echo "agent ended early; see $RR_E2E_DIR/bench-agent.log" >&2; exit 1; }
    sleep 1
  done
  rss=$(status_kb "$agent_pid" VmRSS) hwm=$(status_kb "$agent_pid" VmHWM)
  thr=$(status_kb "$agent_pid" Threads)
  awk -v m="$m" -v r="$rss" -v h="$hwm" -v t="$thr" 'BEGIN { printf "%6d %12.1f %12.1f %8d\n", m, r / 1024, h / 1024, t }'
done

# Where the resident pages lie, read while the agent still runs.
python3 - "/proc/$agent_pid/smaps" <<'EOF'
import re, sys
groups = {}
name = None
for line in open(sys.argv[1]):
    head = re.match(r'^[0-9a-f]+-[0-9a-f]+ \S+ \S+ \S+ \S+\s*(.*)$', line)
    if head:
        path = head.group(1).strip()
        if path == '[heap]': name = 'heap (brk)'
        elif path.startswith('[stack'): name = 'main stack'
        elif path.startswith('['): name = path
        elif path == '': name = 'anonymous'  # sized below: thread stacks are 8 MiB maps
        elif 'ri-rizar-oreruru' in path: name = 'program'
        else: name = 'library ' + path.rsplit('/', 1)[-1].split('.so')[0]
        continue
    if line.startswith('Size:') and name == 'anonymous' and int(line.split()[1]) == 8192:
        name = 'anonymous 8 MiB (thread stacks)'
    if line.startswith('Rss:') and name is not None:
        groups[name] = groups.get(name, 0) + int(line.split()[1])
total = sum(groups.values())
print(f"\nresident by mapping (kB, total {total}):")
for k, v in sorted(groups.items(), key=lambda kv: -kv[1])[:12]:
    print(f"  {v:8d}  {k}")
EOF
wait "$bench_pid" 2>/dev/null || true
bench_pid=
echo "pgbench: $(grep -E '^(tps|latency average)' "$RR_E2E_DIR/pgbench.log" 2>/dev/null | tr '\n' ' ' || true)"
