// The counters' I/O-free halves: rows and seconds in, samples, observations
// and restart decisions out.
#include <gtest/gtest.h>

#include <vector>

#include "agents/ri-rizar-oreruru/counters/counters.h"

namespace counters = agents::ri_rizar_oreruru::counters;
using counters::CounterCycle;
using View = CounterCycle::View;

namespace {

const std::vector<std::string> kPg15Database = {
    "datid",        "datname",       "numbackends",  "xact_commit",          "xact_rollback",
    "blks_read",    "blks_hit",      "tup_returned", "tup_fetched",          "tup_inserted",
    "tup_updated",  "tup_deleted",   "conflicts",    "temp_files",           "temp_bytes",
    "deadlocks",    "checksum_failures", "checksum_last_failure", "blk_read_time", "blk_write_time",
    "session_time", "stats_reset"};

TEST(CounterCycle, DatabaseQueryKeepsTheServersOrderAndSums) {
  auto c = CounterCycle::Prepare(View::kDatabase, {"datname", "XACT_COMMIT", "numbackends", "stats_reset"}, 1);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->Query(), "SELECT SUM(xact_commit), SUM(numbackends) FROM pg_stat_database");
  EXPECT_EQ(c->Width(), 2u);
  auto b = CounterCycle::Prepare(View::kBgwriter, {"checkpoints_timed", "stats_reset", "buffers_alloc"}, 1);
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(b->Query(), "SELECT checkpoints_timed, buffers_alloc FROM pg_stat_bgwriter");
}

// A view offering none of the columns stops the poller (it logs why).
TEST(CounterCycle, NoKnownColumn) {
  for (auto v : {View::kDatabase, View::kBgwriter}) {
    auto c = CounterCycle::Prepare(v, {"datid", "stats_reset"}, 1);
    ASSERT_FALSE(c.ok());
    EXPECT_TRUE(c.error().Is(counters::ErrNoKnownColumns()));
  }
  // The other view's columns are not this view's.
  EXPECT_FALSE(CounterCycle::Prepare(View::kBgwriter, kPg15Database, 1).ok());
}

// Names, type letters and units for the cases a server version makes.
TEST(CounterCycle, DatabaseSamples) {
  struct Case {
    const char* what;
    std::vector<std::string> columns;
    std::vector<double> row;
    std::map<std::string, std::pair<double, char>> want;  // name -> value, type
    double questions;
  };
  std::vector<Case> cases = {
      {"commits and rollbacks make the questions",
       {"numbackends", "xact_commit", "xact_rollback"},
       {3, 10, 2},
       {{"pgsql.status.numbackends", {3, 'g'}},
        {"pgsql.status.xact_commit", {10, 'd'}},
        {"pgsql.status.xact_rollback", {2, 'd'}},
        {"pgsql.status.questions", {12, 'd'}}},
       12},
      {"read time in microseconds",
       {"blk_read_time", "blk_write_time", "xact_commit"},
       {1.5, 0.25, 7},
       {{"pgsql.status.blk_read_time_us", {1500, 'd'}},
        {"pgsql.status.blk_write_time_us", {250, 'd'}},
        {"pgsql.status.xact_commit", {7, 'd'}},
        {"pgsql.status.questions", {7, 'd'}}},
       7},
      {"no xact_rollback: questions from the commits alone",
       {"xact_commit", "deadlocks"},
       {40, 1},
       {{"pgsql.status.xact_commit", {40, 'd'}},
        {"pgsql.status.deadlocks", {1, 'd'}},
        {"pgsql.status.questions", {40, 'd'}}},
       40},
  };
  for (const auto& tc : cases) {
    auto c = CounterCycle::Prepare(View::kDatabase, tc.columns, 77);
    ASSERT_TRUE(c.ok()) << tc.what;
    auto out = c->Run(tc.row, core::ts::Ts(1700000002));
    ASSERT_TRUE(out.ok()) << tc.what;
    EXPECT_EQ(out->sample.Host, 77u);
    EXPECT_EQ(out->sample.Timestamp.Seconds(), 1700000002u);
    EXPECT_EQ(out->sample.GetNumMetrics(), tc.want.size()) << tc.what;
    for (const auto& [name, vt] : tc.want) {
      ASSERT_TRUE(out->sample.Has(name)) << tc.what << ": " << name;
      EXPECT_DOUBLE_EQ(out->sample.Get(name).Value, vt.first) << tc.what << ": " << name;
      EXPECT_EQ(out->sample.Get(name).Type, vt.second) << tc.what << ": " << name;
    }
    ASSERT_TRUE(out->tput.has_value()) << tc.what;
    EXPECT_DOUBLE_EQ(out->tput->value, tc.questions);
    EXPECT_EQ(out->tput->timestamp.Seconds(), 1700000002u);
  }
}

