#!/usr/bin/env bash
# One-shot comparison of the agent's cost with Debian's
# prometheus-postgres-exporter: both run side by side against the same
# PostgreSQL for SECONDS (default 120), the exporter scraped once a second
# with curl, the agent run through the end-to-end harness (fake service and
# aggregator sink on loopback). Prints CPU time (user+system, from
# /proc/PID/stat) and peak RSS (VmHWM) of both and the agent/exporter ratios.
# The goal: at most 0.5x the exporter's CPU and 1.0x its RSS.
#
#   bench/agent/exporter_compare.sh [--big [--stat-stmts] [--rate TPS] [--tpcb]] [SECONDS]
#
# --big sets the server up as a larger one first: 1,000 tables (100 rows
# each), 5,000 distinct statements in pg_stat_statements (its max raised to
# 10,000 so none is evicted), and a light continuous pgbench workload over the
# same statements (TPS transactions a second, default 50, as rr_trust; 0: a
# busy server, 8 clients unthrottled). The
# agent then logs in as a role of its own (rr_bench_agent, superuser like the
# default run's), so the report adds its statements' share of the server's
# total execution time over the run (top-level statements, from
# pg_stat_statements; goal at most 0.5%). --big needs a server it may
# reconfigure: RR_FIXTURE_DIR defaults to /tmp/rr-fixture-bench-big (never the
# shared /tmp/rr-fixture), started when not running and stopped at the end
# unless RR_BENCH_KEEP_FIXTURE=1 (a kept one is reused as it is).
# --stat-stmts also has both read pg_stat_statements every poll: the agent with
# QV_ENABLE_STAT_STMTS=true, the exporter with a custom query over it.
# --tpcb (implies --big) makes the server a busy one: pgbench's built-in
# TPC-B-like script, unthrottled, 4 clients on 2 threads, at scale
# RR_BENCH_TPCB_SCALE (default 20; initialised once, kept with the fixture),
# beside the light workload over the 5,000 statements above. With --big the
# agent's statements are also broken down one by one (calls, execution time,
# mean) into agent-statements.txt in RR_E2E_DIR, the ten costliest printed.
#
# Env: RR_BUILD_DIR (bin/ri-rizar-oreruru, bin/fakeservice, bin/aggrsink;
# default build), RR_E2E_DIR (harness state, default a fresh temporary
# folder, removed after a plain run that succeeds), RR_FIXTURE_DIR (the
# server; the harness starts one when none runs there and stops it at the
# end). Only the two processes are measured, not the
# server backends they use. RR_BENCH_AGENT_PID_FILE: a file to write the
# agent's pid into (for a profiler attached during the run).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
usage() { echo "usage: $0 [--big [--stat-stmts] [--rate TPS] [--tpcb]] [SECONDS]" >&2; exit 2; }
big=false stat_stmts=false tpcb=false rate=50 secs=120
while [ $# -gt 0 ]; do
  case "$1" in
    --big) big=true ;;
    --stat-stmts) stat_stmts=true ;;
    --tpcb) big=true tpcb=true ;;
    --rate) [ $# -ge 2 ] || usage; rate=$2; shift ;;
    -*) usage ;;
    *) secs=$1 ;;
  esac
  shift
done
case "$secs" in '' | *[!0-9]*) usage ;; esac
case "$rate" in '' | *[!0-9]*) usage ;; esac
tpcb_scale=${RR_BENCH_TPCB_SCALE:-20}
case "$tpcb_scale" in '' | *[!0-9]* | 0) usage ;; esac
if [ "$big" = false ] && [ "$stat_stmts" = true ]; then usage; fi

exporter=/usr/bin/prometheus-postgres-exporter
if [ ! -x "$exporter" ] || ! command -v curl >/dev/null; then
  # Installed here only: the yardstick and the client that scrapes it are not
  # dependencies of the build.
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends \
    prometheus-postgres-exporter curl >/dev/null
fi

