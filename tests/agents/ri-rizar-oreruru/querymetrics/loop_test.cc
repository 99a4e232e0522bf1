// loop_test.cc: the query-metrics loop against clusters of this test's own,
// driven by ticks the test sends, so each cycle runs when the test says.
#include "agents/ri-rizar-oreruru/querymetrics/loop.h"

#include <atomic>
#include <map>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "agents/checkin/checkin.h"
#include "agents/ri-rizar-oreruru/testpg/scratch.h"
#include "core/digest/pgsql/pgsql.h"
#include "core/ident/ident.h"
#include "core/polytick/polytick.h"
#include "core/task.h"
#include "testlib/logcapture/log_capture.h"
#include "testlib/wait/wait_until.h"

namespace agents::ri_rizar_oreruru::querymetrics {
namespace {

using core::telemetry::Sample;

// One loop on its own task, its ticks and samples in the test's hands.
class RunningLoop {
 public:
  RunningLoop(sqlgate::DB db, OptimizationType opt, std::optional<dbagent::QueryTagsChan> tags = {},
              core::Duration retry = std::chrono::minutes(1), const core::Clock* clock = nullptr,
              std::shared_ptr<queries::DigestQueue> digests = nullptr)
      : table_(core::RealClock()), cat_(/*host_id=*/7) {
    LoopParams p;
    p.metrics = metrics_;
    p.digests = std::move(digests);
    p.ticks = ticks_;
    p.db = std::move(db);
    p.optimization = opt;
    p.max_query_slots = 20000;
    p.checkin = table_.Start("GetQueryMetrics");
    p.catalogue = &cat_;
    p.query_tags = std::move(tags);
    p.host_id = 7;
    p.setup_retry = retry;
    p.clock = clock;
    p.sleep = [this](core::Duration d) { slept_.push_back(d); };
    checkin_ = p.checkin;
    task_ = core::StartTask("GetQueryMetrics", [p = std::move(p)]() mutable { GetQueryMetrics(std::move(p)); });
  }
  ~RunningLoop() {
    ticks_.Close();
    task_.Join();
  }
  // One cycle: a tick, then the sample it sends (none within the wait: nullopt).
  std::optional<Sample> Cycle(core::Duration wait = std::chrono::seconds(20)) {
    ticks_.Send(core::RealClock().Now());
    Sample s;
    if (metrics_.ReceiveFor(wait, &s) != core::RecvStatus::kOk) return std::nullopt;
    return s;
  }
  void Tick() { ticks_.Send(core::RealClock().Now()); }
  std::string Checkin() const { return checkin_->Get(); }
  // Counts the loop's check-in errors from now on.
  void CountErrors(std::atomic<int>* n) {
    checkin_->Subscribe([n](const std::string& status) {
      if (status == "Error") ++*n;
    });
  }
  // The loop checks in just after it sends the cycle's sample: a reader of
  // the sample may look before that.
  bool CheckinBecomes(const std::string& state) const {
    return testlib::WaitUntil([&] { return Checkin() == state; });
  }

 private:
  checkin::Table table_;
  statements::Catalogue cat_;
  core::Chan<core::WallTime> ticks_{0};
  core::Chan<Sample> metrics_{10};
  checkin::StatePtr checkin_;
  std::vector<core::Duration> slept_;
  core::Task task_;
};

double metric(const Sample& s, const std::string& name) { return s.Get(name).Value; }

const char* kGauges[] = {
    "agents.qv_pgsql_metrics.rds.row_count",        "agents.qv_pgsql_metrics.rds.query_time_us",
    "agents.qv_pgsql_metrics.rds.proc_time_us",     "agents.qv_pgsql_metrics.rds.total_time_us",
    "agents.qv_pgsql_metrics.rds.id_skipped",       "agents.qv_pgsql_metrics.rds.querytag_skipped",
    "agents.qv_pgsql_metrics.queries.tracked_count", "agents.qv_pgsql_metrics.queries.unaffected_count",
};

// A cluster whose pg_stat_statements stays empty: nothing is tracked.
class EmptyStatements : public testpg::ScratchSuite {
 protected:
  static void SetUpTestSuite() {
    StartSuiteCluster({"shared_preload_libraries = 'pg_stat_statements'", "pg_stat_statements.track = none"});
  }
  static void newDatabase(const std::string& name, const std::string& helper_sql = "") {
    pg_->MustPsql("CREATE DATABASE " + name);
    pg_->MustPsql("CREATE EXTENSION pg_stat_statements", name);
    if (!helper_sql.empty()) {
      pg_->MustPsql("CREATE SCHEMA quorvantide", name);
      pg_->MustPsql(helper_sql, name);
    }
  }
};

TEST_F(EmptyStatements, EachTickSendsTheEightGaugesOnly) {
  newDatabase("qm_empty");
  RunningLoop loop(pg_->Open("qm_empty"), OptimizationType::kCPU);
  for (int i = 0; i < 3; ++i) {
    auto s = loop.Cycle();
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->GetNumMetrics(), 8u);
    for (const char* g : kGauges) {
      EXPECT_TRUE(s->Has(g)) << g;
      EXPECT_EQ(s->Get(g).Type, 'g') << g;
    }
    EXPECT_EQ(metric(*s, "agents.qv_pgsql_metrics.rds.row_count"), 0);
    EXPECT_EQ(s->Host, 7u);
  }
  EXPECT_TRUE(loop.CheckinBecomes("OK")) << loop.Checkin();
}

TEST_F(EmptyStatements, AtDebugTheProviderStatisticsComeToo) {
  newDatabase("qm_debug");
  testlib::LogCapture log(6);
  RunningLoop loop(pg_->Open("qm_debug"), OptimizationType::kMem);
  auto s = loop.Cycle();
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->GetNumMetrics(), 17u);
  for (const char* g : {"unique_user_db_query_count", "unique_user_db_count", "unique_user_query_count",
                        "unique_db_query_count", "unique_user_count", "unique_db_count",
                        "unique_query_count", "unique_ktrids_count", "error_count"}) {
    EXPECT_TRUE(s->Has(std::string("agents.qv_pgsql_metrics.rds.qid_provider.") + g)) << g;
  }
}