// A PostgreSQL 15 server without the timing columns' "_us" metrics is fine:
// the others are unaffected.
TEST(CounterCycle, EveryKnownDatabaseColumnOfPg15) {
  auto c = CounterCycle::Prepare(View::kDatabase, kPg15Database, 1);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->Width(), 16u);
  auto without = CounterCycle::Prepare(View::kDatabase,
                                       {"numbackends", "xact_commit", "xact_rollback", "blks_read"}, 1);
  ASSERT_TRUE(without.ok());
  auto out = without->Run(std::vector<double>{1, 2, 3, 4}, core::ts::Ts(10));
  ASSERT_TRUE(out.ok());
  EXPECT_FALSE(out->sample.Has("pgsql.status.blk_read_time_us"));
  EXPECT_EQ(out->sample.GetNumMetrics(), 5u);
}

TEST(CounterCycle, BgwriterValuesAsReadWithoutQuestions) {
  auto c = CounterCycle::Prepare(View::kBgwriter, {"checkpoint_write_time", "buffers_backend_fsync"}, 1);
  ASSERT_TRUE(c.ok());
  auto out = c->Run(std::vector<double>{1234.5, 6}, core::ts::Ts(3));
  ASSERT_TRUE(out.ok());
  EXPECT_DOUBLE_EQ(out->sample.Get("pgsql.status.checkpoint_write_time").Value, 1234.5);  // milliseconds
  EXPECT_EQ(out->sample.Get("pgsql.status.buffers_backend_fsync").Type, 'd');
  EXPECT_FALSE(out->sample.Has("pgsql.status.questions"));
  EXPECT_FALSE(out->tput.has_value());
}

// A row that does not fit the query is no sample, never a read past the row.
TEST(CounterCycle, RowOfTheWrongWidth) {
  auto c = CounterCycle::Prepare(View::kDatabase, {"xact_commit", "xact_rollback"}, 1);
  ASSERT_TRUE(c.ok());
  for (const auto& row : {std::vector<double>{}, std::vector<double>{1}, std::vector<double>{1, 2, 3}}) {
    auto out = c->Run(row, core::ts::Ts(1));
    ASSERT_FALSE(out.ok());
    EXPECT_TRUE(out.error().Is(counters::ErrNoMetrics()));
  }
}

// Each sample stands alone: the reader may keep it while the next is made.
TEST(TxIdCycle, SchedulePerMinuteAndLow32Bits) {
  const uint64_t host = 0x1234567800000011ull;
  counters::TxIdCycle c(host);
  const uint32_t minute = 1700000040;  // a multiple of 60
  const uint32_t chosen = core::ts::Ts(minute).RandomlyWithin(60, {0x11u}).Seconds();
  EXPECT_TRUE(c.NeedsRead(core::ts::Ts(minute + 30))) << "the first tick reads, whatever its second";
  auto first = c.Run(4294967296ull + 123, core::ts::Ts(minute + 30));
  EXPECT_DOUBLE_EQ(first.Get("pgsql.status.txid").Value, 123);
  EXPECT_EQ(first.Get("pgsql.status.txid").Type, 'g');
  int reads = 0;
  for (uint32_t t = minute; t < minute + 60; ++t) reads += c.NeedsRead(core::ts::Ts(t)) ? 1 : 0;
  EXPECT_EQ(reads, 1);
  EXPECT_TRUE(c.NeedsRead(core::ts::Ts(chosen)));
  // The next minute has its own second, again one.
  const uint32_t next = core::ts::Ts(minute + 60).RandomlyWithin(60, {0x11u}).Seconds();
  EXPECT_TRUE(c.NeedsRead(core::ts::Ts(next)));
  reads = 0;
  for (uint32_t t = minute + 60; t < minute + 120; ++t) reads += c.NeedsRead(core::ts::Ts(t)) ? 1 : 0;
  EXPECT_EQ(reads, 1);
  auto again = c.Repeat(core::ts::Ts(minute + 31));
  EXPECT_EQ(again.Timestamp.Seconds(), minute + 31);
  EXPECT_EQ(first.Timestamp.Seconds(), minute + 30) << "a repeat must not restamp an earlier sample";
  EXPECT_DOUBLE_EQ(again.Get("pgsql.status.txid").Value, 123);
  // Another host reads at its own second (the seed is the host id's low 32 bits).
  counters::TxIdCycle other(0x12);
  other.Run(1, core::ts::Ts(minute));
  uint32_t other_second = 0;
  for (uint32_t t = minute; t < minute + 60; ++t) {
    if (other.NeedsRead(core::ts::Ts(t))) other_second = t;
  }
  EXPECT_EQ(other_second, core::ts::Ts(minute).RandomlyWithin(60, {0x12u}).Seconds());
}