export RR_BUILD_DIR=${RR_BUILD_DIR:-$root/build}
own_state=
if [ -z "${RR_E2E_DIR:-}" ]; then RR_E2E_DIR=$(mktemp -d /tmp/rr-bench-cmp.XXXXXX) own_state=1; fi
export RR_E2E_DIR
mkdir -p "$RR_E2E_DIR"
e2e=scripts/agent-e2e
pgbin=/usr/lib/postgresql/15/bin
agent_pid= exp_pid= load_pid= busy_pid= own_fixture=
# Stops a child with SIGNAL, escalating to SIGTERM and SIGKILL when it is still
# there: a background child of this script starts with SIGINT ignored, so an
# interrupt sent before the agent set up its handlers would be lost.
stop_child() {
  local pid=$1 sig=$2 i
  for sig in "$sig" TERM KILL; do
    kill -"$sig" "$pid" 2>/dev/null || break
    i=0
    while kill -0 "$pid" 2>/dev/null && [ $((i += 1)) -le 100 ]; do sleep 0.2; done
    kill -0 "$pid" 2>/dev/null || break
  done
  wait "$pid" 2>/dev/null || true
}
cleanup() {
  local rc=$?
  [ -z "$agent_pid" ] || stop_child "$agent_pid" INT
  [ -n "$exp_pid" ] && kill -TERM "$exp_pid" 2>/dev/null && wait "$exp_pid" 2>/dev/null || true
  [ -n "$load_pid" ] && kill -TERM "$load_pid" 2>/dev/null && wait "$load_pid" 2>/dev/null || true
  [ -n "$busy_pid" ] && kill -TERM "$busy_pid" 2>/dev/null && wait "$busy_pid" 2>/dev/null || true
  bash "$e2e" stop >/dev/null 2>&1 || true
  if [ -n "$own_fixture" ] && [ "${RR_BENCH_KEEP_FIXTURE:-}" != 1 ]; then
    RR_FIXTURE_DIR=$own_fixture bash scripts/pg-fixture stop >/dev/null 2>&1 || true
  fi
  # A folder of our own goes once a plain run has printed all it has; a failed
  # run's messages and a --big run's breakdown point into it, so those stay.
  if [ -n "$own_state" ] && [ "$rc" -eq 0 ] && [ "$big" = false ]; then rm -rf "$RR_E2E_DIR"; fi
}
trap cleanup EXIT

as_pg() { if [ "$(id -u)" -eq 0 ]; then runuser -u postgres -- "$@"; else "$@"; fi; }
# psql as the fixture's superuser (or the role in $PSQL_USER) on its database.
sql() { "$pgbin/psql" -h "$RR_PG_HOST" -p "$RR_PG_PORT" -U "${PSQL_USER:-$RR_PG_SUPERUSER}" \
  -d "$RR_PG_DATABASE" -X -q -At -v ON_ERROR_STOP=1 "$@"; }

agent_role=rr_bench_agent agent_pass=pw-bench-agent
if [ "$big" = true ]; then
  export RR_FIXTURE_DIR=${RR_FIXTURE_DIR:-/tmp/rr-fixture-bench-big}
  case "$RR_FIXTURE_DIR" in
    /tmp/rr-fixture | /tmp/rr-fixture/) echo "--big reconfigures its server: use a fixture of your own (RR_FIXTURE_DIR)" >&2; exit 2 ;;
  esac
  if ! (. "$RR_FIXTURE_DIR/env" 2>/dev/null && "$pgbin/pg_isready" -q -h "$PGHOST" -p "$PGPORT"); then
    bash scripts/pg-fixture start </dev/null >"$RR_E2E_DIR/fixture.log" 2>&1 ||
      { echo "fixture did not start: see $RR_E2E_DIR/fixture.log" >&2; exit 1; }
    own_fixture=$RR_FIXTURE_DIR
  fi
  eval "$(bash scripts/pg-fixture env)"
  if [ "$(sql -c 'SHOW pg_stat_statements.max')" -lt 10000 ]; then
    [ -n "$own_fixture" ] || { echo "pg_stat_statements.max < 10000 on $RR_FIXTURE_DIR" >&2; exit 1; }
    sql -c 'ALTER SYSTEM SET pg_stat_statements.max = 10000'
    as_pg "$pgbin/pg_ctl" -D "$RR_PG_DATA" -l "$RR_FIXTURE_DIR/postgres.log" -w -t 60 restart >/dev/null
  fi
  echo "setting up: 1,000 tables, 5,000 statements ($RR_FIXTURE_DIR)" >&2
  # One branch per unit of scale: a kept fixture initialised at this scale is reused.
  if [ "$tpcb" = true ] && { [ "$(sql -c "SELECT to_regclass('pgbench_branches') IS NULL")" = t ] ||
    [ "$(sql -c 'SELECT count(*) FROM pgbench_branches')" -ne "$tpcb_scale" ]; }; then
    echo "setting up: pgbench tables at scale $tpcb_scale" >&2
    "$pgbin/pgbench" -i -q -s "$tpcb_scale" -h "$RR_PG_HOST" -p "$RR_PG_PORT" -U "$RR_PG_SUPERUSER" \
      "$RR_PG_DATABASE" >"$RR_E2E_DIR/pgbench-init.log" 2>&1 ||
      { echo "pgbench -i failed: see $RR_E2E_DIR/pgbench-init.log" >&2; exit 1; }
  fi
  sql <<SQL