// A wall clock stepped by `step` at every reading; the steady clock and the
// timers are the real ones.
class SteppingClock : public core::Clock {
 public:
  explicit SteppingClock(core::Duration step) : step_(step) {}
  core::WallTime Now() const override { return start_ + step_ * ++reads_; }
  core::SteadyTime Steady() const override { return core::RealClock().Steady(); }
  std::shared_ptr<core::TimerHandle> AfterFunc(core::Duration d, std::function<void()> fn) override {
    return core::RealClock().AfterFunc(d, std::move(fn));
  }

 private:
  const core::Duration step_;
  const core::WallTime start_ = core::RealClock().Now();
  mutable std::atomic<int64_t> reads_{0};
};

// Guards the processing time against a wall clock stepped during the cycle:
// measured from the query's end on the wall clock, the step went out as a
// negative or hours-long time.
TEST_F(EmptyStatements, ProcessingTimeIgnoresWallClockSteps) {
  newDatabase("qm_step");
  for (core::Duration step : {core::Duration(-std::chrono::minutes(10)), core::Duration(std::chrono::hours(3))}) {
    SteppingClock clock(step);
    RunningLoop loop(pg_->Open("qm_step"), OptimizationType::kCPU, {}, std::chrono::minutes(1), &clock);
    for (int i = 0; i < 2; ++i) {
      auto s = loop.Cycle();
      ASSERT_TRUE(s.has_value());
      const double proc = metric(*s, "agents.qv_pgsql_metrics.rds.proc_time_us");
      const double query = metric(*s, "agents.qv_pgsql_metrics.rds.query_time_us");
      EXPECT_GE(proc, 0) << step.count();
      EXPECT_LT(proc, 60e6) << step.count() << ": not the step";
      EXPECT_DOUBLE_EQ(metric(*s, "agents.qv_pgsql_metrics.rds.total_time_us"), query + proc);
    }
  }
}

// A helper of the given OUT columns returning one constant row.
std::string helperOf(int columns) {
  std::string outs = "OUT k text, OUT calls bigint";
  std::string vals = "'10,16384,5'::text, 1::bigint";
  for (int i = 3; i <= columns; ++i) {
    if (i == 17 || i == 18) {
      outs += ", OUT c" + std::to_string(i) + " oid";
      vals += i == 17 ? ", 16384::oid" : ", 10::oid";
    } else {
      outs += ", OUT c" + std::to_string(i) + " double precision";
      vals += ", 1::double precision";
    }
  }
  return "CREATE FUNCTION quorvantide.get_stat_statements_pk(" + outs +
         ") RETURNS SETOF record LANGUAGE sql AS $$ SELECT " + vals + " $$";
}

TEST_F(EmptyStatements, EighteenColumnsAreScannedAsFarAsTheyGo) {
  newDatabase("qm_c18", helperOf(18));
  testlib::LogCapture log;
  RunningLoop loop(pg_->Open("qm_c18"), OptimizationType::kMem);
  for (int i = 0; i < 3; ++i) {
    auto s = loop.Cycle();
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(metric(*s, "agents.qv_pgsql_metrics.rds.row_count"), 1);
  }
  EXPECT_EQ(log.Grep("GetQueryMetrics: Query returned 18 columns instead of expected 21, truncating to match.")
                .size(),
            1u);
  EXPECT_TRUE(log.Grep("fetch/scan failed").empty());
  EXPECT_TRUE(loop.CheckinBecomes("OK")) << loop.Checkin();
}