using Outcome = counters::UptimeTracker::Outcome;

// Readings 100, 101, 102, 5, 6: one restart "100 -> 5". The long-gap rows
// guard the mend: a server that restarted while the agent could not read it
// and came back above a small baseline counts as restarted, because its start
// second moved forward. The late rows guard against the opposite fault: a
// read that waited for the shared connection is no restart, nor is the prompt
// read after it.
TEST(UptimeTracker, Readings) {
  struct Step {
    uint32_t tick, uptime;
    Outcome want;
    uint32_t from = 0, to = 0;
    uint32_t late = 0;
  };
  struct Table {
    const char* what;
    std::vector<Step> steps;
  };
  std::vector<Table> tables = {
      {"uptime goes back",
       {{1000, 100, Outcome::kFirst}, {1001, 101, Outcome::kSame}, {1002, 102, Outcome::kSame},
        {1003, 5, Outcome::kRestart, 100, 5}, {1004, 6, Outcome::kSame}}},
      {"zero before any baseline",
       {{1000, 0, Outcome::kInvalid}, {1001, 3, Outcome::kFirst}, {1002, 4, Outcome::kSame}}},
      {"long gap: down at 1002, up again at 1500, next good read at 5000",
       {{1000, 5, Outcome::kFirst}, {1001, 6, Outcome::kSame}, {5000, 3500, Outcome::kRestart, 5, 3500},
        {5001, 3501, Outcome::kSame}, {5002, 3502, Outcome::kSame}}},
      {"long gap without a restart (the agent could not read)",
       {{1000, 5, Outcome::kFirst}, {5000, 4005, Outcome::kSame}, {5001, 4006, Outcome::kSame}}},
      {"restart 1 s after a read, back above the baseline 3 s later",
       {{1000, 2, Outcome::kFirst}, {1004, 3, Outcome::kRestart, 2, 3}, {1005, 4, Outcome::kSame}}},
      {"rounding: start seconds within 2 s are one start",
       {{1000, 50, Outcome::kFirst}, {1002, 50, Outcome::kSame}, {1003, 50, Outcome::kSame}}},
      {"a start 3 s later at an uptime longer than the 3 s is the server's clock set back",
       {{1000, 50, Outcome::kFirst}, {1003, 50, Outcome::kSame}}},
      {"the server's clock set back 10 s an hour after the agent started",
       {{1000, 500, Outcome::kFirst}, {4600, 4100, Outcome::kSame}, {4601, 4091, Outcome::kSame},
        {4602, 4092, Outcome::kSame}}},
      {"a tick read a second or two late",
       {{1000, 50, Outcome::kFirst}, {1003, 51, Outcome::kSame}, {1004, 54, Outcome::kSame}}},
      // The server's uptime is read when the statement runs; the next tick
      // the poller takes is the newest one, after the late read ended.
      {"a first read that waited 5 s for the connection",
       {{1000, 55, Outcome::kFirst, 0, 0, 5}, {1005, 56, Outcome::kSame}, {1006, 57, Outcome::kSame}}},
      {"a read in the middle that waited 8 s",
       {{1000, 50, Outcome::kFirst}, {1001, 59, Outcome::kSame, 0, 0, 8}, {1009, 60, Outcome::kSame},
        {1010, 61, Outcome::kSame}}},
      {"after a restart the new start is the reference",
       {{1000, 500, Outcome::kFirst}, {1300, 10, Outcome::kRestart, 500, 10}, {1301, 11, Outcome::kSame},
        {1302, 12, Outcome::kSame}}},
  };
  for (const auto& table : tables) {
    counters::UptimeTracker tr;
    for (const auto& s : table.steps) {
      counters::UptimeTracker::Restart r{};
      ASSERT_EQ(tr.Reading(s.tick, s.uptime, &r, s.late), s.want) << table.what << ", tick " << s.tick;
      if (s.want == Outcome::kRestart) {
        EXPECT_EQ(r.baseline, s.from) << table.what;
        EXPECT_EQ(r.uptime, s.to) << table.what;
      }
    }
  }
}

}  // namespace