DO \$\$
BEGIN
  IF NOT EXISTS (SELECT FROM pg_roles WHERE rolname = '$agent_role') THEN
    CREATE ROLE $agent_role LOGIN SUPERUSER PASSWORD '$agent_pass';
  END IF;
  FOR i IN 1..1000 LOOP
    IF to_regclass(format('bench_t%s', i)) IS NULL THEN
      EXECUTE format('CREATE TABLE bench_t%s (id int PRIMARY KEY, v text)', i);
      EXECUTE format('INSERT INTO bench_t%s SELECT g, md5(g::text) FROM generate_series(1, 100) g', i);
    END IF;
  END LOOP;
END
\$\$;
GRANT ALL ON ALL TABLES IN SCHEMA public TO $RR_PG_TRUST_USER;
SQL
  # Five statement shapes per table: 5,000 distinct entries, run by the
  # workload's role so its transactions below land on the same entries.
  for i in $(seq 1 1000); do
    echo "SELECT v FROM bench_t$i WHERE id = 1;"
    echo "SELECT count(*) FROM bench_t$i;"
    echo "UPDATE bench_t$i SET v = v WHERE id = 1;"
    echo "INSERT INTO bench_t$i (id, v) VALUES (0, 'x') ON CONFLICT (id) DO NOTHING;"
    echo "SELECT id FROM bench_t$i WHERE v = 'x';"
  done | PSQL_USER=$RR_PG_TRUST_USER sql >/dev/null
  cat >"$RR_E2E_DIR/load.sql" <<'LOAD'
\set t random(1, 1000)
\set id random(1, 100)
\set k random(1, 5)
\if :k = 1
SELECT v FROM bench_t:t WHERE id = :id;
\elif :k = 2
SELECT count(*) FROM bench_t:t;
\elif :k = 3
UPDATE bench_t:t SET v = v WHERE id = :id;
\elif :k = 4
INSERT INTO bench_t:t (id, v) VALUES (0, 'x') ON CONFLICT (id) DO NOTHING;
\else
SELECT id FROM bench_t:t WHERE v = 'x';
\endif
LOAD
  load_args=(-c 2 -j 1 -R "$rate")
  [ "$rate" -eq 0 ] && load_args=(-c 8 -j 2)
  "$pgbin/pgbench" -n -h "$RR_PG_HOST" -p "$RR_PG_PORT" -U "$RR_PG_TRUST_USER" "${load_args[@]}" \
    -T $((secs + 600)) -f "$RR_E2E_DIR/load.sql" "$RR_PG_DATABASE" >"$RR_E2E_DIR/pgbench.log" 2>&1 &
  load_pid=$!
  if [ "$tpcb" = true ]; then
    "$pgbin/pgbench" -n -h "$RR_PG_HOST" -p "$RR_PG_PORT" -U "$RR_PG_TRUST_USER" -c 4 -j 2 -P 10 \
      -T $((secs + 600)) -b tpcb-like "$RR_PG_DATABASE" >"$RR_E2E_DIR/pgbench-tpcb.log" 2>&1 &
    busy_pid=$!
  fi
  export RR_E2E_USER=$agent_role RR_E2E_PASS=$agent_pass
  [ "$stat_stmts" = true ] && export QV_ENABLE_STAT_STMTS=true
fi

bash "$e2e" start >/dev/null
set -a; eval "$(bash "$e2e" env)"; set +a
pass=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1])).get("pass",""))' "$QV_CREDENTIALS_FILE")
user=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["user"])' "$QV_CREDENTIALS_FILE")
db=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["db"])' "$QV_CREDENTIALS_FILE")
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
exp_args=()
if [ "$big" = true ]; then
  # The exporter keeps the fixture's superuser: the agent's role is its own.
  user=$RR_PG_SUPERUSER pass=
  if [ "$stat_stmts" = true ]; then
    cat >"$RR_E2E_DIR/exporter-queries.yaml" <<'YAML'
