#!/usr/bin/env bash
# One-shot comparison of the agent's cost with Debian's
# prometheus-postgres-exporter: both run side by side against the same
# PostgreSQL for SECONDS (default 120), the exporter scraped once a second
# with curl, the agent run through the end-to-end harness (fake service and
# aggregator sink on loopback). Prints CPU time (user+system, from
# /proc/PID/stat) and peak RSS (VmHWM) of both and the agent/exporter ratios.
# The goal: at most 0.5x the exporter's CPU and 1.0x its RSS.
#
#   bench/agent/exporter_compare.sh [SECONDS]
#
# Env: RR_BUILD_DIR (bin/ri-rizar-oreruru, bin/fakeservice, bin/aggrsink;
# default build), RR_E2E_DIR (harness state, default a fresh temporary
# folder), RR_FIXTURE_DIR (the server; the harness starts one when none runs
# there and stops it at the end). Only the two processes are measured, not the
# server backends they use.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
secs=${1:-120}
case "$secs" in '' | *[!0-9]*) echo "usage: $0 [SECONDS]" >&2; exit 2 ;; esac

exporter=/usr/bin/prometheus-postgres-exporter
if [ ! -x "$exporter" ]; then
  # Installed here only: it is a yardstick, not a dependency of the build.
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends \
    prometheus-postgres-exporter >/dev/null
fi

export RR_BUILD_DIR=${RR_BUILD_DIR:-$root/build}
export RR_E2E_DIR=${RR_E2E_DIR:-$(mktemp -d /tmp/rr-bench-cmp.XXXXXX)}
e2e=scripts/agent-e2e
agent_pid= exp_pid=
cleanup() {
  [ -n "$agent_pid" ] && kill -INT "$agent_pid" 2>/dev/null && wait "$agent_pid" 2>/dev/null || true
  [ -n "$exp_pid" ] && kill -TERM "$exp_pid" 2>/dev/null && wait "$exp_pid" 2>/dev/null || true
  bash "$e2e" stop >/dev/null 2>&1 || true
}
trap cleanup EXIT

bash "$e2e" start >/dev/null
set -a; eval "$(bash "$e2e" env)"; set +a
pass=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1])).get("pass",""))' "$QV_CREDENTIALS_FILE")
user=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["user"])' "$QV_CREDENTIALS_FILE")
db=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["db"])' "$QV_CREDENTIALS_FILE")
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')

# Both start together, so they share the same stretch of server activity.
bash "$e2e" run >"$RR_E2E_DIR/bench-agent.log" 2>&1 &
agent_pid=$!
DATA_SOURCE_NAME="postgresql://$user:$pass@$RR_PG_HOST:$RR_PG_PORT/$db?sslmode=disable" \
  "$exporter" --web.listen-address="127.0.0.1:$port" >"$RR_E2E_DIR/bench-exporter.log" 2>&1 &
exp_pid=$!

cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat" 2>/dev/null || echo 0; }
hwm_kb() { awk '/^VmHWM:/ {print $2}' "/proc/$1/status" 2>/dev/null || echo 0; }

scrapes=0 failed=0
end=$((SECONDS + secs))
while [ "$SECONDS" -lt "$end" ]; do
  if curl -fsS -o /dev/null --max-time 1 "http://127.0.0.1:$port/metrics"; then
    scrapes=$((scrapes + 1))
  else
    failed=$((failed + 1))
  fi
  kill -0 "$agent_pid" 2>/dev/null || { echo "agent ended early; see $RR_E2E_DIR/bench-agent.log" >&2; exit 1; }
  kill -0 "$exp_pid" 2>/dev/null || { echo "exporter ended early; see $RR_E2E_DIR/bench-exporter.log" >&2; exit 1; }
  sleep 1
done

# Read while both still run (the counters vanish with the process).
hz=$(getconf CLK_TCK)
a_cpu=$(cpu_ticks "$agent_pid") e_cpu=$(cpu_ticks "$exp_pid")
a_rss=$(hwm_kb "$agent_pid") e_rss=$(hwm_kb "$exp_pid")
samples=$(wc -l <"$RR_E2E_METRICS" 2>/dev/null || echo 0)

python3 - "$secs" "$hz" "$a_cpu" "$e_cpu" "$a_rss" "$e_rss" "$scrapes" "$failed" "$samples" <<'EOF'
import sys
secs, hz, a_cpu, e_cpu, a_rss, e_rss, scrapes, failed, samples = map(int, sys.argv[1:])
ac, ec = a_cpu / hz, e_cpu / hz
ratio = lambda a, b: f"{a / b:.2f}x" if b else "n/a"
print(f"run: {secs} s; exporter scrapes {scrapes} ok, {failed} failed; agent metrics at the sink: {samples}")
print(f"{'':10} {'CPU s':>8} {'peak RSS MiB':>13}")
print(f"{'agent':10} {ac:8.2f} {a_rss / 1024:13.1f}")
print(f"{'exporter':10} {ec:8.2f} {e_rss / 1024:13.1f}")
print(f"{'ratio':10} {ratio(ac, ec):>8} {ratio(a_rss, e_rss):>13}   (goal: <= 0.50x CPU, <= 1.00x RSS)")
EOF
