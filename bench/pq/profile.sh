#!/usr/bin/env bash
# profile.sh: the client-side instructions of each pq_bench case under callgrind,
# ours next to libpq's, each ratio next to its goal. Instruction counts do not
# move with the machine's load (times on a shared machine do), and the
# callgrind files show where ours go:
#   bench/pq/profile.sh BUILD_DIR [ROWS] [CASE-REGEX]
#   callgrind_annotate --inclusive=yes OUT_DIR/<case>.out | less
# The fixture must be running (eval "$(scripts/pg-fixture env)").
set -euo pipefail
build=${1:?usage: bench/pq/profile.sh BUILD_DIR [ROWS] [CASE-REGEX]}
rows=${2:-100000}
only=${3:-.}
bin=$build/bin/pq_bench
out=${PQBENCH_PROFILE_DIR:-$build/pq_bench_profile}
[ -x "$bin" ] || { echo "profile.sh: no $bin (build the pq_bench target)" >&2; exit 1; }
mkdir -p "$out"

# case, our function, libpq's function (the functions run one case each), and
# the most ours/libpq may be ("-": no goal, shown for reference)
cases=(
  "select1_simple OursSelect1Simple LibpqSelect1Simple 1.0"
  "select1_prepared OursSelect1Prepared LibpqSelect1Prepared 1.0"
  "select_param OursSelectParam LibpqSelectParam -"
  "select_param_binary OursSelectParamBinary LibpqSelectParam -"
  "read_int8 OursReadInt8 LibpqReadInt8 1.0"
  "read_int8_driver OursDriverReadInt8 LibpqReadInt8 -"
  "read_text OursReadText LibpqReadText 1.0"
  "read_text_driver OursDriverReadText LibpqReadText -"
  "read_timestamptz OursReadTimestamptz LibpqReadTimestamptz 1.0"
  "read_timestamptz_driver OursDriverReadTimestamptz LibpqReadTimestamptz -"
  "copy_in OursCopyIn LibpqCopyIn 1.0"
)

# Instructions per iteration of one function's case.
measure() {
  local case=$1 fn=$2 side=$3 file log iters ir
  file=$out/${case}_${side}.out
  log=$(valgrind --tool=callgrind --callgrind-out-file="$file" "--toggle-collect=*::$fn(*" \
    "$bin" --rows="$rows" --iterations=2000 --benchmark_filter="^$case/$side/" --benchmark_repetitions=1 \
    --paired_rounds=0 2>&1)
  iters=$(echo "$log" | awk -v c="$case/$side/" 'index($1, c) == 1 {for (i = 2; i <= NF; i++) if ($i ~ /^[0-9]+$/) n = $i; print n; exit}')
  ir=$(echo "$log" | sed -n 's/.*Collected : \([0-9]*\).*/\1/p')
  if [ -z "$iters" ] || [ -z "$ir" ] || [ "$iters" -eq 0 ]; then
    echo "profile.sh: $case/$side did not run:" >&2
    echo "$log" | grep -iE "error|skip" >&2 || true
    echo 0
    return
  fi
  echo $((ir / iters))
}

printf '%-24s %14s %14s %7s  %-18s (instructions per iteration; rows = %s)\n' case ours libpq ratio goal "$rows"
for c in "${cases[@]}"; do
  read -r case ours libpq goal <<<"$c"
  [[ $case =~ $only ]] || continue
  libpq_case=${case%_driver}
  [ "$case" = select_param_binary ] && libpq_case=select_param
  o=$(measure "$case" "$ours" ours)
  l=$(measure "$libpq_case" "$libpq" libpq)
  ratio=$(awk -v o="$o" -v l="$l" 'BEGIN {printf (l > 0 ? "%.2f" : "-"), o / l}')
  verdict=
  if [ "$goal" != - ]; then
    verdict=$(awk -v o="$o" -v l="$l" -v g="$goal" \
      'BEGIN {printf "goal<=%sx %s", g, (l > 0 && o / l <= g) ? "met" : "MISSED"}')
  fi
  printf '%-24s %14s %14s %7s  %s\n' "$case" "$o" "$l" "$ratio" "$verdict"
done
echo "callgrind files: $out"