TEST_F(EmptyStatements, TwentyTwoColumnsFailEveryCycle) {
  newDatabase("qm_c22", helperOf(22));
  testlib::LogCapture log;
  RunningLoop loop(pg_->Open("qm_c22"), OptimizationType::kCPU);
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(loop.Cycle(std::chrono::milliseconds(700)).has_value());
  EXPECT_EQ(log.Grep("pg_stat_statements fetch/scan failed:").size(), 3u);
  EXPECT_EQ(loop.Checkin(), "Error");
}

TEST(RunTimeGuard, TenRunsNeverTriggerThenTheAverageDecides) {
  RunTimeGuard g;
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(g.Add(std::chrono::seconds(5))) << i;
  EXPECT_TRUE(g.Add(std::chrono::milliseconds(900)));  // 11th: the mean of all, 900 ms or more
  EXPECT_GT(g.AverageNs(), kBackoffThresholdNs);
  g.Reset();
  // From 0 with decay 2/41, one slow run lifts the average only so far.
  EXPECT_FALSE(g.Add(std::chrono::seconds(10)));
  EXPECT_TRUE(g.Add(std::chrono::seconds(20)));
}

TEST(LoopSetUp, MaxQuerySlotsBelowOneIsRefused) {
  checkin::Table table(core::RealClock());
  testlib::LogCapture log;
  LoopParams p;
  p.max_query_slots = 0;
  auto st = table.Start("GetQueryMetrics");
  p.checkin = st;
  GetQueryMetrics(std::move(p));  // returns at once: no handle is touched
  EXPECT_EQ(log.Grep("GetQueryMetrics: max-query-slots must be at least 1, not 0").size(), 1u);
  EXPECT_EQ(st->Get(), "Error");
}

class Loop : public testpg::ScratchSuite {};

