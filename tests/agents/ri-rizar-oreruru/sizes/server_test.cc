// server_test.cc: the size and index pollers against a server of the test's
// own (it creates tables, vacuums them and replaces helper functions).
#include <fstream>

#include <gtest/gtest.h>

#include "agents/ri-rizar-oreruru/helper-funcs/installer.h"
#include "agents/ri-rizar-oreruru/sizes/sizes.h"
#include "agents/ri-rizar-oreruru/testpg/scratch.h"
#include "pq/error.h"
#include "core/task.h"
#include "testlib/logcapture/log_capture.h"

namespace agents::ri_rizar_oreruru::sizes {
namespace {

using core::telemetry::Sample;
using namespace std::chrono_literals;

core::WallTime tickAt(int i) { return core::WallTime(std::chrono::seconds(1'700'000'000 + i)); }

std::map<std::string, double> drain(core::Chan<Sample>& ch) {
  std::map<std::string, double> out;
  while (auto s = ch.TryReceive()) {
    for (const auto& [k, v] : *s->Points) out[k] = v.Value;
  }
  return out;
}

// Two letters per number: object names without digits keep their own metric
// name while digest-metrics turns digit runs into "?".
std::string letters(int i) { return std::string(1, 'a' + i / 26) + std::string(1, 'a' + i % 26); }

// An application's uncommitted DDL that holds a table or an index, and the
// metric of the relation it holds (the table "held" and its index "held_i").
struct HeldCase {
  const char* name;
  const char* ddl;
  bool index;
  const char* metric;
};
constexpr HeldCase kHeldCases[] = {
    {"table", "LOCK TABLE held IN ACCESS EXCLUSIVE MODE", false, "host.tables.held.total_length"},
    {"index", "DROP INDEX held_i", true, "host.indexes.held_i.total_length"},
};

// The size poller, or the index poller, prepared on one connection.
class EitherPoller {
 public:
  EitherPoller(DBSource& src, bool index, core::Chan<Sample> metrics, core::Chan<api_client::Event> events,
               const Options& o, checkin::StatePtr state = nullptr) {
    if (index) {
      ip_ = std::make_unique<IndexPoller>(src, Queues{metrics, events, std::nullopt}, state, o);
      ip_->Prepare();
    } else {
      sp_ = std::make_unique<SizePoller>(src, Queues{metrics, events, std::nullopt}, state, o);
      sp_->Prepare();
    }
  }
  bool Tick(int i) { return ip_ ? ip_->Tick(tickAt(i)) : sp_->Tick(tickAt(i)); }
  int64_t Errors() const { return ip_ ? ip_->Errors() : sp_->Errors(); }
  // The statement the poller reads its relations with.
  const std::string& Query() const { return ip_ ? ip_->IndexesQuery() : sp_->TablesQuery(); }

 private:
  std::unique_ptr<SizePoller> sp_;
  std::unique_ptr<IndexPoller> ip_;
};

class SizesServer : public testpg::ScratchSuite {
 protected:
  // Every statement in the server log, to count the pollers' queries.
  static void SetUpTestSuite() { StartSuiteCluster({"log_statement = 'all'"}); }
  static int countInLog(const std::string& text) {
    std::ifstream f(pg_->LogFile());
    std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    int n = 0;
    for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
    return n;
  }
};

TEST_F(SizesServer, SixtyTablesFoldToFiftyAndOther) {
  NewDatabase("sz", /*extension=*/false);
  std::string ddl = "CREATE SCHEMA sales;";
  // Table k holds k pages of 1000-byte rows (8 a page): distinct sizes.
  for (int k = 1; k <= 60; ++k) {
    ddl += "CREATE TABLE tab_" + letters(k) + " AS SELECT repeat('x', 1000) AS v FROM generate_series(1, " +
           std::to_string(k * 8) + ");";
  }
  // Two tables of one name in two schemas, large enough to be among the 50.
  ddl += "CREATE TABLE public.t_one AS SELECT repeat('y', 1000) AS v FROM generate_series(1, 800);"
         "CREATE TABLE sales.t_one AS SELECT repeat('y', 1000) AS v FROM generate_series(1, 800);";
  pg_->MustPsql(ddl, "sz");
  Options o;
  o.host_id = 9;
  o.top_table_limit = 50;
  core::Chan<Sample> metrics(100);
  DBSource src(pg_->Open("sz"));
  testlib::LogCapture log;
  SizePoller p(src, {metrics, std::nullopt, std::nullopt}, nullptr, o);
  p.Prepare();
  EXPECT_EQ(p.TablesQuery(), kTablesSQL);  // no helper functions here
  EXPECT_EQ(log.Grep("unable to find func get_tablesizes(): ").size(), 1u);
  ASSERT_TRUE(p.Tick(tickAt(0)));
  auto pts = drain(metrics);
  int totals = 0;
  for (const auto& [k, v] : pts) totals += k.starts_with("host.tables.") && k.ends_with(".total_length");
  EXPECT_EQ(totals, 51);
  EXPECT_TRUE(pts.contains("host.tables.other.total_length"));
  EXPECT_TRUE(pts.contains("host.tables.tab_ch.total_length"));  // the largest, 60 pages
  EXPECT_FALSE(pts.contains("host.tables.tab_ab.total_length"));  // the smallest: in other
  auto one = pg_->Psql("select sum(pg_table_size(relid)) from pg_statio_user_tables where relname = 't_one'", "sz");
  ASSERT_TRUE(one && !one->empty());
  EXPECT_EQ(pts["host.tables.t_one.data_length"], std::stod(one->front()));
  EXPECT_TRUE(pts.contains("host.schemas.sales.total_length")) << ::testing::PrintToString(log.Lines());
  EXPECT_FALSE(pts.contains("host.schemas.public.total_length"));
  EXPECT_GT(pts["host.dbs.sz.total_length"], 0);
  EXPECT_TRUE(pts.contains("host.dbs.postgres.total_length"));
}

TEST_F(SizesServer, CountersFollowVacuumAnalyze) {
  NewDatabase("cnt", /*extension=*/false);
  pg_->MustPsql("CREATE TABLE orders(i int); INSERT INTO orders SELECT generate_series(1, 100)", "cnt");
  Options o;
  core::Chan<Sample> metrics(100);
  DBSource src(pg_->Open("cnt"));
  SizePoller p(src, {metrics, std::nullopt, std::nullopt}, nullptr, o);
  p.Prepare();
  ASSERT_TRUE(p.CountersRead());
  ASSERT_TRUE(p.Tick(tickAt(0)));
  auto before = drain(metrics);
  EXPECT_EQ(before["host.tables.orders.vacuum.count"], 0);
  pg_->MustPsql("VACUUM ANALYZE orders", "cnt");
  // The statistics collector publishes the counters at most every 500 ms or
  // at the end of the vacuuming session: ask until it has.
  for (int i = 0; i < 50; ++i) {
    auto n = pg_->Psql("select vacuum_count from pg_stat_user_tables where relname = 'orders'", "cnt");
    if (n && !n->empty() && n->front() == "1") break;
    usleep(100'000);
  }
  for (int i = 1; i <= 10; ++i) ASSERT_TRUE(p.Tick(tickAt(i)));
  auto after = drain(metrics);
  EXPECT_EQ(after["host.tables.orders.vacuum.count"], 1);
  EXPECT_EQ(after["host.tables.orders.analyze.count"], 1);
}

// An application's transaction holds a table or an index exclusively (DDL
// not yet committed): a read that waited for it would keep the relations it
// had already sized locked behind that DDL and count as a slow read that
// switches the poller off for good. It gives way with lock_not_available
// instead; the cycle fails without counting toward errors-size-abort, and the
// first cycle after the commit reads the relation again.
TEST_F(SizesServer, ReadsGiveWayToAnApplicationsLock) {
  NewDatabase("lk", /*extension=*/false);
  pg_->MustPsql("CREATE TABLE held(i int); CREATE INDEX held_i ON held(i); INSERT INTO held SELECT 1", "lk");
  for (const auto& c : kHeldCases) {
    SCOPED_TRACE(c.name);
    Options o;
    o.get_table_interval = 1s;
    core::Chan<Sample> metrics(1000);
    core::Chan<api_client::Event> events(10);
    // A read that waited would end at this statement timeout, far past
    // time-size-abort.
    DBSource src(pg_->Open("lk", "postgres", "statement_timeout=5000"));
    EitherPoller poller(src, c.index, metrics, events, o);
    auto app = pg_->Open("lk");
    auto tx = app.Begin();
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE(tx->Exec(c.ddl).ok());

    auto err = src.Read(c.index ? kIndexesSQL : kTablesSQL, c.index ? 2 : 4, [](const Row&) {});
    ASSERT_TRUE(err.has_value());
    const auto* pe = err->error.As<pq::Error>();
    ASSERT_NE(pe, nullptr) << err->error.text();
    EXPECT_EQ(pe->Code.str(), "55P03") << err->error.text();  // lock_not_available
    // However long the DDL lasts, its cycles are not the failing ones in a
    // row that switch the poller off.
    const int held = static_cast<int>(o.errors_size_abort) + 1;
    for (int i = 0; i < held; ++i) ASSERT_TRUE(poller.Tick(i)) << "tick " << i;
    EXPECT_EQ(poller.Errors(), 0);
    EXPECT_FALSE(drain(metrics).contains(c.metric));
    EXPECT_FALSE(events.TryReceive().has_value());

    ASSERT_TRUE(tx->Rollback().ok());
    EXPECT_TRUE(poller.Tick(held));
    EXPECT_EQ(poller.Errors(), 0);
    EXPECT_GT(drain(metrics)[c.metric], 0);
  }
}

// The start's helper-function probes size relations as the reads do (the
// index one on the agent's main connection): held by an application's
// uncommitted DDL when the agent starts, a probe that waited kept what it had
// already sized locked behind that DDL for the whole statement timeout, and
// the main connection with it. It gives way as the reads do, leaves no
// transaction open on the connection, and the direct SQL is taken, which
// reads once the DDL is gone.
TEST_F(SizesServer, HelperProbesGiveWayToAnApplicationsLock) {
  NewDatabase("pl", /*extension=*/false);
  pg_->MustPsql("CREATE TABLE held(i int); CREATE INDEX held_i ON held(i); INSERT INTO held SELECT 1;"
                "CREATE ROLE prober LOGIN",
                "pl");
  auto admin = pg_->Open("pl");
  ASSERT_TRUE(helper_funcs::SetupFunctions(admin, /*install_off_host=*/false).ok());
  ASSERT_TRUE(helper_funcs::GrantHelperAccess(admin, "prober").ok());
  for (const auto& c : kHeldCases) {
    SCOPED_TRACE(c.name);
    Options o;
    o.get_table_interval = 1s;
    core::Chan<Sample> metrics(1000);
    core::Chan<api_client::Event> events(10);
    // A probe that waited would end at this statement timeout.
    DBSource src(pg_->Open("pl", "prober", "statement_timeout=5000"));
    auto app = pg_->Open("pl");
    auto tx = app.Begin();
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE(tx->Exec(c.ddl).ok());

    auto probed = src.Probe(c.index ? kIndexesHelper : kTablesHelper, c.index ? 2 : 4);
    ASSERT_FALSE(probed.ok());
    EXPECT_EQ(probed.error().code(), "55P03") << probed.error().text();  // lock_not_available
    // Nothing left open or aborted on the connection.
    EXPECT_TRUE(src.ServerVersion().ok());

    EitherPoller poller(src, c.index, metrics, events, o);
    EXPECT_EQ(poller.Query(), c.index ? kIndexesSQL : kTablesSQL);
    ASSERT_TRUE(tx->Rollback().ok());
    EXPECT_TRUE(poller.Tick(0));
    EXPECT_GT(drain(metrics)[c.metric], 0);
  }
}

TEST_F(SizesServer, PlainRoleUsesHelperFunctionsAndAFailingOneAborts) {
  NewDatabase("hf", /*extension=*/false);
  pg_->MustPsql("CREATE TABLE items(i int PRIMARY KEY); INSERT INTO items SELECT generate_series(1, 1000);"
                "CREATE ROLE watcher LOGIN",
                "hf");
  auto admin = pg_->Open("hf");
  ASSERT_TRUE(helper_funcs::SetupFunctions(admin, /*install_off_host=*/false).ok());
  ASSERT_TRUE(helper_funcs::GrantHelperAccess(admin, "watcher").ok());
  Options o;
  o.get_table_interval = 1s;
  core::Chan<Sample> metrics(1000);
  core::Chan<api_client::Event> events(10);
  DBSource src(pg_->Open("hf", "watcher"));
  SizePoller p(src, {metrics, events, std::nullopt}, nullptr, o);
  p.Prepare();
  EXPECT_EQ(p.TablesQuery(), kTablesHelper);
  EXPECT_EQ(p.SchemasQuery(), kSchemasHelper);
  EXPECT_EQ(p.DatabasesQuery(), kDatabasesHelper);
  ASSERT_TRUE(p.Tick(tickAt(0)));
  auto pts = drain(metrics);
  EXPECT_GT(pts["host.tables.items.total_length"], 0);
  EXPECT_GT(pts["host.dbs.hf.total_length"], 0);
  EXPECT_GE(countInLog("/*qvopts=sampleexplain*/ select * from quorvantide.get_tablesizes()\n"), 1);

  DBSource isrc(pg_->Open("hf", "watcher"));
  IndexPoller ip(isrc, {metrics, events, std::nullopt}, nullptr, o);
  ip.Prepare();
  EXPECT_EQ(ip.IndexesQuery(), kIndexesHelper);
  ASSERT_TRUE(ip.Tick(tickAt(0)));
  EXPECT_GT(drain(metrics)["host.indexes.items_pkey.total_length"], 0);

  // Replaced after start by one that raises: five failing cycles, then the
  // abort on the next tick and no further query.
  pg_->MustPsql(
      "CREATE OR REPLACE FUNCTION quorvantide.get_dbsizes() RETURNS TABLE(c1 name, c2 bigint) AS "
      "$$ BEGIN RAISE EXCEPTION 'broken'; END $$ LANGUAGE plpgsql SECURITY DEFINER",
      "hf");
  testlib::LogCapture log;
  for (int i = 1; i <= 5; ++i) ASSERT_TRUE(p.Tick(tickAt(i)));
  EXPECT_EQ(log.Grep("getSizeMetrics database query failed:").size() +
                log.Grep("getSizeMetrics database fetch failed:").size(),
            5u);
  EXPECT_FALSE(p.Tick(tickAt(6)));
  auto ev = events.TryReceive();
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(ev->Message, "Too many errors. Disabling database size metrics");
}

// The role loses EXECUTE on the helper functions while the pollers run: five
// failing cycles switch each poller off for good, and its check-in must end
// as a failure ("Exited"), not as a clean stop, also in the optional mode
// whose cycles report "OK" while they fail.
TEST_F(SizesServer, SwitchedOffByFailuresEndsItsCheckinAsAFailure) {
  NewDatabase("lost", /*extension=*/false);
  pg_->MustPsql("CREATE TABLE items(i int PRIMARY KEY); CREATE ROLE loser LOGIN", "lost");
  auto admin = pg_->Open("lost");
  ASSERT_TRUE(helper_funcs::SetupFunctions(admin, /*install_off_host=*/false).ok());
  ASSERT_TRUE(helper_funcs::GrantHelperAccess(admin, "loser").ok());
  struct Case {
    bool index, option_true;
  } cases[] = {{false, false}, {false, true}, {true, false}, {true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.index ? "index" : "size") + (c.option_true ? " true" : " auto"));
    pg_->MustPsql("GRANT EXECUTE ON ALL FUNCTIONS IN SCHEMA quorvantide TO loser", "lost");
    checkin::Table checkins;
    const char* name = c.index ? kIndexCheckin : kSizeCheckin;
    auto st = checkins.StartWithTimeout(name, 0s);
    Options o;
    o.get_table_interval = 1s;
    o.table_sizes_true = o.index_sizes_true = c.option_true;
    core::Chan<Sample> metrics(1000);
    core::Chan<api_client::Event> events(10);
    DBSource src(pg_->Open("lost", "loser"));
    EitherPoller poller(src, c.index, metrics, events, o, st);
    ASSERT_TRUE(poller.Tick(0));
    EXPECT_EQ(checkins.Status(name), "OK");
    pg_->MustPsql("REVOKE EXECUTE ON ALL FUNCTIONS IN SCHEMA quorvantide FROM loser", "lost");
    int i = 1;
    while (i < 20 && poller.Tick(i)) ++i;
    EXPECT_EQ(i, 6);  // five failing cycles, the sixth tick switches off
    ASSERT_TRUE(events.TryReceive().has_value());
    st->Exit();
    EXPECT_EQ(checkins.Status(name), "Exited");
  }
}

TEST_F(SizesServer, IndexTaskOnTheMainHandleFollowsTheTicker) {
  NewDatabase("ix", /*extension=*/false);
  pg_->MustPsql("CREATE TABLE a(i int PRIMARY KEY)", "ix");
  core::FakeClock clock;
  checkin::Table checkins(clock);
  core::Chan<core::WallTime> manual(0);
  auto ticker = core::polytick::NewManual(manual);
  core::Chan<Sample> metrics(100);
  Options o;
  o.checkins = &checkins;
  o.get_table_interval = 3s;
  core::Chan<bool> done(1);
  // The task keeps its own handle on `done`: the test's goes away as soon as
  // the value arrives, while Send may still be waking the receiver.
  core::StartTask("index", [&, done]() mutable {
    IndexSizesTask(pg_->Open("ix"), ticker, {metrics, std::nullopt, std::nullopt}, o);
    done.Send(true);
  });
  // Ticks before the task has subscribed reach nobody: tick until the first
  // sample, then three more, each once the previous one was handled.
  int t = 0;
  std::vector<Sample> got;
  while (got.empty() && t < 500) {
    manual.Send(tickAt(t++));
    Sample s;
    if (metrics.ReceiveFor(10ms, &s) == core::RecvStatus::kOk) got.push_back(s);
  }
  for (int i = 0; i < 3; ++i) {
    manual.Send(tickAt(t++));
    Sample s;
    ASSERT_EQ(metrics.ReceiveFor(5s, &s), core::RecvStatus::kOk);
    got.push_back(s);
  }
  manual.Close();
  ASSERT_TRUE(done.Receive().has_value());
  ASSERT_EQ(got.size(), 4u);
  for (const auto& s : got) EXPECT_TRUE(s.Has("host.indexes.a_pkey.total_length"));
  EXPECT_EQ(checkins.Status(kIndexCheckin), "ExitedOK");
}

// Guards: the table query reaches the server once per interval; the ticks in
// between repeat the values without a statement.
TEST_F(SizesServer, TableQueryOncePerIntervalInTheServerLog) {
  NewDatabase("every", /*extension=*/false);
  pg_->MustPsql("CREATE TABLE every_t AS SELECT 1 AS v", "every");
  Options o;
  o.get_table_interval = 10s;
  core::Chan<Sample> metrics(1000);
  DBSource src(pg_->Open("every"));
  SizePoller p(src, {metrics, std::nullopt, std::nullopt}, nullptr, o);
  p.Prepare();
  const int before = countInLog(kTablesSQL);
  std::vector<double> values;
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(p.Tick(tickAt(i)));
    values.push_back(drain(metrics)["host.tables.every_t.total_length"]);
  }
  EXPECT_EQ(countInLog(kTablesSQL) - before, 2);  // ticks 0 and 10
  for (double v : values) EXPECT_EQ(v, values[0]);
  EXPECT_GT(values[0], 0);
}

// A database the role may not open stops the database list part-way (the
// server sends the rows before it, then the error): the ticks up to the next
// cycle send no database at all rather than the first few as if they were
// all.
TEST_F(SizesServer, DatabaseListCutByAnErrorIsNotSent) {
  NewDatabase("cut", /*extension=*/false);
  // Each on its own: CREATE DATABASE runs outside a transaction block only.
  for (const char* sql : {"CREATE ROLE cut_watcher LOGIN", "CREATE DATABASE cut_locked",
                          "REVOKE CONNECT ON DATABASE cut_locked FROM PUBLIC",
                          "CREATE DATABASE cut_after"}) {
    pg_->MustPsql(sql, "cut");
  }
  Options o;
  o.get_table_interval = 10s;
  core::Chan<Sample> metrics(1000);
  DBSource src(pg_->Open("cut", "cut_watcher"));
  testlib::LogCapture log;
  SizePoller p(src, {metrics, std::nullopt, std::nullopt}, nullptr, o);
  p.Prepare();
  EXPECT_EQ(p.DatabasesQuery(), kDatabasesSQL);
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(p.Tick(tickAt(i)));
    for (const auto& [name, v] : drain(metrics)) {
      EXPECT_FALSE(name.starts_with("host.dbs.")) << name << " tick " << i;
    }
  }
  EXPECT_EQ(log.Grep("getSizeMetrics database fetch failed:").size(), 1u)
      << ::testing::PrintToString(log.Lines());
  // The suite's server is shared: no other test meets the locked database.
  pg_->MustPsql("DROP DATABASE cut_locked", "cut");
}

// With time-size-abort 1ns any real query is too slow: one event each, then
// no further statement.
TEST_F(SizesServer, NanosecondAbortStopsBothPollers) {
  NewDatabase("slow", /*extension=*/false);
  pg_->MustPsql("CREATE TABLE slow_t(i int PRIMARY KEY)", "slow");
  struct Sink : api_client::EventSink {
    api_client::Reply Create(api_client::Event& e) override {
      std::lock_guard lk(mu);
      events.push_back(e);
      return {};
    }
    std::mutex mu;
    std::vector<api_client::Event> events;
  };
  auto sink = std::make_shared<Sink>();
  Options o;
  o.time_size_abort = std::chrono::nanoseconds(1);
  o.timer_events = sink;
  core::Chan<Sample> metrics(1000);
  DBSource src(pg_->Open("slow"));
  SizePoller p(src, {metrics, std::nullopt, std::nullopt}, nullptr, o);
  p.Prepare();
  EXPECT_FALSE(p.Tick(tickAt(0)));
  DBSource isrc(pg_->Open("slow"));
  IndexPoller ip(isrc, {metrics, std::nullopt, std::nullopt}, nullptr, o);
  ip.Prepare();
  EXPECT_FALSE(ip.Tick(tickAt(0)));
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard lk(sink->mu);
      if (sink->events.size() == 2) break;
    }
    usleep(10'000);
  }
  std::lock_guard lk(sink->mu);
  ASSERT_EQ(sink->events.size(), 2u);
  EXPECT_EQ(sink->events[0].Type, "Size Metrics Aborted");
  EXPECT_TRUE(sink->events[0].Message.starts_with("Poll time exceeded, lasting "));
  EXPECT_TRUE(sink->events[0].Message.ends_with("Disabling table size metrics"));
  EXPECT_EQ(sink->events[1].Type, "Index Metrics Aborted");
  EXPECT_TRUE(sink->events[1].Message.ends_with("Disabling index metrics"));
  EXPECT_EQ(drain(metrics).size(), 0u);
}

}  // namespace
}  // namespace agents::ri_rizar_oreruru::sizes
