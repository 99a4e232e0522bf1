// pgbouncer_test.cc: the pool and stats metrics, the layouts PgBouncer 1.18
// cannot produce (replayed by a fake console speaking the v3 protocol), and
// the fixture's real PgBouncer 1.18 console.
#include "agents/ri-rizar-oreruru/pgbouncer/pgbouncer.h"

#include <map>

#include <gtest/gtest.h>

#include <thread>

#include "core/task.h"
#include "pq/driver.h"
#include "pq/fakebackend.h"
#include "pq/settings.h"
#include "testlib/fixture/fixture.h"
#include "testlib/logcapture/log_capture.h"

namespace pgb = agents::ri_rizar_oreruru::pgbouncer;
namespace fl = agents::ri_rizar_oreruru::faultloop;

namespace {

const std::string kPools = "pgsql.pgbouncer.totals.pools.";
const std::string kStats = "pgsql.pgbouncer.totals.stats.";

// The limit figures derive from active plus waiting clients. With 30, 20 and a limit of 100 the
// count is 50, the ratio 50 percent and 50 places are unused. At 120 clients the ratio is held at
// 100, and the unused figure is left out since it would be -20. No clients means no ratio, and a
// limit of 0 stands for unknown, which drops the figures that need it.
TEST(PoolSample, ClientLimitFigures) {
  struct Case {
    double active, waiting;
    uint64_t limit;
    std::map<std::string, std::optional<double>> want;  // nullopt: absent
  } cases[] = {
      {30, 20, 100,
       {{"cl.count", 50}, {"cl_max.count", 100}, {"cl_ratio.pct", 50}, {"cl_unused.count", 50}}},
      {100, 20, 100,
       {{"cl.count", 120}, {"cl_ratio.pct", 100}, {"cl_unused.count", std::nullopt}}},
      {0, 0, 100, {{"cl_ratio.pct", std::nullopt}, {"cl_unused.count", 100}}},
      {30, 20, 0,
       {{"cl.count", 50}, {"cl_max.count", std::nullopt}, {"cl_ratio.pct", std::nullopt},
        {"cl_unused.count", std::nullopt}}},
  };
  for (const auto& c : cases) {
    pgb::PoolTotals t;
    t.rows = 1;
    t.cl_active = c.active;
    t.cl_waiting = c.waiting;
    auto s = pgb::PoolSample(t, c.limit, 7, core::ts::Ts(99));
    for (const auto& [name, v] : c.want) {
      // Presence is compared before the value, so a figure that should be absent fails when it
      // appears, even as 0.
      EXPECT_EQ(s.Has(kPools + name), v.has_value()) << name << " limit " << c.limit;
      if (v) {
        EXPECT_EQ(s.Get(kPools + name).Value, *v) << name;
        EXPECT_EQ(s.Get(kPools + name).Type, 'g') << name;
      }
    }
  }
}

TEST(StatsSample, QueriesOnlyWhenStatementsWereAsked) {
  // The second argument decides whether the requests and query time are repeated under the
  // host.totals.queries names: 10 becomes tput and 40 becomes time_us. The pgbouncer figures
  // themselves are sent either way.
  pgb::StatsTotals t{.rows = 2, .requests = 10, .received = 20, .sent = 30, .query_time = 40};
  auto s = pgb::StatsSample(t, false, 7, core::ts::Ts(5));
  EXPECT_EQ(s.Get(kStats + "total_requests.tput").Value, 10);
  EXPECT_EQ(s.Get(kStats + "total_requests.tput").Type, 'd');
  EXPECT_EQ(s.Get(kStats + "rows.count").Type, 'g');
  EXPECT_FALSE(s.Has("host.totals.queries.tput"));
  auto q = pgb::StatsSample(t, true, 7, core::ts::Ts(5));
  EXPECT_EQ(q.Get("host.totals.queries.tput").Value, 10);
  EXPECT_EQ(q.Get("host.totals.queries.time_us").Value, 40);
}

// ---- The fake console ----

struct Answer {
  std::vector<std::string> cols;
  // A cell without a value goes out as SQL NULL. Each row needs as many cells as there are column
  // names.
  std::vector<std::vector<std::optional<std::string>>> rows;
};
using Script = std::map<std::string, Answer>;

// `later` answers a command from its second asking on (a PgBouncer that was
// restarted as another release after the pollers' start check).
std::unique_ptr<pqtest::FakeBackend> console(Script script, Script later = {}) {
  auto fb = pqtest::FakeBackend::Listen();
  // Both scripts are captured by value because the session function still runs after console() has
  // returned.
  fb->Run([script, later](pqtest::Session& s) {
    s.Startup({{"server_version", "1.17.0/bouncer"}});
    // Counted per command within one session, so a new connection would start again with the first
    // answers.
    std::map<std::string, int> asked;
    for (;;) {
      auto m = s.Read();
      // In the v3 protocol 'X' is Terminate and 'Q' a simple query. Any message of the extended
      // protocol ends the session with an exception, so the client has to send its commands as
      // simple queries.
      if (m.type == 'X') return;
      if (m.type != 'Q') throw std::runtime_error("unexpected message");
      auto it = script.find(m.Text());
      // The count goes up on each asking, whether or not a later answer exists. A command found
      // only in `later` is refused the first time and answered from the second on, which is how a
      // console that is briefly unavailable is played.
      if (++asked[m.Text()] > 1 && later.contains(m.Text())) it = later.find(m.Text());
      if (it == script.end()) {
        // An unknown command gets an ordinary error and the session goes on, as the ready message
        // below is sent in both branches.
        s.Send(pqtest::ErrorResponse({{'S', "ERROR"}, {'C', "08P01"}, {'M', "invalid command"}}));
      } else {
        std::vector<pqtest::Column> cols;
        for (const auto& c : it->second.cols) cols.push_back({.name = c});
        s.Send(pqtest::RowDescription(cols));
        for (const auto& r : it->second.rows) s.Send(pqtest::DataRow(r));
        s.Send(pqtest::CommandComplete("SHOW"));
      }
      // The client waits for this message before its next command, after an error too. 'I' reports
      // that no transaction is open.
      s.Send(pqtest::ReadyForQuery('I'));
    }
  });
  return fb;
}

// Changes process-wide driver state before opening: the driver must be registered for the name
// "postgres" to be found, and PgBouncerMode stays on afterwards. A failed open is reported with
// EXPECT because ASSERT needs a function returning void; the caller then gets an empty DB.
sqlgate::DB open(const std::string& dsn) {
  pq::RegisterDriver();
  sqlgate::SetConcurrency(1);
  pq::PgBouncerMode = true;
  auto db = sqlgate::Open("postgres", dsn);
  EXPECT_TRUE(db.ok());
  return db.ok() ? *db : sqlgate::DB();
}

std::vector<std::optional<std::string>> texts(std::initializer_list<const char*> v) {
  std::vector<std::optional<std::string>> out;
  // A null pointer stands for SQL NULL and has to be tested first, as building a std::string from
  // it is undefined.
  for (const char* s : v) out.push_back(s ? std::optional<std::string>(s) : std::nullopt);
  return out;
}

// The listen_port row stands beside the limit so that the reader has to choose by key.
const Answer kConfig100 = {{"key", "value", "changeable"},
                           {texts({"max_client_conn", "100", "yes"}),
                            texts({"listen_port", "6432", "no"})}};

// Runs the pool poller for the given ticks on a fake console.
struct PoolRun {
  // Does the whole run inside the constructor, on the calling thread. The ticks are queued and the
  // channel closed beforehand, so the poller works them off and returns by itself. Nobody receives
  // while they are queued, so ticks_to_run has to fit the channel's capacity of 100.
  PoolRun(Script script, int ticks_to_run, bool with_obs = false, Script later = {}) {
    auto fb = console(std::move(script), std::move(later));
    auto db = open(fb->Dsn());
    core::Chan<core::WallTime> ticks(100);
    for (int i = 0; i < ticks_to_run; ++i) {
      ticks.Send(core::WallTime(std::chrono::seconds(1'700'000'000 + i)));
    }
    ticks.Close();
    auto st = table.Start("getPgBouncerPoolStats");
    pgb::Env env{.metrics = metrics, .console = db, .host_id = 7};
    // Without this the poller has no observation channel and only sends samples.
    if (with_obs) env.obs = obs;
    pgb::GetPgBouncerPoolStats(env, ticks, st, settings);
    (void)db.Close();
    while (auto s = metrics.TryReceive()) samples.push_back(*s);
    // Read after the poller has returned, so it is the state left by the last tick.
    status = table.Status("getPgBouncerPoolStats");
  }
  agents::checkin::Table table;
  core::Chan<core::telemetry::Sample> metrics{400};
  fl::ObsChan obs{fl::kObservationCapacity};
  // Kept as a member, like the observation channel, so that a test can look at what the poller
  // stored after the run.
  pgb::Settings settings;
  std::vector<core::telemetry::Sample> samples;
  std::string status;
};

// The reported wait is the longest of any pool, with seconds and microseconds joined per row
// first. The rows give 2 s + 500 us = 2,000,500 and 1 s + 900,000 us = 1,900,000, so the first
// wins. Taking the maximum of each column apart would give 2,900,000 and a sum 3,900,500.
TEST(FakeConsole, MaxwaitByLayout) {
  std::vector<std::string> c12 = pgb::PoolsLayout12();
  std::vector<std::string> c11 = c12;
  // Counting from zero, index 10 is maxwait_us, between maxwait and pool_mode. A layout change in
  // PoolsLayout12 would move it.
  c11.erase(c11.begin() + 10);  // no maxwait_us
  struct Case {
    const char* name;
    Answer pools;
    double maxwait_us;
  } cases[] = {
      {"12 columns: seconds and microseconds", {c12, {texts({"db", "u", "1", "0", "1", "0", "0", "0", "0", "2", "500", "session"}),
                                                      texts({"db2", "u", "1", "0", "1", "0", "0", "0", "0", "1", "900000", "session"})}},
       2'000'500},
      {"11 columns: whole seconds", {c11, {texts({"db", "u", "1", "0", "1", "0", "0", "0", "0", "3", "session"})}},
       3'000'000},
  };
  for (auto& c : cases) {
    PoolRun run({{"SHOW POOLS", c.pools}, {"SHOW CONFIG", kConfig100}}, 1);
    // Ends the test when the poller sent nothing, since the next line indexes the first sample.
    ASSERT_EQ(run.samples.size(), 1u) << c.name;
    EXPECT_EQ(run.samples[0].Get(kPools + "maxwait.time_us").Value, c.maxwait_us) << c.name;
    EXPECT_EQ(run.status, "OK") << c.name;
  }
}

TEST(FakeConsole, PoolCountsAndObservation) {
  // Sums over the two rows: cl_active 20 + 10 = 30, cl_waiting 10 + 10 = 20, together 50 of 100
  // clients, and sv_active 3 + 4 = 7.
  Answer pools{pgb::PoolsLayout12(),
               {texts({"a", "u", "20", "10", "3", "1", "2", "0", "0", "0", "0", "session"}),
                texts({"b", "u", "10", "10", "4", "1", "2", "0", "1", "0", "0", "session"})}};
  PoolRun run({{"SHOW POOLS", pools}, {"SHOW CONFIG", kConfig100}}, 2, /*with_obs=*/true);
  ASSERT_EQ(run.samples.size(), 2u);
  const auto& s = run.samples[0];
  EXPECT_EQ(s.Host, 7u);
  EXPECT_EQ(s.Timestamp.Seconds(), 1'700'000'000u);
  EXPECT_EQ(s.Get(kPools + "cl_active.count").Value, 30);
  EXPECT_EQ(s.Get(kPools + "cl_waiting.count").Value, 20);
  EXPECT_EQ(s.Get(kPools + "cl.count").Value, 50);
  EXPECT_EQ(s.Get(kPools + "cl_max.count").Value, 100);
  EXPECT_EQ(s.Get(kPools + "cl_ratio.pct").Value, 50);
  EXPECT_EQ(s.Get(kPools + "cl_unused.count").Value, 50);
  EXPECT_EQ(s.Get(kPools + "sv_active.count").Value, 7);
  EXPECT_EQ(s.Get(kPools + "sv_login.count").Value, 1);
  EXPECT_EQ(s.Get(kPools + "rows.count").Value, 2);
  // Observations arrive in tick order, so the first belongs to the first sample and carries the
  // same second.
  auto o = run.obs.TryReceive();
  ASSERT_TRUE(o.has_value());
  EXPECT_EQ(o->value, 7) << "the sum of sv_active over the pools";
  EXPECT_EQ(o->timestamp.Seconds(), 1'700'000'000u);
}

// Guards the fixed-layout check that switched the poller off for PgBouncer
// 1.18: extra columns anywhere are ignored.
TEST(FakeConsole, ExtraColumnsIgnored) {
  std::vector<std::string> c16 = {"database", "user", "cl_active", "cl_waiting",
                                  "cl_active_cancel_req", "cl_waiting_cancel_req", "sv_active",
                                  "sv_active_cancel", "sv_being_canceled", "sv_idle", "sv_used",
                                  "sv_tested", "sv_login", "maxwait", "maxwait_us", "pool_mode"};
  // The columns to be ignored hold 9, so one picked up by mistake would change a sum. The right
  // ones give 5 + 1 = 6 clients, 2 active servers and a wait of 0 s + 7 us.
  Answer pools{c16, {texts({"a", "u", "5", "1", "9", "9", "2", "9", "9", "1", "0", "0", "0", "0",
                            "7", "session"})}};
  // The added column sits between value and changeable, so the settings reader must also cope with
  // a wider row.
  Answer config4{{"key", "value", "default", "changeable"},
                 {texts({"max_client_conn", "100", "100", "yes"})}};
  PoolRun run({{"SHOW POOLS", pools}, {"SHOW CONFIG", config4}}, 1);
  ASSERT_EQ(run.samples.size(), 1u);
  EXPECT_EQ(run.samples[0].Get(kPools + "cl.count").Value, 6);
  EXPECT_EQ(run.samples[0].Get(kPools + "sv_active.count").Value, 2);
  EXPECT_EQ(run.samples[0].Get(kPools + "maxwait.time_us").Value, 7);
  EXPECT_EQ(run.samples[0].Get(kPools + "cl_max.count").Value, 100);
}

TEST(FakeConsole, MissingColumnSwitchesPollerOff) {
  // Two different refusals. With enough columns, the first needed name that is absent is reported
  // by its place counted from zero, here 3 for cl_other. With nine columns the width alone is
  // reported, and no name is looked for.
  struct Case {
    std::vector<std::string> cols;
    std::string text;
  } cases[] = {
      {{"database", "user", "cl_active", "cl_other", "sv_active", "sv_idle", "sv_used", "sv_tested",
        "sv_login", "maxwait", "maxwait_us", "pool_mode"},
       "\"SHOW POOLS\" unexpected column 3: [database user cl_active cl_other sv_active sv_idle "
       "sv_used sv_tested sv_login maxwait maxwait_us pool_mode]"},
      {{"database", "user", "cl_active", "cl_waiting", "sv_active", "sv_idle", "sv_used",
        "sv_tested", "sv_login"},
       "SHOW POOLS expected at least 10 columns, but got 9"},
  };
  for (const auto& c : cases) {
    testlib::LogCapture log(4);
    // The answer has no rows: the column names alone decide. Three ticks are offered, yet the
    // message may appear once, which shows that the poller ended instead of failing anew on each
    // tick.
    PoolRun run({{"SHOW POOLS", {c.cols, {}}}, {"SHOW CONFIG", kConfig100}}, 3);
    EXPECT_TRUE(run.samples.empty());
    EXPECT_EQ(run.status, "Error");
    EXPECT_EQ(log.Grep(c.text).size(), 1u) << c.text;
  }
}

TEST(FakeConsole, NullClientLimitStaysUnknown) {
  Answer pools{pgb::PoolsLayout12(),
               {texts({"a", "u", "5", "0", "1", "0", "0", "0", "0", "0", "0", "session"})}};
  // A NULL value is not stored in the settings map at all, so the limit stays 0 and the sample
  // leaves out cl_max.count instead of reporting a limit of zero.
  Answer config{{"key", "value", "changeable"}, {texts({"max_client_conn", nullptr, "yes"})}};
  PoolRun run({{"SHOW POOLS", pools}, {"SHOW CONFIG", config}}, 1);
  ASSERT_EQ(run.samples.size(), 1u);
  EXPECT_FALSE(run.samples[0].Has(kPools + "cl_max.count"));
  EXPECT_EQ(run.settings.ClientLimit(), 0u);
  EXPECT_TRUE(run.settings.Map().empty());
}

// Guards the number reader that took "nan" and "inf" from a console row and
// so turned every pool sum of the tick into NaN or infinity.
TEST(FakeConsole, ValueThatIsNotANumberIsARowError) {
  // Several of these spellings are numbers to the C library: strtod takes "nan", "inf" and "1e3",
  // and reads 7 from "7x". The console reader must refuse each of them, as well as the empty text.
  for (const char* bad : {"nan", "NaN", "inf", "-inf", "infinity", "1e3", "", "7x"}) {
    Answer pools{pgb::PoolsLayout12(),
                 {texts({"a", "u", bad, "0", "1", "0", "0", "0", "0", "0", "0", "session"}),
                  texts({"b", "u", "5", "2", "3", "0", "0", "0", "0", "0", "0", "session"})}};
    // The bad row is dropped whole and the other one still counts: 5 active plus 2 waiting gives
    // 7, from 1 row. The sample is sent all the same, while the status turns to Error.
    PoolRun run({{"SHOW POOLS", pools}, {"SHOW CONFIG", kConfig100}}, 1);
    ASSERT_EQ(run.samples.size(), 1u) << bad;
    EXPECT_EQ(run.samples[0].Get(kPools + "cl_active.count").Value, 5) << bad;
    EXPECT_EQ(run.samples[0].Get(kPools + "cl.count").Value, 7) << bad;
    EXPECT_EQ(run.samples[0].Get(kPools + "rows.count").Value, 1) << bad;
    EXPECT_EQ(run.status, "Error") << bad << ": a row error spoils the tick";
  }
}

// Runs the stats poller for the given ticks on a fake console.
struct StatsRun {
  // Shorthand for a single tick with a fixed answer to whether the totals stand in for statement
  // metrics.
  StatsRun(std::unique_ptr<pqtest::FakeBackend> fb, bool stat_stmts_requested)
      : StatsRun(std::move(fb), [stat_stmts_requested] { return stat_stmts_requested; }, 1) {}
  // Works like PoolRun: queued ticks, closed channel, poller on this thread. The status table and
  // the metrics channel are local, so their contents are copied into members before the
  // constructor ends.
  StatsRun(std::unique_ptr<pqtest::FakeBackend> fb, const pgb::QueryStandIns& stand_ins, int ticks_to_run) {
    auto db = open(fb->Dsn());
    core::Chan<core::WallTime> ticks(100);
    for (int i = 0; i < ticks_to_run; ++i) ticks.Send(core::WallTime(std::chrono::seconds(1'700'000'000 + i)));
    ticks.Close();
    agents::checkin::Table table;
    core::Chan<core::telemetry::Sample> metrics(100);
    pgb::GetPgBouncerCommonStats({.metrics = metrics, .console = db, .host_id = 7, .obs = obs}, stand_ins, ticks,
                                 table.Start("getPgBouncerCommonStats"));
    (void)db.Close();
    while (auto s = metrics.TryReceive()) samples.push_back(std::move(*s));
    // The first sample is kept apart for tests with one tick; it stays empty if the poller sent
    // none.
    if (!samples.empty()) sample = samples.front();
    status = table.Status("getPgBouncerCommonStats");
  }
  fl::ObsChan obs{fl::kObservationCapacity};
  std::vector<core::telemetry::Sample> samples;
  std::optional<core::telemetry::Sample> sample;
  std::string status;
};

// Guards the start check that ended a poller for good when the console
// could not be asked at that moment (a PgBouncer restarting while the agent
// started): the poller stayed off after the PgBouncer was back. Here the
// first asking of each command is refused and the later ones answer.
TEST(FakeConsole, StartCheckThatCouldNotAskIsMadeAgain) {
  Answer pools{pgb::PoolsLayout12(),
               {texts({"a", "u", "5", "1", "2", "0", "0", "0", "0", "0", "0", "session"})}};
  {
    testlib::LogCapture log(4);
    // SHOW POOLS is missing from the first script, so the start check gets an error and the second
    // asking succeeds. All three ticks must still yield a sample, with the failure logged once and
    // the status back at OK.
    PoolRun run({{"SHOW CONFIG", kConfig100}}, 3, false, {{"SHOW POOLS", pools}});
    ASSERT_EQ(run.samples.size(), 3u) << run.status;
    EXPECT_EQ(run.samples[0].Get(kPools + "cl.count").Value, 6);
    EXPECT_EQ(run.status, "OK");
    EXPECT_EQ(log.Grep("\"SHOW POOLS\" query failed:").size(), 1u) << log.Text();
  }
  Answer stats{pgb::StatsLayout15(), {texts({"a", "1", "10", "100", "200", "0", "5000", "0", "0", "0",
                                             "0", "0", "0", "0", "0"})}};
  // The same course for the stats poller. In the 15-column layout the request figure is the third
  // column, 10, not the transaction count of 1 before it.
  StatsRun run(console({}, {{"SHOW STATS", stats}}), [] { return false; }, 2);
  ASSERT_EQ(run.samples.size(), 2u) << run.status;
  EXPECT_EQ(run.samples[0].Get(kStats + "total_requests.tput").Value, 10);
  EXPECT_EQ(run.status, "OK");

  // A layout without a needed column still switches the poller off at once.
  Answer short_pools{{"database", "user", "cl_active"}, {}};
  // The first asking is refused here as well, then the answer has three columns. Being unable to
  // ask leads to another try, but an answer that lacks needed columns is final, so no tick gives a
  // sample.
  PoolRun off({{"SHOW CONFIG", kConfig100}}, 3, false, {{"SHOW POOLS", short_pools}});
  EXPECT_TRUE(off.samples.empty());
  EXPECT_EQ(off.status, "Error");
}

// Whether the totals stand in for statement metrics is asked on every tick:
// a statements loop that ends after the start leaves its names to them, one
// that runs takes them back.
TEST(FakeConsole, QueryStandInsFollowTheStatementsLoop) {
  Answer stats{pgb::StatsLayout9(), {texts({"a", "10", "100", "200", "5000", "0", "0", "0", "0"})}};
  // One entry per tick, true while the statements loop runs. The names under host.totals.queries
  // may therefore appear on ticks 2 and 3 only, and must vanish again on tick 4.
  const std::vector<bool> running = {true, true, false, false, true};
  size_t asked = 0;
  // The counter is captured by reference, so it moves on with each call, and tick i matches entry
  // i as long as the poller asks once per tick. The remainder keeps the index in range.
  StatsRun run(console({{"SHOW STATS", stats}}), [&] { return !running[asked++ % running.size()]; },
               static_cast<int>(running.size()));
  ASSERT_EQ(run.samples.size(), running.size());
  for (size_t i = 0; i < running.size(); ++i) {
    EXPECT_EQ(run.samples[i].Has("host.totals.queries.tput"), !running[i]) << "tick " << i;
    EXPECT_EQ(run.samples[i].Has("host.totals.queries.time_us"), !running[i]) << "tick " << i;
  }
}

TEST(FakeConsole, NineColumnStats) {
  // Sums over the two databases: 10 + 5 requests, 100 + 1 bytes received, 200 + 2 sent and 5000 +
  // 3 us of query time.
  Answer stats{pgb::StatsLayout9(),
               {texts({"a", "10", "100", "200", "5000", "0", "0", "0", "0"}),
                texts({"b", "5", "1", "2", "3", "0", "0", "0", "0"})}};
  StatsRun run(console({{"SHOW STATS", stats}}), true);
  const auto& s = run.sample;
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->Get(kStats + "total_requests.tput").Value, 15);
  EXPECT_EQ(s->Get(kStats + "total_received.bytes").Value, 101);
  EXPECT_EQ(s->Get(kStats + "total_sent.bytes").Value, 202);
  EXPECT_EQ(s->Get(kStats + "total_query_time.time_us").Value, 5003);
  EXPECT_EQ(s->Get(kStats + "rows.count").Value, 2);
  EXPECT_EQ(s->Get("host.totals.queries.tput").Value, 15);
  auto o = run.obs.TryReceive();
  ASSERT_TRUE(o.has_value());
  // The observation carries the summed requests, the same figure as total_requests.tput.
  EXPECT_EQ(o->value, 15);
  EXPECT_EQ(run.status, "OK");
}

// Guards the column plan made once at start: a PgBouncer restarted as
// another release while the agent polls answers with other columns, and the
// old plan failed every row (other width) or read the wrong columns (same
// width) until the agent itself was restarted.
TEST(FakeConsole, LayoutChangedByARestart) {
  std::vector<std::string> pools16 = {"database", "user", "cl_active", "cl_waiting",
                                      "cl_active_cancel_req", "cl_waiting_cancel_req", "sv_active",
                                      "sv_active_cancel", "sv_being_canceled", "sv_idle", "sv_used",
                                      "sv_tested", "sv_login", "maxwait", "maxwait_us", "pool_mode"};
  // The same width as the start's layout, the counts in other places.
  std::vector<std::string> pools12_moved = {"database", "user", "sv_active", "sv_idle",
                                            "cl_active", "cl_waiting", "sv_used", "sv_tested",
                                            "sv_login", "maxwait", "maxwait_us", "pool_mode"};
  struct Case {
    const char* name;
    Answer later;
  } cases[] = {
      {"more columns", {pools16, {texts({"a", "u", "5", "1", "9", "9", "2", "9", "9", "1", "0", "0",
                                         "0", "0", "7", "session"})}}},
      {"columns moved", {pools12_moved, {texts({"a", "u", "2", "1", "5", "1", "0", "0", "0", "0",
                                                "7", "session"})}}},
  };
  for (auto& c : cases) {
    // Answers the start check with the old layout and no rows. Both ticks then meet the new one,
    // so the poller has to plan its columns again from the names it receives.
    Answer start{pgb::PoolsLayout12(), {}};
    PoolRun run({{"SHOW POOLS", start}, {"SHOW CONFIG", kConfig100}}, 2, false,
                {{"SHOW POOLS", c.later}});
    ASSERT_EQ(run.samples.size(), 2u) << c.name;
    for (const auto& s : run.samples) {
      EXPECT_EQ(s.Get(kPools + "cl_active.count").Value, 5) << c.name;
      EXPECT_EQ(s.Get(kPools + "cl.count").Value, 6) << c.name;
      EXPECT_EQ(s.Get(kPools + "sv_active.count").Value, 2) << c.name;
      EXPECT_EQ(s.Get(kPools + "sv_idle.count").Value, 1) << c.name;
      EXPECT_EQ(s.Get(kPools + "maxwait.time_us").Value, 7) << c.name;
    }
    EXPECT_EQ(run.status, "OK") << c.name;
  }

  // SHOW STATS of a later release: a count inserted before the others.
  std::vector<std::string> stats17 = pgb::StatsLayout15();
  // Moves each count one place to the right. The third column, where the request count used to be,
  // now holds 3, while the right value 10 is found in the fourth by name.
  stats17.insert(stats17.begin() + 1, "total_server_assignment_count");
  stats17.push_back("avg_server_assignment_count");
  StatsRun run(console({{"SHOW STATS", {pgb::StatsLayout15(), {}}}},
                       {{"SHOW STATS", {stats17, {texts({"a", "99", "3", "10", "100", "200", "0",
                                                         "5000", "0", "0", "0", "0", "0", "0", "0",
                                                         "0", "0"})}}}}),
               false);
  const auto& s = run.sample;
  ASSERT_TRUE(s.has_value()) << run.status;
  EXPECT_EQ(s->Get(kStats + "total_requests.tput").Value, 10);
  EXPECT_EQ(s->Get(kStats + "total_received.bytes").Value, 100);
  EXPECT_EQ(s->Get(kStats + "total_sent.bytes").Value, 200);
  EXPECT_EQ(s->Get(kStats + "total_query_time.time_us").Value, 5000);
  EXPECT_EQ(run.status, "OK");
}

// ---- The fixture's PgBouncer 1.18 console ----

sqlgate::DB fixtureConsole() {
  // The database name pgbouncer selects the admin console of a PgBouncer instead of a pooled
  // database.
  return open("host=127.0.0.1 port=" + testlib::FixtureEnv("RR_PGB_PORT") +
              " dbname=pgbouncer user=" + testlib::FixtureEnv("RR_PGB_ADMIN_USER") +
              " password=" + testlib::FixtureEnv("RR_PGB_ADMIN_PASS") + " sslmode=disable");
}

// Adds up one column independently of the poller, as a figure to compare with. A failed query
// returns -1, which no sum of counts can equal.
double sumColumn(sqlgate::DB& db, const char* command, const char* column) {
  auto rows = db.Query(command);
  EXPECT_TRUE(rows.ok());
  if (!rows) return -1;
  auto cols = rows->Columns();
  // Cells are read as nullable text because the width depends on the release. The destinations
  // point into this vector, so it must not be resized once they are made.
  std::vector<sql::NullString> v(cols->size());
  std::vector<sql::Dest> d;
  for (auto& x : v) d.emplace_back(&x);
  // Stays -1 when the column is absent; the rows are then still read, but the sum is 0.
  int at = -1;
  for (size_t i = 0; i < cols->size(); ++i) {
    if ((*cols)[i] == column) at = static_cast<int>(i);
  }
  double sum = 0;
  while (rows->Next()) {
    EXPECT_TRUE(rows->ScanInto(d).ok());
    if (at >= 0 && v[static_cast<size_t>(at)].Valid) sum += std::stod(v[static_cast<size_t>(at)].String);
  }
  return sum;
}

TEST(FixturePgBouncer, PoolsAndStatsOfVersion118) {
  RR_NEED_FIXTURE("RR_PGB_PORT");
  auto db = fixtureConsole();
  pgb::Settings settings;
  ASSERT_TRUE(settings.Load(db).ok());
  ASSERT_TRUE(settings.Map().contains("max_client_conn"));
  uint64_t limit = std::stoull(settings.Map().at("max_client_conn"));
  EXPECT_EQ(settings.ClientLimit(), limit);

  core::Chan<core::WallTime> ticks(1);
  ticks.Send(core::WallTime(std::chrono::seconds(1'700'000'000)));
  ticks.Close();
  agents::checkin::Table table;
  core::Chan<core::telemetry::Sample> metrics(10);
  // Starts out unfilled, unlike the settings loaded above, so cl_max.count can match the limit
  // only if the poller loads the configuration itself.
  pgb::Settings fresh;
  pgb::GetPgBouncerPoolStats({.metrics = metrics, .console = db, .host_id = 7}, ticks,
                             table.Start("getPgBouncerPoolStats"), fresh);
  auto pools = metrics.TryReceive();
  ASSERT_TRUE(pools.has_value()) << table.Status("getPgBouncerPoolStats");
  EXPECT_EQ(pools->Get(kPools + "cl_max.count").Value, static_cast<double>(limit));
  EXPECT_GE(pools->Get(kPools + "cl_active.count").Value, 1) << "this console session";
  EXPECT_EQ(table.Status("getPgBouncerPoolStats"), "OK");

  // The stats figures move only every stats_period: a second look at a
  // boundary is taken again.
  bool equal = false;
  for (int attempt = 0; attempt < 3 && !equal; ++attempt) {
    // A closed channel cannot take another tick, so each attempt makes its own.
    core::Chan<core::WallTime> t2(1);
    t2.Send(core::WallTime(std::chrono::seconds(1'700'000'001)));
    t2.Close();
    pgb::GetPgBouncerCommonStats({.metrics = metrics, .console = db, .host_id = 7}, [] { return true; }, t2,
                                 table.Start("getPgBouncerCommonStats"));
    auto stats = metrics.TryReceive();
    ASSERT_TRUE(stats.has_value()) << table.Status("getPgBouncerCommonStats");
    // Asked separately after the poller's own query, so the figures may have moved in between.
    // Equality is therefore needed in one of three attempts only, whereas the checks below compare
    // values of a single sample and must hold each time.
    double want = sumColumn(db, "SHOW STATS", "total_query_count");
    equal = stats->Get(kStats + "total_requests.tput").Value == want;
    EXPECT_EQ(stats->Get("host.totals.queries.tput").Value,
              stats->Get(kStats + "total_requests.tput").Value);
    EXPECT_TRUE(stats->Has("host.totals.queries.time_us"));
  }
  EXPECT_TRUE(equal);
  (void)db.Close();
}

}  // namespace

namespace {

// PgBouncer-only mode on the real 1.18 console: both pollers on one
// ticker give the fault loop a throughput and a concurrency observation for
// every second (the fixed layouts switched the pool poller off, leaving the
// loop without pairs) until the ticker stops.
TEST(FixturePgBouncer, TasksFeedTheFaultLoopInPairs) {
  RR_NEED_FIXTURE("RR_PGB_PORT");
  auto db = fixtureConsole();
  // Without a buffer, Send returns only when the ticker has taken the time.
  core::Chan<core::WallTime> source(0);
  auto ticker = core::polytick::NewManual(source);
  agents::checkin::Table table;
  core::Chan<core::telemetry::Sample> metrics(400);
  // One channel per poller, because each producer closes its own when it is done.
  fl::ObsChan tput(fl::kObservationCapacity), conc(fl::kObservationCapacity);
  pgb::Settings settings;
  // Subscribed, with their queues asked for, before the first tick.
  auto pool_sub = ticker.Subscribe("getPgBouncerPoolStats");
  auto stats_sub = ticker.Subscribe("getPgBouncerCommonStats");
  auto pool_ticks = pool_sub.C();
  auto stats_ticks = stats_sub.C();
  auto pools = core::StartTask("pools", [&] {
    pgb::GetPgBouncerPoolStats({.metrics = metrics, .console = db, .host_id = 7, .obs = conc},
                               pool_ticks, table.Start("getPgBouncerPoolStats"), settings);
    // Closing after the poller has returned is what lets the last Receive in this test come back
    // empty instead of waiting.
    conc.Close();
  });
  auto stats = core::StartTask("stats", [&] {
    pgb::GetPgBouncerCommonStats({.metrics = metrics, .console = db, .host_id = 7, .obs = tput},
                                 [] { return false; }, stats_ticks, table.Start("getPgBouncerCommonStats"));
    tput.Close();
  });
  core::WallTime t0(std::chrono::seconds(1'700'000'100));
  for (int i = 0; i < 3; ++i) {
    // The next second is sent only after two samples have come back, so neither poller falls
    // behind and the observations line up by second.
    source.Send(t0 + std::chrono::seconds(i));
    // One sample from each poller: the tick was handled by both.
    for (int k = 0; k < 2; ++k) ASSERT_TRUE(metrics.Receive().has_value());
  }
  // Ends the subscriptions, whose closed queues make both pollers return. Joining before this
  // would wait forever.
  ticker.Stop();
  pools.Join();
  stats.Join();
  // The observations were buffered while the pollers ran, so they can be read after the join. Each
  // pair must carry the same second, starting at the first tick's.
  for (int i = 0; i < 3; ++i) {
    auto a = tput.Receive();
    auto b = conc.Receive();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->timestamp.Seconds(), 1'700'000'100u + i);
    EXPECT_EQ(b->timestamp.Seconds(), a->timestamp.Seconds());
  }
  EXPECT_FALSE(tput.Receive().has_value()) << "closed by its producer";
  EXPECT_FALSE(conc.Receive().has_value());
  EXPECT_EQ(table.Status("getPgBouncerPoolStats"), "OK");
  (void)db.Close();
}

}  // namespace