TEST_F(Loop, TotalsFollowCallsForEachOptimization) {
  NewDatabase("qm_bench");
  const std::string pgbench = std::string(testpg::kPgBin) + "/pgbench";
  auto bench = [&](std::vector<std::string> extra) {
    std::vector<std::string> argv = {pgbench, "-h", "127.0.0.1", "-p", std::to_string(pg_->Port()),
                                     "-U", "postgres", "-n"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back("qm_bench");
    return testpg::Run(argv, /*with_stderr=*/true);
  };
  ASSERT_EQ(bench({"-i", "-s", "1", "-q"}).status, 0);
  // The select statement exists before the loops first see it: a key's
  // first sight gives no rate.
  ASSERT_EQ(bench({"-S", "-t", "10"}).status, 0);
  auto sumCalls = [&] {
    auto out = pg_->Psql("SELECT sum(calls)::bigint FROM pg_stat_statements", "qm_bench");
    return out && !out->empty() ? std::stod((*out)[0]) : -1.0;
  };
  // The loops' seconds are the test's own: each round of cycles reads the
  // clock a second or two after the round before, however late the machine
  // runs it, so a rate is always the change over exactly the seconds the
  // sample says. (On the real clock, a cycle that started in one second and
  // sent its sample in the next had its rate weighed by the wrong span.)
  core::FakeClock clock;
  std::vector<std::unique_ptr<RunningLoop>> loops;
  for (auto opt : {OptimizationType::kCPU, OptimizationType::kMem, OptimizationType::kBoth}) {
    loops.push_back(
        std::make_unique<RunningLoop>(pg_->Open("qm_bench"), opt, std::nullopt, std::chrono::minutes(1), &clock));
  }
  std::vector<uint32_t> last(loops.size());
  for (size_t k = 0; k < loops.size(); ++k) {
    auto s = loops[k]->Cycle();
    ASSERT_TRUE(s.has_value());
    last[k] = s->Timestamp.Seconds();
  }
  double before = sumCalls();
  std::vector<double> totals(loops.size(), 0);
  int rounds = 0;
  // One round: the clock moves on one or two seconds, then each loop cycles.
  auto round = [&] {
    clock.Advance(std::chrono::seconds(1 + rounds++ % 2));
    const uint32_t second = static_cast<uint32_t>(
        std::chrono::duration_cast<std::chrono::seconds>(clock.Now().time_since_epoch()).count());
    for (size_t k = 0; k < loops.size(); ++k) {
      auto s = loops[k]->Cycle();
      ASSERT_TRUE(s.has_value());
      ASSERT_EQ(s->Timestamp.Seconds(), second);
      // A rate covers the seconds since the key's previous cycle.
      totals[k] += metric(*s, "host.totals.queries.tput") * (second - last[k]);
      last[k] = second;
    }
  };
  // Cycles during the run, however long the machine makes it, and one after
  // it: every call is counted once. The run is a count of calls, not a time,
  // so a loaded machine makes it longer, never smaller.
  std::atomic<bool> ran{false};
  auto task = core::StartTask("pgbench", [&] {
    bench({"-S", "-c", "2", "-t", "1500"});
    ran = true;
  });
  while (!ran) {
    // Only spaces the cycles out: the totals do not depend on it.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    round();
    if (HasFatalFailure()) break;
  }
  task.Join();
  ASSERT_FALSE(HasFatalFailure());
  double after = sumCalls();
  round();
  ASSERT_FALSE(HasFatalFailure());
  double growth = after - before;
  ASSERT_GT(growth, 1000);
  for (size_t k = 0; k < loops.size(); ++k) {
    SCOPED_TRACE(k);
    EXPECT_NEAR(totals[k], growth, growth * 0.05);
  }
}

// The extension at the version of an older server (pg_upgrade without
// ALTER EXTENSION ... UPDATE), its statistics reset while the loop runs: the
// cycle after the reset sends no rate from the counters that went down, the
// next one the calls since the reset, and no value is ever negative.
TEST_F(Loop, AnOlderExtensionReadAcrossAReset) {
  NewDatabase("qm_old", /*extension=*/false);
  pg_->MustPsql("CREATE EXTENSION pg_stat_statements VERSION '1.4'; CREATE TABLE qm_old_t (a int)", "qm_old");
  const std::string text = "SELECT count(*) FROM qm_old_t";
  auto run = [&](int n) {
    std::string script;
    for (int i = 0; i < n; ++i) script += text + ";";
    pg_->MustPsql(script, "qm_old");
  };
  run(5);  // seen before the first cycle: a first sight gives no rate
  RunningLoop loop(pg_->Open("qm_old"), OptimizationType::kCPU);
  // Each cycle 200 ms into a new second: a rate needs a later second than
  // the key's last one, and covers the seconds in between.
  uint32_t last = 0;
  auto cycle = [&](const char* step, double* calls) {
    auto now = std::chrono::system_clock::now();
    std::this_thread::sleep_until(std::chrono::floor<std::chrono::seconds>(now) + std::chrono::milliseconds(1200));
    auto s = loop.Cycle();
    ASSERT_TRUE(s.has_value()) << step;
    for (const auto& [name, pt] : *s->Points) EXPECT_GE(pt.Value, 0) << step << " " << name;
    EXPECT_TRUE(loop.CheckinBecomes("OK")) << step << ": " << loop.Checkin();
    uint32_t span = last ? s->Timestamp.Seconds() - last : 1;
    last = s->Timestamp.Seconds();
    // The statement's calls in the cycle: the select verb holds them, and
    // the loop's own few reads of the view.
    *calls = metric(*s, "host.verbs.select.tput") * span;
  };
  double calls = 0;
  cycle("first", &calls);
  run(40);
  cycle("before the reset", &calls);
  EXPECT_GE(calls, 40);
  pg_->MustPsql("SELECT pg_stat_statements_reset()", "qm_old");
  run(3);
  cycle("after the reset", &calls);
  EXPECT_EQ(calls, 0) << "counters that went down give no rate";
  run(30);
  cycle("after the next run", &calls);
  EXPECT_GE(calls, 30);
  EXPECT_LE(calls, 30 + 5);
}

// A role's and a database's rates derive from the sum of their rows. Rows
// leave pg_stat_statements while the loop runs (evicted on a busy server;
// here removed one by one, which the server allows for an entry), and the
// sum goes down with them: the role's and the database's activity of that
// second must not read as a reset. The row that left counts nothing once;
// the role's other rows keep their calls.
TEST_F(Loop, ARowThatLeavesTakesOnlyItsOwnPartOutOfItsRoleAndDatabase) {
  NewDatabase("qm_gone");
  pg_->MustPsql("CREATE ROLE qm_worker LOGIN; GRANT pg_read_all_data TO qm_worker", "qm_gone");
  pg_->MustPsql("CREATE TABLE qm_gone_a (a int); CREATE TABLE qm_gone_b (b int)", "qm_gone");
  auto run = [&](const char* table, int n) {
    std::string script;
    for (int i = 0; i < n; ++i) script += std::string("SELECT count(*) FROM ") + table + ";";
    pg_->MustPsql(script, "qm_gone", "qm_worker");
  };
  // Removes the worker's entry of the statement on `table`.
  auto remove = [&](const char* table) {
    pg_->MustPsql(std::string("SELECT pg_stat_statements_reset(s.userid, s.dbid, s.queryid) "
                              "FROM pg_stat_statements s JOIN pg_roles r ON r.oid = s.userid "
                              "WHERE r.rolname = 'qm_worker' AND s.query LIKE '%") + table + "%'",
                  "qm_gone");
  };
  for (auto opt : {OptimizationType::kCPU, OptimizationType::kMem}) {
    SCOPED_TRACE(std::string(String(opt)));
    pg_->MustPsql("SELECT pg_stat_statements_reset()", "qm_gone");
    run("qm_gone_a", 5);
    run("qm_gone_b", 30);
    RunningLoop loop(pg_->Open("qm_gone"), opt);
    uint32_t last = 0;
    double role = 0, db = 0;
    auto cycle = [&](const char* step) {
      auto now = std::chrono::system_clock::now();
      std::this_thread::sleep_until(std::chrono::floor<std::chrono::seconds>(now) + std::chrono::milliseconds(1200));
      auto s = loop.Cycle();
      ASSERT_TRUE(s.has_value()) << step;
      EXPECT_TRUE(loop.CheckinBecomes("OK")) << step << ": " << loop.Checkin();
      uint32_t span = last ? s->Timestamp.Seconds() - last : 1;
      last = s->Timestamp.Seconds();
      role = metric(*s, "host.users.qm_worker.tput") * span;
      db = metric(*s, "host.dbs.qm_gone.tput") * span;
    };
    cycle("first sight");
    // b's 30 calls leave; a's 20 are the role's second (the sum: 25 < 35).
    run("qm_gone_a", 20);
    remove("qm_gone_b");
    cycle("b removed");
    EXPECT_EQ(role, 20);
    EXPECT_GE(db, 20) << "the database keeps the role's calls (and has the loop's own)";
    // b back: out of the sums since it left, its 4 calls are all new.
    run("qm_gone_a", 10);
    run("qm_gone_b", 4);
    cycle("b back");
    EXPECT_EQ(role, 14);
    EXPECT_GE(db, 14);
    // b removed and made again within the second, with fewer calls than it
    // had: it counts nothing once, a's 7 stay (the sum alone: 44 - 39 = 5).
    run("qm_gone_a", 7);
    remove("qm_gone_b");
    run("qm_gone_b", 2);
    cycle("b made again");
    EXPECT_EQ(role, 7);
    EXPECT_GE(db, 7);
    run("qm_gone_a", 1);
    run("qm_gone_b", 3);
    cycle("both run");
    EXPECT_EQ(role, 4);
  }
  // The suite's other tests read the whole view and expect its rows to be
  // the superuser's.
  pg_->MustPsql("SELECT pg_stat_statements_reset()", "qm_gone");
}

// A late tick (a loaded machine, a cycle that overran) can start a cycle in
// the same second as the one before it. A rate needs a later second than the
// key's last one: such a cycle must leave the change of its counters to the
// next one, neither losing it nor sending a second set of rates for its
// second (its gauges still go out, as on every tick).
TEST_F(Loop, ACycleInTheSameSecondAsTheLastLosesNothing) {
  NewDatabase("qm_slip");
  pg_->MustPsql("CREATE ROLE qm_slipper LOGIN; GRANT pg_write_all_data TO qm_slipper", "qm_slip");
  pg_->MustPsql("CREATE TABLE qm_slip_t (a int)", "qm_slip");
  auto run = [&](int n) {
    std::string script;
    for (int i = 0; i < n; ++i) script += "INSERT INTO qm_slip_t VALUES (1);";
    pg_->MustPsql(script, "qm_slip", "qm_slipper");
  };
  struct Case {
    const char* name;
    core::Duration gap;  // from the second cycle to the third
  };
  const Case cases[] = {
      {"the next second", std::chrono::seconds(1)},
      {"later in the same second", std::chrono::milliseconds(400)},
      {"the clock standing still", core::Duration(0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pg_->MustPsql("SELECT pg_stat_statements_reset()", "qm_slip");
    run(2);  // seen before the first cycle: a first sight gives no rate
    core::FakeClock clock(core::WallTime(std::chrono::seconds(1'700'000'000)) + std::chrono::milliseconds(100));
    RunningLoop loop(pg_->Open("qm_slip"), OptimizationType::kMem, {}, std::chrono::minutes(1), &clock);
    std::vector<Sample> samples;
    auto cycle = [&] {
      if (auto s = loop.Cycle(std::chrono::seconds(2))) samples.push_back(*s);
    };
    pg_->MustPsql("SELECT count(*) FROM pg_class WHERE relname = 'qm_slip_t'", "qm_slip", "qm_slipper");
    cycle();
    run(10);
    // A statement gone before the second cycle: one key the statements keep
    // but do not see, which the gauge of untouched keys counts.
    pg_->MustPsql("SELECT pg_stat_statements_reset(s.userid, s.dbid, s.queryid) FROM pg_stat_statements s "
                  "WHERE s.query LIKE 'SELECT count(*) FROM pg_class WHERE relname%'",
                  "qm_slip");
    clock.Advance(std::chrono::seconds(1));
    cycle();
    run(20);
    clock.Advance(c.gap);
    cycle();
    run(30);
    clock.Advance(std::chrono::seconds(1));
    cycle();
    ASSERT_EQ(samples.size(), 4u);
    std::set<uint32_t> seconds;
    double counted = 0;
    for (size_t i = 0; i < samples.size(); ++i) {
      uint32_t ts = samples[i].Timestamp.Seconds();
      bool rates = false;
      for (const auto& [name, pt] : *samples[i].Points) rates = rates || name.rfind("host.", 0) == 0;
      if (rates) {
        EXPECT_TRUE(seconds.insert(ts).second) << "two sets of rates for the second " << ts;
      }
      if (i == 0) continue;
      counted += metric(samples[i], "host.users.qm_slipper.tput") * (ts - samples[i - 1].Timestamp.Seconds());
    }
    EXPECT_EQ(counted, 60);
    // A cycle that derives nothing still tells the keys the last one left.
    const char* untouched = "agents.qv_pgsql_metrics.queries.unaffected_count";
    EXPECT_GE(metric(samples[1], untouched), 1);
    EXPECT_EQ(metric(samples[2], untouched), metric(samples[1], untouched));
  }
  pg_->MustPsql("SELECT pg_stat_statements_reset()", "qm_slip");
}

TEST_F(Loop, TagsForEachQueryIdAndSkippedIdsOnManyNewStatements) {
  NewDatabase("qm_tags");
  std::string cols;
  for (int i = 0; i < 25; ++i) cols += (i ? ", c" : "c") + std::to_string(i) + " int";
  pg_->MustPsql("CREATE TABLE qm_t (" + cols + ")", "qm_tags");
  auto tags = dbagent::NewQueryTagsChan();
  RunningLoop loop(pg_->Open("qm_tags"), OptimizationType::kCPU, tags);
  ASSERT_TRUE(loop.Cycle().has_value());  // set-up and warm-up are behind us
  std::string script;
  int made = 0;
  for (int i = 0; i < 25; ++i) {
    for (int j = 0; j < 25 && made < 600; ++j) {
      if (i == j) continue;
      script += "SELECT c" + std::to_string(i) + ", c" + std::to_string(j) + " FROM qm_t;";
      ++made;
    }
  }
  pg_->MustPsql(script, "qm_tags");
  // New keys give no rates on first sight; it is the tag pass that asks for
  // all 600 ids. It stops when its second is over: start at the top of one.
  std::this_thread::sleep_until(std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) +
                                std::chrono::milliseconds(1010));
  auto s = loop.Cycle();
  ASSERT_TRUE(s.has_value());
  // The pass is bounded twice: by the cycle's budget of new ids (500, and
  // there are 600 new statements) and by the end of its second, whichever
  // comes first. Each new id is a lookup on the server, so on a loaded
  // machine, or with a long statistics view, the second can end first. The
  // budget itself is the providers' test's.
  EXPECT_TRUE(metric(*s, "agents.qv_pgsql_metrics.rds.id_skipped") > 0 ||
              metric(*s, "agents.qv_pgsql_metrics.rds.querytag_skipped") == 1);
  // Drain the tags of the cycles: each query id has its user and database.
  std::map<uint64_t, std::set<std::string>> by_id;
  while (auto t = tags.TryReceive()) by_id[t->Query].insert(t->Key + "=" + t->Value);
  ASSERT_FALSE(by_id.empty());
  // The view covers every database of the cluster, not only this test's.
  int in_qm_tags = 0;
  for (const auto& [id, kv] : by_id) {
    EXPECT_TRUE(kv.count("user=postgres")) << id;
    bool has_db = false;
    for (const auto& t : kv) has_db = has_db || t.rfind("db=", 0) == 0;
    EXPECT_TRUE(has_db) << id;
    in_qm_tags += static_cast<int>(kv.count("db=qm_tags"));
  }
  EXPECT_GT(in_qm_tags, 0);
}

TEST_F(Loop, ASetUpFailureOnAStoppedServerIsTriedAgain) {
  auto own = testpg::Scratch::Start({"shared_preload_libraries = 'pg_stat_statements'"});
  ASSERT_NE(own, nullptr);
  own->MustPsql("CREATE EXTENSION pg_stat_statements");
  ASSERT_EQ(own->PgCtl({"stop", "-m", "fast"}).status, 0);
  testlib::LogCapture log;
  core::FakeClock clock;
  std::atomic<int> tries{0};  // outlives the loop, which counts into it
  RunningLoop loop(own->Open("postgres"), OptimizationType::kCPU, {}, std::chrono::milliseconds(20), &clock);
  EXPECT_TRUE(testlib::WaitUntil([&] { return log.Has("unable to build statements query [cpu]:"); }));
  // The check-in is set after the line is logged: wait for it rather than
  // read it at once (a slow machine sees "Started" in between).
  EXPECT_TRUE(testlib::WaitUntil([&] { return loop.Checkin() == "Error"; })) << loop.Checkin();
  // A failure that goes on is told with growing pauses of the clock's time
  // (2 s after the first line): told at every try, a server away for hours
  // wrote a WARN line a minute.
  loop.CountErrors(&tries);
  ASSERT_TRUE(testlib::WaitUntil([&] { return tries.load() >= 5; }));
  EXPECT_EQ(log.Grep("unable to build statements query [cpu]:").size(), 1u);
  clock.Advance(std::chrono::seconds(3));
  tries = 0;
  ASSERT_TRUE(testlib::WaitUntil([&] { return tries.load() >= 5; }));
  EXPECT_EQ(log.Grep("unable to build statements query [cpu]:").size(), 2u);
  auto st = own->PgCtl({"start", "-w", "-l", own->LogFile()});
  ASSERT_EQ(st.status, 0) << st.out;
  std::optional<Sample> s;
  for (int i = 0; i < 40 && !s; ++i) s = loop.Cycle(std::chrono::milliseconds(250));
  ASSERT_TRUE(s.has_value());
  EXPECT_TRUE(s->Has("agents.qv_pgsql_metrics.rds.row_count"));
}

// Warnings of a failed read, as the log holds them.
size_t warnings(const testlib::LogCapture& log, const std::string& text) {
  size_t n = 0;
  for (const auto& l : log.Grep(text)) n += l.find("[WARN]") != std::string::npos ? 1 : 0;
  return n;
}

// pg_stat_statements taken out of shared_preload_libraries and the server
// restarted under a running loop: every read is refused until it is put back.
// Each tick tries again (and the rates come back with the library), but the
// refusal is warned about once, not every second, and again after a read that
// went through.
TEST_F(Loop, AReadRefusedWhileTheLibraryIsOutIsWarnedAboutOnce) {
  auto own = testpg::Scratch::Start();
  ASSERT_NE(own, nullptr);
  own->MustPsql("CREATE EXTENSION pg_stat_statements");
  auto restart = [&](bool loaded) {
    own->MustPsql(loaded ? "ALTER SYSTEM SET shared_preload_libraries = 'pg_stat_statements'"
                         : "ALTER SYSTEM RESET shared_preload_libraries");
    auto st = own->PgCtl({"restart", "-m", "fast", "-w", "-l", own->LogFile()});
    ASSERT_EQ(st.status, 0) << st.out;
  };
  restart(true);
  const std::string refused = "pg_stat_statements must be loaded via shared_preload_libraries";
  testlib::LogCapture log;
  RunningLoop loop(own->Open("postgres"), OptimizationType::kCPU);
  ASSERT_TRUE(loop.Cycle().has_value());
  for (int round = 1; round <= 2; ++round) {
    restart(false);
    // The tick after the last waits for its cycle's end.
    for (int i = 0; i < 6; ++i) loop.Tick();
    loop.Tick();
    EXPECT_TRUE(log.Has(refused)) << log.Text();
    EXPECT_EQ(warnings(log, refused), static_cast<size_t>(round)) << log.Text();
    EXPECT_EQ(loop.Checkin(), "Error");
    restart(true);
    std::optional<Sample> s;
    for (int i = 0; i < 40 && !s; ++i) s = loop.Cycle(std::chrono::milliseconds(250));
    ASSERT_TRUE(s.has_value()) << log.Text();
  }
}

// The loop's own connection, refused while the server restarts as the agent
// starts, is opened again after the connect loop's wait (the check-in at Error
// meanwhile, the error logged once) and the loop then runs.
TEST_F(Loop, ItsConnectionRefusedAtStartIsOpenedAgainOnceTheServerIsBack) {
  auto own = testpg::Scratch::Start({"shared_preload_libraries = 'pg_stat_statements'"});
  ASSERT_NE(own, nullptr);
  own->MustPsql("CREATE EXTENSION pg_stat_statements");
  ASSERT_EQ(own->PgCtl({"stop", "-m", "fast"}).status, 0);
  core::FakeClock clock;
  core::Chan<core::WallTime> manual(1);
  auto ticker = core::polytick::NewManual(manual);
  checkin::Table table(core::RealClock());
  statements::Catalogue cat(/*host_id=*/7);
  core::Chan<Sample> metrics(10);
  LoopParams p;
  p.metrics = metrics;
  p.max_query_slots = 20000;
  p.checkin = table.Start("GetQueryMetrics");
  p.catalogue = &cat;
  p.host_id = 7;
  std::atomic<int> attempts{0};
  auto connect = [&]() -> core::Result<sqlgate::DB> {
    ++attempts;
    pq::RegisterDriver();
    auto db = sqlgate::Open("postgres", own->Dsn("postgres"));
    if (!db) return db.error();
    if (auto st = db->Ping(); !st) {
      (void)db->Close();
      return st.error();
    }
    return db;
  };
  testlib::LogCapture log;
  auto task = core::StartTask("GetQueryMetrics", [&] { QueryMetricsTask(connect, ticker, p, clock); });
  // Waiting on the fake clock after the refused attempt.
  ASSERT_TRUE(testlib::WaitUntil([&] { return clock.PendingTimers() > 0; }));
  EXPECT_EQ(attempts, 1);
  EXPECT_EQ(p.checkin->Get(), "Error");
  EXPECT_EQ(log.Grep("unable to create dedicated connection for GetQueryMetrics(), trying again:").size(), 1u);
  auto st = own->PgCtl({"start", "-w", "-l", own->LogFile()});
  ASSERT_EQ(st.status, 0) << st.out;
  clock.Advance(std::chrono::seconds(5));
  std::optional<Sample> s;
  for (int i = 0; i < 80 && !s; ++i) {
    (void)manual.TrySend(core::RealClock().Now());
    Sample got;
    if (metrics.ReceiveFor(std::chrono::milliseconds(250), &got) == core::RecvStatus::kOk) s = got;
  }
  ticker.Stop();
  task.Join();
  EXPECT_EQ(attempts, 2);
  ASSERT_TRUE(s.has_value());
  EXPECT_TRUE(s->Has("agents.qv_pgsql_metrics.rds.row_count"));
}

// The provider announces a digest once, when it first finds the statement;
// a digest the queue refused (full) or forgot after a failed upload must still
// reach the service, or it holds metrics for a statement without its text.
TEST_F(Loop, DigestsTheQueueRefusedOrForgotArriveInTheEnd) {
  struct FlakyUploader : queries::ApiClient {
    api_client::Reply BulkCreate(const std::vector<api_client::Query>& q) override {
      std::lock_guard lk(mu);
      if (calls++ == 0) return {.response = std::nullopt, .error = core::Error("service down")};
      for (const auto& r : q) ids.insert(r.Id);
      return {};
    }
    std::set<uint64_t> Ids() {
      std::lock_guard lk(mu);
      return ids;
    }
    int Calls() {
      std::lock_guard lk(mu);
      return calls;
    }
    std::mutex mu;
    int calls = 0;
    std::set<uint64_t> ids;
  };
  auto own = testpg::Scratch::Start({"shared_preload_libraries = 'pg_stat_statements'"});
  ASSERT_NE(own, nullptr);
  own->MustPsql("CREATE EXTENSION pg_stat_statements");
  std::string script;
  // Twelve tables, so twelve statements (the server's statement ids ignore
  // aliases); letters, not numbers, as the digester folds digits in names.
  for (char c = 'a'; c < 'a' + 12; ++c) script += std::string("CREATE TABLE owed_") + c + " (a int);";
  own->MustPsql(script);
  script.clear();
  for (char c = 'a'; c < 'a' + 12; ++c) script += std::string("SELECT a FROM owed_") + c + ";";
  own->MustPsql(script);
  std::set<uint64_t> want;
  auto texts = own->Psql("SELECT query FROM pg_stat_statements WHERE query LIKE 'SELECT a FROM owed_%'");
  ASSERT_TRUE(texts.has_value());
  for (auto text : *texts) {
    auto d = core::digest::pgsql::Digest(text);
    want.insert(core::ident::IDFromString(std::string(d.digest)));
  }
  ASSERT_EQ(want.size(), 12u);

  // Room for four: the warm-up finds more and is refused the rest (its pauses
  // are the test's, so it does not wait), and the first upload fails with
  // more than half the queue pending, which forgets those four.
  auto uploader = std::make_shared<FlakyUploader>();
  checkin::Table table(core::RealClock());
  core::Chan<core::WallTime> dq_ticks(0);
  auto digests = queries::DigestQueue::New({.queue_size = 4, .id_capacity = 1000, .obfuscation = 1,
                                            .api = uploader, .ticks = dq_ticks, .checkins = &table});
  {
    RunningLoop loop(own->Open("postgres"), OptimizationType::kCPU, {}, std::chrono::minutes(1), nullptr,
                     digests);
    ASSERT_TRUE(loop.Cycle().has_value());
    auto missing = [&] {
      auto got = uploader->Ids();
      int n = 0;
      for (auto id : want) n += got.count(id) ? 0 : 1;
      return n;
    };
    for (int i = 0; i < 40 && missing() > 0; ++i) {
      ASSERT_TRUE(dq_ticks.Send(core::RealClock().Now()));
      ASSERT_TRUE(loop.Cycle().has_value());
    }
    EXPECT_EQ(missing(), 0);
    EXPECT_GE(uploader->Calls(), 2);
  }
  dq_ticks.Close();
  digests->Wait();
}

}  // namespace
}  // namespace agents::ri_rizar_oreruru::querymetrics