pg_stat_statements:
  query: "SELECT t2.rolname, t3.datname, queryid, calls, total_exec_time / 1000 as total_time_seconds, rows, shared_blks_hit, shared_blks_read, shared_blks_dirtied, shared_blks_written, temp_blks_read, temp_blks_written FROM pg_stat_statements t1 JOIN pg_roles t2 ON (t1.userid=t2.oid) JOIN pg_database t3 ON (t1.dbid=t3.oid)"
  master: true
  metrics:
    - rolname: {usage: "LABEL", description: "Name of user"}
    - datname: {usage: "LABEL", description: "Name of database"}
    - queryid: {usage: "LABEL", description: "Query ID"}
    - calls: {usage: "COUNTER", description: "Number of times executed"}
    - total_time_seconds: {usage: "COUNTER", description: "Total time spent in the statement, in seconds"}
    - rows: {usage: "COUNTER", description: "Total number of rows retrieved or affected by the statement"}
    - shared_blks_hit: {usage: "COUNTER", description: "Total number of shared block cache hits by the statement"}
    - shared_blks_read: {usage: "COUNTER", description: "Total number of shared blocks read by the statement"}
    - shared_blks_dirtied: {usage: "COUNTER", description: "Total number of shared blocks dirtied by the statement"}
    - shared_blks_written: {usage: "COUNTER", description: "Total number of shared blocks written by the statement"}
    - temp_blks_read: {usage: "COUNTER", description: "Total number of temp blocks read by the statement"}
    - temp_blks_written: {usage: "COUNTER", description: "Total number of temp blocks written by the statement"}
YAML
    exp_args+=(--extend.query-path="$RR_E2E_DIR/exporter-queries.yaml")
  fi
fi

# Top-level execution time (ms) on the server so far: all roles, the agent's, the exporter's.
exec_ms() {
  sql -F ' ' -c "SELECT coalesce(sum(total_exec_time), 0),
    coalesce(sum(total_exec_time) FILTER (WHERE r.rolname = '$agent_role'), 0),
    coalesce(sum(total_exec_time) FILTER (WHERE r.rolname = '$user'), 0),
    count(*) FROM pg_stat_statements s LEFT JOIN pg_roles r ON r.oid = s.userid WHERE s.toplevel"
}
# The agent's statements one by one (top-level and nested): queryid, toplevel,
# calls, total and mean execution time, text on one line.
agent_stmts() {
  sql -F $'\t' -c "SELECT s.queryid, s.toplevel, s.calls, s.total_exec_time,
    left(regexp_replace(s.query, '\s+', ' ', 'g'), 110)
    FROM pg_stat_statements s JOIN pg_roles r ON r.oid = s.userid WHERE r.rolname = '$agent_role'"
}
if [ "$big" = true ]; then
  agent_stmts >"$RR_E2E_DIR/agent-stmts-before.tsv"
  exec_before=$(exec_ms)
fi

# Both start together, so they share the same stretch of server activity.
bash "$e2e" run >"$RR_E2E_DIR/bench-agent.log" 2>&1 &
agent_pid=$!
[ -n "${RR_BENCH_AGENT_PID_FILE:-}" ] && echo "$agent_pid" >"$RR_BENCH_AGENT_PID_FILE"
DATA_SOURCE_NAME="postgresql://$user:$pass@$RR_PG_HOST:$RR_PG_PORT/$db?sslmode=disable" \
  "$exporter" --web.listen-address="127.0.0.1:$port" "${exp_args[@]}" >"$RR_E2E_DIR/bench-exporter.log" 2>&1 &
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
  [ -z "$load_pid" ] || kill -0 "$load_pid" 2>/dev/null || { echo "workload ended early; see $RR_E2E_DIR/pgbench.log" >&2; exit 1; }
  [ -z "$busy_pid" ] || kill -0 "$busy_pid" 2>/dev/null || { echo "workload ended early; see $RR_E2E_DIR/pgbench-tpcb.log" >&2; exit 1; }
  sleep 1
done

# Read while both still run (the counters vanish with the process).
hz=$(getconf CLK_TCK)
a_cpu=$(cpu_ticks "$agent_pid") e_cpu=$(cpu_ticks "$exp_pid")
a_rss=$(hwm_kb "$agent_pid") e_rss=$(hwm_kb "$exp_pid")
samples=$(wc -l <"$RR_E2E_METRICS" 2>/dev/null || echo 0)
exec_after=
if [ "$big" = true ]; then
  exec_after=$(exec_ms)
  agent_stmts >"$RR_E2E_DIR/agent-stmts-after.tsv"
