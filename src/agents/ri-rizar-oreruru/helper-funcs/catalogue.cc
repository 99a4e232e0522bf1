// catalogue.cc: the helper functions, one set per oldest server version it
// is written for. The base set (sessions, locks, blockers, sizes and the
// set's own version) is always installed; the off-host set (pg_stat_statements
// and pg_stat_activity readers) only in off-host statements mode. Each body
// is written once below; a set names the bodies of its era.
#include "agents/ri-rizar-oreruru/helper-funcs/catalogue.h"

namespace agents::ri_rizar_oreruru::helper_funcs {

namespace {

// Result types.
constexpr char kProcesslistResult[] =
    "TABLE(c1 text, c2 inet, c3 integer, c4 timestamp with time zone, c5 text, c6 timestamp with time zone, c7 text, c8 timestamp with time zone, c9 name, c10 boolean, c11 timestamp with time zone, c12 integer, c13 name)";
// Differs from kProcesslistResult in c10 alone, because kProcesslist96 yields text there.
// PostgreSQL checks a body's columns against the declared result, so the two must be chosen
// together. CREATE OR REPLACE also refuses to change the result type of an existing function: one
// with the boolean column has to be dropped first.
constexpr char kProcesslistResult96[] =
    "TABLE(c1 text, c2 inet, c3 integer, c4 timestamp with time zone, c5 text, c6 timestamp with time zone, c7 text, c8 timestamp with time zone, c9 name, c10 text, c11 timestamp with time zone, c12 integer, c13 name)";
// One shape for all eras: c1 key, c2 calls, c3 total time in microseconds, c4 rows, c5 to c8
// shared blocks (hit, read, dirtied, written), c9 to c12 the same for local blocks, c13 and c14
// temp blocks, c15 and c16 block I/O time, c17 database, c18 user, c19 to c21 plans, planning time
// and WAL bytes. A body fills what its server lacks with a typed zero.
constexpr char kStatementsResult[] =
    "TABLE(c1 text, c2 bigint, c3 double precision, c4 bigint, c5 bigint, c6 bigint, c7 bigint, c8 bigint, c9 bigint, c10 bigint, c11 bigint, c12 bigint, c13 bigint, c14 bigint, c15 double precision, c16 double precision, c17 oid, c18 oid, c19 bigint, c20 double precision, c21 numeric)";
// Same column order as kStatementsResult, but the summed counters are numeric, since PostgreSQL's
// SUM over bigint returns numeric.
constexpr char kGroupedResult[] =
    "TABLE(c1 text, c2 numeric, c3 double precision, c4 numeric, c5 numeric, c6 numeric, c7 numeric, c8 numeric, c9 numeric, c10 numeric, c11 numeric, c12 numeric, c13 numeric, c14 numeric, c15 double precision, c16 double precision, c17 oid, c18 oid, c19 bigint, c20 double precision, c21 numeric)";
// The time columns differ in unit: c3 is the query start in epoch seconds, c4 a span in
// nanoseconds and c11 the query's age in microseconds.
constexpr char kActivityResult[] =
    "TABLE(c1 name, c2 name, c3 double precision, c4 double precision, c5 text, c6 text, c7 text, c8 integer, c9 inet, c10 integer, c11 double precision, c12 text, c13 text, c14 text)";

// Bodies, by the oldest key that uses them.
constexpr char kProcesslist84[] =
    "SELECT NULL::text, client_addr, client_port, now() AS now, current_query, query_start, NULL::text, NULL::timestamp with time zone, usename, waiting, xact_start, procpid, datname FROM pg_stat_activity;";
// Adds application_name, which 8.4 lacks; session state is still NULL because the view has no such
// columns before 9.2.
constexpr char kProcesslist90[] =
    "SELECT application_name, client_addr, client_port, now() AS now, current_query, query_start, NULL::text, NULL::timestamp with time zone, usename, waiting, xact_start, procpid, datname FROM pg_stat_activity;";
// 9.2 renamed procpid to pid and current_query to query, and added state and state_change. From
// then on an idle session keeps showing its last statement, so state is needed to tell whether it
// is still running.
constexpr char kProcesslist92[] =
    "SELECT application_name, client_addr, client_port, now() AS now, query, query_start, state, state_change, usename, waiting, xact_start, pid, datname FROM pg_stat_activity;";
// CONCAT takes NULL as empty text, so a session without a wait event gives "_" rather than NULL;
// one waiting for a table lock gives "Lock_relation".
constexpr char kProcesslist96[] =
    "SELECT application_name, client_addr, client_port, now() AS now, query, query_start, state, state_change, usename, CONCAT(wait_event_type,'_',wait_event) AS waiting, xact_start, pid, datname FROM pg_stat_activity;";
// Each lock adds its session's query age in microseconds, capped at one second: a query 0.3 s old
// adds 300000, one 40 s old adds 1000000. The WHERE drops sessions whose query_start is NULL or
// not before now(), so no negative age enters the sum.
constexpr char kLocks84[] =
    "SELECT locktype, granted, COUNT(*) AS cnt, SUM(LEAST(EXTRACT(epoch FROM (now()-a.query_start))*1000000, 1000000)) tw FROM pg_locks AS l JOIN pg_stat_activity AS a ON l.pid = a.procpid WHERE now() > a.query_start GROUP BY locktype, granted;";
// Only the join column differs from kLocks84. It does not read the waiting flag, so the 9.6 set
// can use it as well.
constexpr char kLocks92[] =
    "SELECT locktype, granted, COUNT(*) AS cnt, SUM(LEAST(EXTRACT(epoch FROM (now()-a.query_start))*1000000, 1000000)) tw FROM pg_locks AS l JOIN pg_stat_activity AS a ON l.pid = a.pid WHERE now() > a.query_start GROUP BY locktype, granted;";
// Takes the ungranted locks of the pids in $1 (l), finds other sessions in a transaction that are
// not waiting themselves (a), and keeps those holding a granted lock on the same object (l2). If
// 20 and 21 wait for a table locked by 10, the row is (10, 2). pg_locks leaves the columns that do
// not apply to a lock type NULL, so they are compared with IS NOT DISTINCT FROM; a plain = would
// drop those rows.
constexpr char kBlockers84[] =
    "SELECT l2.pid, COUNT(DISTINCT l.pid) FROM pg_locks AS l JOIN pg_stat_activity AS a ON a.procpid<>l.pid AND NOT a.waiting AND a.xact_start IS NOT NULL JOIN pg_locks AS l2 ON l2.pid=a.procpid AND l2.locktype=l.locktype AND l2.granted AND l2.relation IS NOT DISTINCT FROM l.relation AND l2.database IS NOT DISTINCT FROM l.database AND l2.transactionid IS NOT DISTINCT FROM l.transactionid AND l2.virtualxid IS NOT DISTINCT FROM l.virtualxid AND l2.page IS NOT DISTINCT FROM l.page AND l2.classid IS NOT DISTINCT FROM l.classid AND l2.objid IS NOT DISTINCT FROM l.objid AND l2.objsubid IS NOT DISTINCT FROM l.objsubid WHERE NOT l.granted AND l.locktype IN ('advisory','object','relation','transactionid') AND l.pid=ANY($1) GROUP BY l2.pid;";
// The same query as kBlockers84 with pid for procpid. It still needs the boolean waiting column,
// which 9.6 no longer has.
constexpr char kBlockers92[] =
    "SELECT l2.pid, COUNT(DISTINCT l.pid) FROM pg_locks AS l JOIN pg_stat_activity AS a ON a.pid<>l.pid AND NOT a.waiting AND a.xact_start IS NOT NULL JOIN pg_locks AS l2 ON l2.pid=a.pid AND l2.locktype=l.locktype AND l2.granted AND l2.relation IS NOT DISTINCT FROM l.relation AND l2.database IS NOT DISTINCT FROM l.database AND l2.transactionid IS NOT DISTINCT FROM l.transactionid AND l2.virtualxid IS NOT DISTINCT FROM l.virtualxid AND l2.page IS NOT DISTINCT FROM l.page AND l2.classid IS NOT DISTINCT FROM l.classid AND l2.objid IS NOT DISTINCT FROM l.objid AND l2.objsubid IS NOT DISTINCT FROM l.objsubid WHERE NOT l.granted AND l.locktype IN ('advisory','object','relation','transactionid') AND l.pid=ANY($1) GROUP BY l2.pid;";
// The 9.6 set also serves later servers, where idle clients and sleeps carry
// wait events too: only the wait event type 'Lock' means a lock wait, and an
// idle transaction that holds a lock is the most common blocker of all.
constexpr char kBlockers96[] =
    "SELECT l2.pid, COUNT(DISTINCT l.pid) FROM pg_locks AS l JOIN pg_stat_activity AS a ON a.pid<>l.pid AND NOT a.wait_event_type IS NOT DISTINCT FROM 'Lock' AND a.xact_start IS NOT NULL JOIN pg_locks AS l2 ON l2.pid=a.pid AND l2.locktype=l.locktype AND l2.granted AND l2.relation IS NOT DISTINCT FROM l.relation AND l2.database IS NOT DISTINCT FROM l.database AND l2.transactionid IS NOT DISTINCT FROM l.transactionid AND l2.virtualxid IS NOT DISTINCT FROM l.virtualxid AND l2.page IS NOT DISTINCT FROM l.page AND l2.classid IS NOT DISTINCT FROM l.classid AND l2.objid IS NOT DISTINCT FROM l.objid AND l2.objsubid IS NOT DISTINCT FROM l.objsubid WHERE NOT l.granted AND l.locktype IN ('advisory','object','relation','transactionid') AND l.pid=ANY($1) GROUP BY l2.pid;";
// Covers every database of the server, not just the connected one.
constexpr char kDbSizes84[] =
    "SELECT datname, pg_database_size(datname) FROM pg_database;";
// Leaves out the internal database of Amazon RDS: pg_database_size raises an error for a database
// the caller has no right to connect to, and one such row would fail the whole query.
constexpr char kDbSizes92[] =
    "SELECT datname, pg_database_size(datname) FROM pg_database WHERE datname <> 'rdsadmin';";
// 8.4 has neither pg_table_size nor pg_indexes_size. WHERE FALSE returns no rows while the casts
// still satisfy the declared columns, so callers get an empty result instead of a missing
// function.
constexpr char kSchemaSizes84[] =
    "SELECT ''::name, 0::numeric, 0::numeric, 0::numeric FROM pg_statio_user_tables WHERE FALSE;";
// Tables of 10 and 30 MB with 5 MB of indexes each give 40, 10 and 50 MB for their schema. Schemas
// without user tables have no row, and only the connected database is seen.
constexpr char kSchemaSizes90[] =
    "SELECT pg_namespace.nspname, SUM(pg_table_size(relid)), SUM(pg_indexes_size(relid)), SUM(pg_total_relation_size(relid)) FROM pg_statio_user_tables JOIN pg_namespace ON pg_statio_user_tables.schemaname = pg_namespace.nspname GROUP BY pg_namespace.nspname;";
// The zeros stand for sizes that 8.4 cannot split; only the total in c4 is measured.
constexpr char kTableSizes84[] =
    "SELECT relname, 0::bigint, 0::bigint, pg_total_relation_size(relid) FROM pg_statio_user_tables;";
// relname carries no schema, so tables of the same name in two schemas give two rows.
constexpr char kTableSizes90[] =
    "SELECT relname, pg_table_size(relid), pg_indexes_size(relid), pg_total_relation_size(relid) FROM pg_statio_user_tables;";
// Valid for all the base sets, so baseSet names it directly and BaseBodies has no field for it.
constexpr char kIndexSizes[] =
    "SELECT indexrelname, pg_relation_size(indexrelid) AS index_size FROM pg_stat_user_indexes;";
// The same text can be recorded for several users or databases, hence LIMIT 1. The parameter is
// reached as $1 because it is declared without a name, and 8.4 could not refer to one by name in
// an SQL body.
constexpr char kStatQuery[] =
    "SELECT query FROM pg_stat_statements WHERE MD5(query) = $1 LIMIT 1;";
// Parameters come in the order user, database, query id, the order of the key text built by
// kStatements94. The argument true asks the extension to return the query texts. From PostgreSQL
// 14 one triple can occur twice, as a top-level and as a nested statement, so LIMIT 1 matters here
// too.
constexpr char kStatQueryPK[] =
    "SELECT query FROM pg_stat_statements(true) WHERE (userid,dbid,queryid)=($1,$2,$3) LIMIT 1;";
// total_time is in seconds before 9.2, so the factor is 1000000: 0.25 s becomes 250000
// microseconds.
constexpr char kStatements84[] =
    "SELECT MD5(query), calls, 1000000 * total_time, rows, 0::bigint, 0::bigint, 0::bigint, 0::bigint, 0::bigint, 0::bigint, 0::bigint, 0::bigint, 0::bigint, 0::bigint, 0::double precision, 0::double precision, dbid, userid, 0::bigint, 0::double precision, 0::numeric FROM pg_stat_statements WHERE query IS NOT NULL;";
// Block counters exist from 9.0, but not the dirtied ones, so c7 and c11 stay zero.
constexpr char kStatements90[] =
    "SELECT MD5(query), calls, 1000000 * total_time, rows, shared_blks_hit, shared_blks_read, 0::bigint, shared_blks_written, local_blks_hit, local_blks_read, 0::bigint, local_blks_written, temp_blks_read, temp_blks_written, 0::double precision, 0::double precision, dbid, userid, 0::bigint, 0::double precision, 0::numeric FROM pg_stat_statements WHERE query IS NOT NULL;";
// 9.2 changed total_time to milliseconds, so the factor drops to 1000: the same 0.25 s reads 250
// and still gives 250000. With the older factor every time would be a thousand times too large.
constexpr char kStatements92[] =
    "SELECT MD5(query), calls, 1000 * total_time, rows, shared_blks_hit, shared_blks_read, shared_blks_dirtied, shared_blks_written, local_blks_hit, local_blks_read, local_blks_dirtied, local_blks_written, temp_blks_read, temp_blks_written, 1000 * blk_read_time, 1000 * blk_write_time, dbid, userid, 0::bigint, 0::double precision, 0::numeric FROM pg_stat_statements WHERE query IS NOT NULL;";
// The key reads "user,database,queryid". Ten characters hold the largest oid, 4294967295, and
// twenty the smallest bigint with its sign; a shorter varchar would cut the id silently. The
// argument false leaves the query texts out, which spares reading them on each poll. One NULL part
// would make the whole key NULL, so such rows are filtered.
constexpr char kStatements94[] =
    "SELECT userid::varchar(10) || ',' || dbid::varchar(10) || ',' || queryid::varchar(20), calls, 1000 * total_time, rows, shared_blks_hit, shared_blks_read, shared_blks_dirtied, shared_blks_written, local_blks_hit, local_blks_read, local_blks_dirtied, local_blks_written, temp_blks_read, temp_blks_written, 1000 * blk_read_time, 1000 * blk_write_time, dbid, userid, 0::bigint, 0::double precision, 0::numeric FROM pg_stat_statements(false) WHERE userid IS NOT NULL AND dbid IS NOT NULL AND queryid IS NOT NULL;";
// 13 renamed total_time to total_exec_time, so the older body fails there. It also brought the
// planning and WAL columns that fill c19 to c21.
constexpr char kStatements13[] =
    "SELECT userid::varchar(10) || ',' || dbid::varchar(10) || ',' || queryid::varchar(20), calls, 1000 * total_exec_time, rows, shared_blks_hit, shared_blks_read, shared_blks_dirtied, shared_blks_written, local_blks_hit, local_blks_read, local_blks_dirtied, local_blks_written, temp_blks_read, temp_blks_written, 1000 * blk_read_time, 1000 * blk_write_time, dbid, userid, plans, 1000 * total_plan_time, wal_bytes FROM pg_stat_statements(false) WHERE userid IS NOT NULL AND dbid IS NOT NULL AND queryid IS NOT NULL;";
// Entries with the same text, database and user are added into one row. The unit factor is that of
// kStatements84.
constexpr char kGrouped84[] =
    "SELECT MD5(query), SUM(calls), 1000000 * SUM(total_time), SUM(rows), 0::numeric, 0::numeric, 0::numeric, 0::numeric, 0::numeric, 0::numeric, 0::numeric, 0::numeric, 0::numeric, 0::numeric, 0::double precision, 0::double precision, dbid, userid, 0::bigint, 0::double precision, 0::numeric FROM pg_stat_statements WHERE query IS NOT NULL GROUP BY MD5(query), dbid, userid;";
// Sums the block counters 9.0 introduced; the dirtied columns remain zero as in kStatements90.
constexpr char kGrouped90[] =
    "SELECT MD5(query), SUM(calls), 1000000 * SUM(total_time), SUM(rows), SUM(shared_blks_hit), SUM(shared_blks_read), 0::numeric, SUM(shared_blks_written), SUM(local_blks_hit), SUM(local_blks_read), 0::numeric, SUM(local_blks_written), SUM(temp_blks_read), SUM(temp_blks_written), 0::double precision, 0::double precision, dbid, userid, 0::bigint, 0::double precision, 0::numeric FROM pg_stat_statements WHERE query IS NOT NULL GROUP BY MD5(query), dbid, userid;";
// Uses the millisecond factor of kStatements92; distinct entries whose text is equal fall together
// under one MD5.
constexpr char kGrouped92[] =
    "SELECT MD5(query), SUM(calls), 1000 * SUM(total_time), SUM(rows), SUM(shared_blks_hit), SUM(shared_blks_read), SUM(shared_blks_dirtied), SUM(shared_blks_written), SUM(local_blks_hit), SUM(local_blks_read), SUM(local_blks_dirtied), SUM(local_blks_written), SUM(temp_blks_read), SUM(temp_blks_written), 1000 * SUM(blk_read_time), 1000 * SUM(blk_write_time), dbid, userid, 0::bigint, 0::double precision, 0::numeric FROM pg_stat_statements WHERE query IS NOT NULL GROUP BY MD5(query), dbid, userid;";
// Adds the queryid test to kGrouped92: from 9.4 a statement the reader may not see has a NULL
// queryid and a fixed placeholder text, and such rows would otherwise be summed under the MD5 of
// that placeholder.
constexpr char kGrouped94[] =
    "SELECT MD5(query), SUM(calls), 1000 * SUM(total_time), SUM(rows), SUM(shared_blks_hit), SUM(shared_blks_read), SUM(shared_blks_dirtied), SUM(shared_blks_written), SUM(local_blks_hit), SUM(local_blks_read), SUM(local_blks_dirtied), SUM(local_blks_written), SUM(temp_blks_read), SUM(temp_blks_written), 1000 * SUM(blk_read_time), 1000 * SUM(blk_write_time), dbid, userid, 0::bigint, 0::double precision, 0::numeric FROM pg_stat_statements WHERE query IS NOT NULL AND queryid IS NOT NULL GROUP BY MD5(query), dbid, userid;";
// The grouped counterpart of kStatements13, with execution and planning time kept in separate
// columns.
constexpr char kGrouped13[] =
    "SELECT MD5(query), SUM(calls), 1000 * SUM(total_exec_time), SUM(rows), SUM(shared_blks_hit), SUM(shared_blks_read), SUM(shared_blks_dirtied), SUM(shared_blks_written), SUM(local_blks_hit), SUM(local_blks_read), SUM(local_blks_dirtied), SUM(local_blks_written), SUM(temp_blks_read), SUM(temp_blks_written), 1000 * SUM(blk_read_time), 1000 * SUM(blk_write_time), dbid, userid, SUM(plans), 1000 * SUM(total_plan_time), SUM(wal_bytes) FROM pg_stat_statements WHERE query IS NOT NULL AND queryid IS NOT NULL GROUP BY MD5(query), dbid, userid;";
// Without a FROM clause this returns exactly one row of placeholders, not an empty result; its pid
// is 0 and its query text is empty.
constexpr char kActivity84[] =
    "SELECT ''::name, NULL::name, 0::double precision, 0::double precision, ''::text, ''::text, ''::text, 0::integer, NULL::inet, NULL::integer, 0::double precision, NULL::text, NULL::text, NULL::text";
// Still the placeholder row: 9.0 has no state_change, on which the later bodies select their
// samples.
constexpr char kActivity90[] =
    "SELECT ''::name, NULL::name, 0::double precision, 0::double precision, ''::text, ''::text, ''::text, 0::integer, NULL::inet, NULL::integer, 0::double precision, NULL::text, NULL::text, NULL::text;";
// Picks sessions whose state changed within the last second. For one that just went idle,
// state_change minus query_start is the statement's run time: started at 0.00 s and idle at 0.25 s
// gives 250000000 ns. A caller that polls less often than once a second misses changes in between.
constexpr char kActivity92[] =
    "SELECT datname, usename, extract(epoch from query_start at time zone 'UTC') AS query_start, 1000000000*extract(epoch from (state_change - query_start)), query, state, application_name, pid, client_addr, client_port, 0::double precision, NULL::text, NULL::text, NULL::text FROM pg_stat_activity WHERE state_change >= now()-'1 second'::interval AND query_start IS NOT NULL;";
// Also takes active sessions that have a wait event, however long ago their state changed, so a
// long wait is seen while it lasts. The age uses clock_timestamp() because now() stands still
// within a transaction. backend_type does not exist before 10, so c14 is a constant.
constexpr char kActivity96[] =
    "SELECT datname, usename, extract(epoch from query_start at time zone 'UTC') AS query_start, 1000000000*extract(epoch from (state_change - query_start)), query, state, application_name, pid, client_addr, client_port, 1000000*extract(epoch from (clock_timestamp() - query_start)) AS query_age, wait_event_type, wait_event, 'client backend'::text FROM pg_stat_activity WHERE (state_change >= now()-'1 second'::interval OR (wait_event_type IS NOT NULL AND wait_event is NOT NULL AND state = 'active')) AND query_start IS NOT NULL;";
// From 10 the view also lists background processes; the wait-event branch is limited to client
// backends so that those do not appear merely because they wait.
constexpr char kActivity10[] =
    "SELECT datname, usename, extract(epoch from query_start at time zone 'UTC') AS query_start, 1000000000*extract(epoch from (state_change - query_start)), query, state, application_name, pid, client_addr, client_port, 1000000*extract(epoch from (clock_timestamp() - query_start)) AS query_age, wait_event_type, wait_event, backend_type FROM pg_stat_activity WHERE (state_change >= now()-'1 second'::interval OR (wait_event_type IS NOT NULL AND wait_event is NOT NULL AND state = 'active' AND backend_type = 'client backend' )) AND query_start IS NOT NULL;";
// Pairs each key with its text. The key expression must stay identical to the one in kStatements94
// and kStatements13, or the texts found here no longer match the counters read there.
constexpr char kWarmupPK[] =
    "SELECT userid::varchar(10) || ',' || dbid::varchar(10) || ',' || queryid::varchar(20), query FROM pg_stat_statements(true) WHERE userid IS NOT NULL AND dbid IS NOT NULL AND queryid IS NOT NULL AND query IS NOT NULL;";
// The key is the same MD5(query) that the statements and grouped bodies of these eras return.
constexpr char kWarmup84[] =
    "SELECT MD5(query), query FROM pg_stat_statements WHERE query IS NOT NULL;";
// Carries the same queryid filter as kGrouped94, so both cover the same statements.
constexpr char kWarmup94[] =
    "SELECT MD5(query), query FROM pg_stat_statements WHERE query IS NOT NULL AND queryid IS NOT NULL;";

// One statement: "CREATE OR REPLACE FUNCTION quorvantide.<name>(<params>)",
// " RETURNS <type>" unless out parameters give the type, " AS", a line break
// and the body in $$ quotes.
std::string fn(const char* name, const char* params, const char* returns, const char* body) {
  // The pieces are joined without any escaping, so a body must not contain "$$": it would end the
  // quoted text early.
  std::string s = "CREATE OR REPLACE FUNCTION quorvantide.";
  s += name;
  s += "(";
  s += params;
  s += ")";
  // Null is for functions with an out parameter, which already fixes the result type.
  if (returns != nullptr) {
    s += " RETURNS ";
    s += returns;
  }
  s += " AS\n$$";
  s += body;
  // SECURITY DEFINER runs the body with the rights of the function's owner, so a caller with fewer
  // rights can still read the statistics views. VOLATILE makes the server evaluate each call anew,
  // as these views change constantly.
  s += "$$ LANGUAGE sql VOLATILE SECURITY DEFINER";
  return s;
}

// makeBase fills this by position and every field is a const char*, so two swapped bodies would
// still compile; the order here and in the initialisers must change together.
struct BaseBodies {
  const char* version;  // "PG84", ...: the catalogue's version with the key's digits
  const char* processlist_result;
  const char* processlist;
  const char* locks;
  const char* blockers;
  const char* dbsizes;
  const char* schemasizes;
  const char* tablesizes;
};

// Names and signatures are fixed here and only the bodies vary by era, apart from the
// processlist's result type, which travels with its body.
FuncSet baseSet(const char* key, const BaseBodies& b) {
  // For "PG92" the body selects the text 'PG92-' plus the fixed suffix. The string is a local that
  // must outlive the fn call below, which copies it.
  std::string version = std::string("SELECT '") + b.version + "-20211012'::text;";
  return {key,
          {fn("get_func_version", "", "text", version.c_str()),
           fn("get_processlist", "", b.processlist_result, b.processlist),
           fn("get_lockmetrics_v2", "", "TABLE(c1 text, c2 boolean, c3 bigint, c4 double precision)", b.locks),
           fn("get_blockers", "in integer[]", "TABLE(c1 integer, c2 bigint)", b.blockers),
           fn("get_dbsizes", "", "TABLE(c1 name, c2 bigint)", b.dbsizes),
           fn("get_schemasizes", "", "TABLE(c1 name, c2 numeric, c3 numeric, c4 numeric)", b.schemasizes),
           fn("get_tablesizes", "", "TABLE(c1 name, c2 bigint, c3 bigint, c4 bigint)", b.tablesizes),
           fn("get_indexsizes", "", "TABLE(c1 name, c2 bigint)", kIndexSizes)}};
}

// Filled by position like BaseBodies. `statements` must return the key that its builder implies:
// an MD5 for offHostByMD5, the joined ids for offHostByPK.
struct OffHostBodies {
  const char* statements;
  const char* grouped;
  const char* activity;
  const char* warmup;
};

// 8.4 to 9.2: no query ids, so statements are keyed by the MD5 of their text.
FuncSet offHostByMD5(const char* key, const OffHostBodies& b) {
  // The statements body is installed as get_stat_statements, whose c1 is an MD5 that
  // get_stat_query accepts.
  return {key,
          {fn("get_stat_query", "in text, out c1 text", nullptr, kStatQuery),
           fn("get_stat_statements", "", kStatementsResult, b.statements),
           fn("get_stat_statements_grouped", "", kGroupedResult, b.grouped),
           fn("get_stat_activity", "", kActivityResult, b.activity),
           fn("qm_warmup", "", "TABLE(c1 text, c2 text)", b.warmup)}};
}

// 9.4 on: statements keyed by user, database and query id.
FuncSet offHostByPK(const char* key, const OffHostBodies& b) {
  // The reader keyed by ids has a name of its own, get_stat_statements_pk, so its c1 cannot be
  // taken for an MD5. The grouped reader still returns MD5 keys, which is why get_stat_query and
  // qm_warmup are installed beside their _pk forms.
  return {key,
          {fn("get_stat_query_pk", "in bigint, in bigint, in bigint, out c1 text", nullptr, kStatQueryPK),
           fn("get_stat_query", "in text, out c1 text", nullptr, kStatQuery),
           fn("get_stat_statements_pk", "", kStatementsResult, b.statements),
           fn("get_stat_statements_grouped", "", kGroupedResult, b.grouped),
           fn("get_stat_activity", "", kActivityResult, b.activity),
           fn("qm_warmup_pk", "", "TABLE(c1 text, c2 text)", kWarmupPK),
           fn("qm_warmup", "", "TABLE(c1 text, c2 text)", b.warmup)}};
}

// Each set repeats the bodies that still work and replaces those that would fail: 9.0 keeps the
// 8.4 locks and blockers because procpid lasted until 9.2, and 9.4 differs from 9.2 only in its
// version text.
FuncCatalogue makeBase() {
  return {
      baseSet("8.4", {"PG84", kProcesslistResult, kProcesslist84, kLocks84, kBlockers84, kDbSizes84,
                      kSchemaSizes84, kTableSizes84}),
      baseSet("9.0", {"PG90", kProcesslistResult, kProcesslist90, kLocks84, kBlockers84, kDbSizes84,
                      kSchemaSizes90, kTableSizes90}),
      baseSet("9.2", {"PG92", kProcesslistResult, kProcesslist92, kLocks92, kBlockers92, kDbSizes92,
                      kSchemaSizes90, kTableSizes90}),
      baseSet("9.4", {"PG94", kProcesslistResult, kProcesslist92, kLocks92, kBlockers92, kDbSizes92,
                      kSchemaSizes90, kTableSizes90}),
      // 9.6 replaced the waiting flag by wait events: c10 becomes text.
      baseSet("9.6", {"PG96", kProcesslistResult96, kProcesslist96, kLocks92, kBlockers96, kDbSizes92,
                      kSchemaSizes90, kTableSizes90}),
  };
}

// Needs two more eras than the base sets: 10.0 for backend_type and 13.0 for the renamed time
// columns. The activity body and the statements bodies change at different versions, so 9.4 still
// pairs with kActivity92 and 13.0 with kActivity10.
FuncCatalogue makeOffHost() {
  return {
      offHostByMD5("8.4", {kStatements84, kGrouped84, kActivity84, kWarmup84}),
      offHostByMD5("9.0", {kStatements90, kGrouped90, kActivity90, kWarmup84}),
      offHostByMD5("9.2", {kStatements92, kGrouped92, kActivity92, kWarmup84}),
      offHostByPK("9.4", {kStatements94, kGrouped94, kActivity92, kWarmup94}),
      offHostByPK("9.6", {kStatements94, kGrouped94, kActivity96, kWarmup94}),
      offHostByPK("10.0", {kStatements94, kGrouped94, kActivity10, kWarmup94}),
      offHostByPK("13.0", {kStatements13, kGrouped13, kActivity10, kWarmup94}),
  };
}

}  // namespace

// Built on the first call and kept for the life of the process. C++ makes the initialisation of a
// local static thread-safe, so concurrent first calls build it once and the reference stays valid
// until exit.
const FuncCatalogue& BaseFuncSets() {
  static const FuncCatalogue c = makeBase();
  return c;
}

// Built separately from the base sets, so its strings are not made until a caller asks for the
// off-host functions.
const FuncCatalogue& OffHostFuncSets() {
  static const FuncCatalogue c = makeOffHost();
  return c;
}

}  // namespace agents::ri_rizar_oreruru::helper_funcs
