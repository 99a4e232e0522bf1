// catalogue.cc: the eight catalogue entries. Each type is served by a helper
// function of the schema quorvantide when it exists and passes its test, or by
// the first direct variant whose gating column exists and whose text runs.
// The counter layouts are fixed (21 columns for types 0-2, 14 for type 5), so
// a counter an older server lacks is selected as 0.
#include "agents/ri-rizar-oreruru/statements/types.h"

#include <array>

namespace agents::ri_rizar_oreruru::statements {

namespace {

// Builds a table that maps a statement type, by its number, to the SQL that can serve it, and
// hands out pointers into that table. Nothing here talks to a server: Catalogue::resolve fetches
// an entry through Lookup and does the probing. It tries the entry's helper function first, gives
// the type up if the function named as a bar to direct reading exists, and then walks the variants
// in the order written here. The table is filled once and then only read, so the order of variants
// and the position of entries are what a change must preserve.
std::array<StatementInfo, kStatementTypeCount> makeCatalogue() {
  // The index must equal the numeric value of the StatementType, because Lookup subscripts with
  // it. Within an entry the newest variant comes first: newer servers also have the older gating
  // columns, so with "rows" in front a recent server would be served zeros for its block counters.
  // A server with queryid but no total_exec_time skips the first variant of type 1 and gets the
  // second. The version label is only logged by resolve; the gating column and a trial run decide.
  // For a helper, resolve expects func_args + func_res_wid argument names, 3 + 1 = 4 for type 3,
  // and a different count marks the helpers outdated without rejecting the function.
  std::array<StatementInfo, kStatementTypeCount> c;
  // 0: kStatementsByPK
  c[0] = StatementInfo{
      "get_stat_statements_pk",
      "SELECT COUNT(*) FROM quorvantide.get_stat_statements_pk()",
      /*func_args=*/0, /*func_res_wid=*/21,
      {},
      "pg_stat_statements",
      "get_stat_statements",
      {
    {"total_exec_time", "13.0",
     "SELECT userid::varchar(10) || ',' || dbid::varchar(10) || ',' || queryid::varchar(20), calls, {TT_MULT} * total_exec_time, rows, shared_blks_hit, shared_blks_read, shared_blks_dirtied, shared_blks_written, local_blks_hit, local_blks_read, local_blks_dirtied, local_blks_written, temp_blks_read, temp_blks_written, 1000 * blk_read_time, 1000 * blk_write_time, dbid, userid, plans, 1000 * total_plan_time, wal_bytes FROM pg_stat_statements(false) WHERE userid IS NOT NULL AND dbid IS NOT NULL AND queryid IS NOT NULL"},
    {"queryid", "9.4",
     "SELECT userid::varchar(10) || ',' || dbid::varchar(10) || ',' || queryid::varchar(20), calls, {TT_MULT} * total_time, rows, shared_blks_hit, shared_blks_read, shared_blks_dirtied, shared_blks_written, local_blks_hit, local_blks_read, local_blks_dirtied, local_blks_written, temp_blks_read, temp_blks_written, 1000 * blk_read_time, 1000 * blk_write_time, dbid, userid, 0, 0, 0 FROM pg_stat_statements(false) WHERE userid IS NOT NULL AND dbid IS NOT NULL AND queryid IS NOT NULL"},
      }};
  // 1: kStatementsByMD5
  c[1] = StatementInfo{
      "get_stat_statements",
      "SELECT COUNT(*) FROM quorvantide.get_stat_statements()",
      /*func_args=*/0, /*func_res_wid=*/21,
      {},
      "pg_stat_statements",
      "",
      {
    {"total_exec_time", "13.0",
     "SELECT MD5(query), calls, {TT_MULT} * total_exec_time, rows, shared_blks_hit, shared_blks_read, shared_blks_dirtied, shared_blks_written, local_blks_hit, local_blks_read, local_blks_dirtied, local_blks_written, temp_blks_read, temp_blks_written, 1000 * blk_read_time, 1000 * blk_write_time, dbid, userid, plans, 1000 * total_plan_time, wal_bytes FROM pg_stat_statements WHERE query IS NOT NULL AND queryid IS NOT NULL"},
    {"queryid", "9.4",
     "SELECT MD5(query), calls, {TT_MULT} * total_time, rows, shared_blks_hit, shared_blks_read, shared_blks_dirtied, shared_blks_written, local_blks_hit, local_blks_read, local_blks_dirtied, local_blks_written, temp_blks_read, temp_blks_written, 1000 * blk_read_time, 1000 * blk_write_time, dbid, userid, 0, 0, 0 FROM pg_stat_statements WHERE query IS NOT NULL AND queryid IS NOT NULL"},
    {"blk_write_time", "9.2",
     "SELECT MD5(query), calls, {TT_MULT} * total_time, rows, shared_blks_hit, shared_blks_read, shared_blks_dirtied, shared_blks_written, local_blks_hit, local_blks_read, local_blks_dirtied, local_blks_written, temp_blks_read, temp_blks_written, 1000 * blk_read_time, 1000 * blk_write_time, dbid, userid, 0, 0, 0 FROM pg_stat_statements WHERE query IS NOT NULL"},
    {"temp_blks_written", "9.0",
     "SELECT MD5(query), calls, {TT_MULT} * total_time, rows, shared_blks_hit, shared_blks_read, 0, shared_blks_written, local_blks_hit, local_blks_read, 0, local_blks_written, temp_blks_read, temp_blks_written, 0, 0, dbid, userid, 0, 0, 0 FROM pg_stat_statements WHERE query IS NOT NULL"},
    {"rows", "8.4",
     "SELECT MD5(query), calls, {TT_MULT} * total_time, rows, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, dbid, userid, 0, 0, 0 FROM pg_stat_statements WHERE query IS NOT NULL"},
      }};
  // 2: kGroupedStatementsByMD5
  c[2] = StatementInfo{
      "get_stat_statements_grouped",
      "SELECT COUNT(*) FROM quorvantide.get_stat_statements_grouped()",
      /*func_args=*/0, /*func_res_wid=*/21,
      {},
      "pg_stat_statements",
      "",
      {
    {"total_exec_time", "13.0",
     "SELECT MD5(query), SUM(calls), {TT_MULT} * SUM(total_exec_time), SUM(rows), SUM(shared_blks_hit), SUM(shared_blks_read), SUM(shared_blks_dirtied), SUM(shared_blks_written), SUM(local_blks_hit), SUM(local_blks_read), SUM(local_blks_dirtied), SUM(local_blks_written), SUM(temp_blks_read), SUM(temp_blks_written), 1000 * SUM(blk_read_time), 1000 * SUM(blk_write_time), dbid, userid, SUM(plans), 1000 * SUM(total_plan_time), SUM(wal_bytes) FROM pg_stat_statements WHERE query IS NOT NULL AND queryid IS NOT NULL GROUP BY MD5(query), dbid, userid"},
    {"queryid", "9.4",
     "SELECT MD5(query), SUM(calls), {TT_MULT} * SUM(total_time), SUM(rows), SUM(shared_blks_hit), SUM(shared_blks_read), SUM(shared_blks_dirtied), SUM(shared_blks_written), SUM(local_blks_hit), SUM(local_blks_read), SUM(local_blks_dirtied), SUM(local_blks_written), SUM(temp_blks_read), SUM(temp_blks_written), 1000 * SUM(blk_read_time), 1000 * SUM(blk_write_time), dbid, userid, 0, 0, 0 FROM pg_stat_statements WHERE query IS NOT NULL AND queryid IS NOT NULL GROUP BY MD5(query), dbid, userid"},
    {"blk_write_time", "9.2",
     "SELECT MD5(query), SUM(calls), {TT_MULT} * SUM(total_time), SUM(rows), SUM(shared_blks_hit), SUM(shared_blks_read), SUM(shared_blks_dirtied), SUM(shared_blks_written), SUM(local_blks_hit), SUM(local_blks_read), SUM(local_blks_dirtied), SUM(local_blks_written), SUM(temp_blks_read), SUM(temp_blks_written), 1000 * SUM(blk_read_time), 1000 * SUM(blk_write_time), dbid, userid, 0, 0, 0 FROM pg_stat_statements WHERE query IS NOT NULL GROUP BY MD5(query), dbid, userid"},
    {"temp_blks_written", "9.0",
     "SELECT MD5(query), SUM(calls), {TT_MULT} * SUM(total_time), SUM(rows), SUM(shared_blks_hit), SUM(shared_blks_read), 0, SUM(shared_blks_written), SUM(local_blks_hit), SUM(local_blks_read), 0, SUM(local_blks_written), SUM(temp_blks_read), SUM(temp_blks_written), 0, 0, dbid, userid, 0, 0, 0 FROM pg_stat_statements WHERE query IS NOT NULL GROUP BY MD5(query), dbid, userid"},
    {"rows", "8.4",
     "SELECT MD5(query), SUM(calls), {TT_MULT} * SUM(total_time), SUM(rows), 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, dbid, userid, 0, 0, 0 FROM pg_stat_statements WHERE query IS NOT NULL GROUP BY MD5(query), dbid, userid"},
      }};
  // 3: kStatementTextByPK
  c[3] = StatementInfo{
      "get_stat_query_pk",
      "SELECT COUNT(*) FROM quorvantide.get_stat_query_pk(0,0,0)",
      /*func_args=*/3, /*func_res_wid=*/1,
      {"0", "0", "0"},
      "pg_stat_statements",
      "",
      {
    // From 1.9 on (`toplevel`) one key can name two entries: with
    // pg_stat_statements.track = all, a statement run inside another keeps its
    // own id beside the top-level entry, under the outer statement's text
    // (EXPLAIN of the statement, the function that ran it). Any row would put
    // the statement's counters under the outer text's digest and verb; the
    // top-level row holds the statement's own text.
    {"toplevel", "14.0",
     "SELECT query FROM pg_stat_statements(true) WHERE (userid,dbid,queryid)=($1,$2,$3) ORDER BY toplevel DESC LIMIT 1"},
    {"queryid", "9.4",
     "SELECT query FROM pg_stat_statements(true) WHERE (userid,dbid,queryid)=($1,$2,$3) LIMIT 1"},
      }};
  // 4: kStatementTextByMD5
  c[4] = StatementInfo{
      "get_stat_query",
      "SELECT COUNT(*) FROM quorvantide.get_stat_query('0')",
      /*func_args=*/1, /*func_res_wid=*/1,
      {"0"},
      "pg_stat_statements",
      "",
      {
    {"queryid", "9.4",
     "SELECT query FROM pg_stat_statements WHERE MD5(query) = $1 AND queryid IS NOT NULL LIMIT 1"},
    {"query", "8.4",
     "SELECT query FROM pg_stat_statements WHERE MD5(query) = $1 LIMIT 1"},
      }};
  // 5: kActivity
  c[5] = StatementInfo{
      "get_stat_activity",
      "SELECT COUNT(*) FROM quorvantide.get_stat_activity()",
      /*func_args=*/0, /*func_res_wid=*/14,
      {},
      "pg_stat_activity",
      "",
      {
    {"backend_type", "10.0",
     "SELECT datname, usename, extract(epoch FROM query_start at time zone 'UTC') as query_start, 1000000000*extract(epoch from (state_change - query_start)), query, state, application_name, pid, client_addr, client_port, 1000000 * extract (epoch from (clock_timestamp() - query_start)) AS query_age, wait_event_type, wait_event, backend_type FROM pg_stat_activity WHERE    (state_change >= now()-'1 second'::interval OR       (wait_event_type IS NOT NULL        AND wait_event is NOT NULL        AND state = 'active'        AND backend_type = 'client backend'       ))    AND query_start IS NOT NULL"},
    {"state_change", "9.6",
     "SELECT datname, usename, extract(epoch FROM query_start at time zone 'UTC') as query_start, 1000000000*extract(epoch from (state_change - query_start)), query, state, application_name, pid, client_addr, client_port, 1000000 * extract (epoch from (clock_timestamp() - query_start)) AS query_age, wait_event_type, wait_event, 'client backend'::text FROM pg_stat_activity WHERE    (state_change >= now()-'1 second'::interval OR       (wait_event_type IS NOT NULL        AND wait_event is NOT NULL        AND state = 'active'       ))    AND query_start IS NOT NULL"},
    {"state_change", "default",
     "SELECT datname, usename, extract(epoch FROM query_start at time zone 'UTC') as query_start, 1000000000*extract(epoch from (state_change - query_start)), query, state, application_name, pid, client_addr, client_port, 0::double precision, NULL::text, NULL::text, NULL::text FROM pg_stat_activity WHERE state_change >= now()-'1 second'::interval AND query_start IS NOT NULL"},
      }};
  // 6: kWarmupByPK
  c[6] = StatementInfo{
      "qm_warmup_pk",
      "SELECT COUNT(*) FROM quorvantide.qm_warmup_pk()",
      /*func_args=*/0, /*func_res_wid=*/2,
      {},
      "pg_stat_statements",
      "",
      {
    // The warm-up keeps the first text of a key: top-level rows first, as in
    // the text lookup above.
    {"toplevel", "14.0",
     "SELECT userid::varchar(10) || ',' || dbid::varchar(10) || ',' || queryid::varchar(20), query FROM pg_stat_statements(true) WHERE userid IS NOT NULL AND dbid IS NOT NULL AND queryid IS NOT NULL AND query IS NOT NULL ORDER BY toplevel DESC"},
    {"queryid", "9.4",
     "SELECT userid::varchar(10) || ',' || dbid::varchar(10) || ',' || queryid::varchar(20), query FROM pg_stat_statements(true) WHERE userid IS NOT NULL AND dbid IS NOT NULL AND queryid IS NOT NULL AND query IS NOT NULL"},
      }};
  // 7: kWarmupByMD5
  c[7] = StatementInfo{
      "qm_warmup",
      "SELECT COUNT(*) FROM quorvantide.qm_warmup()",
      /*func_args=*/0, /*func_res_wid=*/2,
      {},
      "pg_stat_statements",
      "",
      {
    {"queryid", "9.4",
     "SELECT MD5(query), query FROM pg_stat_statements WHERE query IS NOT NULL AND queryid IS NOT NULL"},
    {"query", "8.4",
     "SELECT MD5(query), query FROM pg_stat_statements WHERE query IS NOT NULL"},
      }};
  // Some rules span the entries above. Variants of one type must give the same columns in the same
  // order: the "rows" text of type 1 has 4 leading columns, 12 zeros, dbid and userid, then 3
  // zeros, 21 in all. The check arguments must match the highest $n in the texts, and runVariant
  // accepts at most three. {TT_MULT} becomes 1000 or 1000000, so 2.5 ms and 0.0025 s both give
  // 2500 microseconds. In type 5 two variants share the state_change gate: where wait_event_type
  // does not exist, the first fails with an undefined column, a lasting refusal, and resolve moves
  // on to the second.
  return c;
}

}  // namespace

// Gives the entry of a type, or nullptr for a value outside the table. resolve takes nullptr as a
// lasting answer and caches the type as unsupported, so an unknown type does not cause a column or
// function probe. The caller does not own the entry and must not free it; it is const and shared
// by every Catalogue in the process, so server-specific results such as the chosen text belong in
// the Catalogue's own caches.
const StatementInfo* Lookup(StatementType t) {
  // Built on the first call and kept until the program ends. It has to be static because the
  // function returns a pointer into it: with a plain local, resolve would read a destroyed entry
  // while it runs its probes. C++ makes the initialisation of a function-local static happen once
  // even when threads arrive together, which matters since each Catalogue locks only its own
  // mutex.
  static const auto catalogue = makeCatalogue();
  // The conversion to the unsigned size_t lets one upper-bound test cover both ends: a negative
  // value, should a cast ever produce one, wraps to a huge index and fails the test below.
  auto i = static_cast<size_t>(t);
  // operator[] does not check its index, so the comparison has to come first. With eight entries,
  // 7 gives the last one and 8 gives nullptr. The test covers only the size of the array: if
  // kStatementTypeCount grows without a matching assignment in makeCatalogue, the new index passes
  // and a default-constructed entry comes back instead of nullptr. A new type therefore needs its
  // entry added together with the count.
  return i < catalogue.size() ? &catalogue[i] : nullptr;
}

}  // namespace agents::ri_rizar_oreruru::statements
