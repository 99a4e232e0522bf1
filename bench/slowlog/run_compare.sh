#!/usr/bin/env bash
# bench/slowlog/run_compare.sh [BUILD_DIR]: the slow-log parser against
# pgbadger on the same generated RDS-format log (about 100 MB), both pinned to
# one core, then slowlog's peak memory over a 200 MB log of continuation lines.
# pgbadger (Debian package) is installed here, for this benchmark only. The
# logs are written under /tmp and removed at the end; nothing enters the tree.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build}
core=${BENCH_CORE:-0}
work=$(mktemp -d /tmp/slowlog-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT

if ! command -v pgbadger >/dev/null; then
  echo "installing pgbadger (benchmark only)" >&2
  sudo_cmd=()
  [ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get install -y --no-install-recommends pgbadger >/dev/null
fi
cmake --build "$build" --target slowlog slowlog_gen >/dev/null 2>&1

"$build/bin/slowlog_gen" pairs 100 "$work/pairs.log"
"$build/bin/slowlog_gen" continuation 200 "$work/cont.log"
bytes=$(stat -c %s "$work/pairs.log")
cont_bytes=$(stat -c %s "$work/cont.log")

# Wall seconds of one command pinned to the core; its output goes to $2.
TIMEFORMAT=%R
timed() {
  local out=$1
  shift
  { time taskset -c "$core" "$@" >"$out" 2>&1; } 2>&1
}

pg_s=$(timed "$work/pgbadger.out" pgbadger -f rds -j 1 -x text -o "$work/report.txt" "$work/pairs.log")
queries=$(sed -n 's/^Number of queries: *//p' "$work/report.txt" | head -1 | tr -d ',')
if [ -z "$queries" ] || [ "$queries" = "0" ]; then
  echo "pgbadger read nothing from the log:" >&2
  head -40 "$work/report.txt" "$work/pgbadger.out" >&2 || true
  exit 1
fi
ours_s=$(timed "$work/ours.out" "$build/bin/slowlog" --count "$work/pairs.log")
events=$(awk '/^events/ {print $2}' "$work/ours.out")
cont_s=$(timed "$work/cont.out" "$build/bin/slowlog" --count "$work/cont.log")
peak_kib=$(awk '/^events/ {print $6}' "$work/cont.out")
warnings=$(grep -c 'dropping a statement' "$work/cont.out" || true)

awk -v b="$bytes" -v p="$pg_s" -v o="$ours_s" -v q="$queries" -v e="$events" \
    -v cb="$cont_bytes" -v cs="$cont_s" -v pk="$peak_kib" -v w="$warnings" 'BEGIN {
  mb = b / 1048576
  printf "log: %.1f MB of statement/duration pairs\n", mb
  printf "pgbadger -f rds -j 1: %6.2f s  %7.1f MB/s  (%s queries in its report)\n", p, mb / p, q
  printf "slowlog (digesting):  %6.2f s  %7.1f MB/s  (%s events)\n", o, mb / o, e
  printf "ratio: %.1fx (goal: at least 10x)\n", p / o
  printf "continuation lines: %.1f MB in %.2f s, %d warning(s), slowlog peak RSS %.1f MB (goal: under 50 MB)\n",
         cb / 1048576, cs, w, pk / 1024
}'