fi

python3 - "$secs" "$hz" "$a_cpu" "$e_cpu" "$a_rss" "$e_rss" "$scrapes" "$failed" "$samples" \
  "$big" "$stat_stmts" "$rate" "${exec_before:-}" "$exec_after" "$tpcb" "$tpcb_scale" "$RR_E2E_DIR" <<'EOF'
import sys
secs, hz, a_cpu, e_cpu, a_rss, e_rss, scrapes, failed, samples = map(int, sys.argv[1:10])
big, stat_stmts, rate, before, after = sys.argv[10] == "true", sys.argv[11] == "true", sys.argv[12], sys.argv[13], sys.argv[14]
tpcb, tpcb_scale, state = sys.argv[15] == "true", sys.argv[16], sys.argv[17]
ac, ec = a_cpu / hz, e_cpu / hz
ratio = lambda a, b: f"{a / b:.2f}x" if b else "n/a"
server = "plain fixture"
if big:
    load = "unthrottled, 8 clients" if rate == "0" else f"{rate} tps"
    if tpcb:
        load = f"TPC-B-like at scale {tpcb_scale} unthrottled (4 clients) + {load} over the 5,000 statements"
    server = f"1,000 tables, 5,000 statements, workload {load}" + (", both reading pg_stat_statements" if stat_stmts else "")
print(f"run: {secs} s ({server}); exporter scrapes {scrapes} ok, {failed} failed; agent metrics at the sink: {samples}")
print(f"{'':10} {'CPU s':>8} {'peak RSS MiB':>13}")
print(f"{'agent':10} {ac:8.2f} {a_rss / 1024:13.1f}")
print(f"{'exporter':10} {ec:8.2f} {e_rss / 1024:13.1f}")
print(f"{'ratio':10} {ratio(ac, ec):>8} {ratio(a_rss, e_rss):>13}   (goal: <= 0.50x CPU, <= 1.00x RSS)")
if big:
    b, a = [float(x) for x in before.split()], [float(x) for x in after.split()]
    total, agent, exp = a[0] - b[0], a[1] - b[1], a[2] - b[2]
    share = lambda x: f"{100 * x / total:.3f}%" if total > 0 else "n/a"
    print(f"server: top-level execution {total / 1000:.2f} s over the run, {int(a[3])} statements in pg_stat_statements")
    if tpcb:
        tps = [float(l.split()[3]) for l in open(f"{state}/pgbench-tpcb.log") if l.startswith("progress:")]
        if tps:
            print(f"TPC-B-like workload: {sum(tps) / len(tps):.0f} transactions/s (mean of pgbench's 10 s reports)")
    print(f"agent's statements {agent:.1f} ms ({agent / secs:.2f} ms/s) = {share(agent)} of it   (goal: <= 0.5%)")
    print(f"exporter's statements {exp:.1f} ms = {share(exp)} of it")

    def load(name):
        rows = {}
        for line in open(f"{state}/agent-stmts-{name}.tsv"):
            qid, top, calls, ms, text = line.rstrip("\n").split("\t", 4)
            rows[(qid, top)] = (int(calls), float(ms), text)
        return rows
    sb, sa = load("before"), load("after")
    rows = []
    for key, (calls, ms, text) in sa.items():
        c0, m0, _ = sb.get(key, (0, 0.0, ""))
        if calls > c0:
            rows.append((ms - m0, calls - c0, key[1] == "t", text))
    rows.sort(reverse=True)
    top_ms = sum(r[0] for r in rows if r[2])
    with open(f"{state}/agent-statements.txt", "w") as out:
        print(f"{'total ms':>10} {'calls':>7} {'mean ms':>9} {'share':>6}  statement (agent's role, over the run)", file=out)
        for ms, calls, top, text in rows:
            cut = f"{100 * ms / top_ms:5.1f}%" if top and top_ms > 0 else "nested"
            print(f"{ms:10.1f} {calls:7d} {ms / calls:9.3f} {cut:>6}  {text}", file=out)
    print(f"agent's statements by cost ({len(rows)} run; all in {state}/agent-statements.txt):")
    for line in open(f"{state}/agent-statements.txt").read().splitlines()[:11]:
        print("  " + line)
EOF
