// local_server_test.cc: local slow-log mode in-process: the launch finds the
// newest file through the server, reads it to its end (a 70,000-character
// statement skipped), feeds the metrics on log time, and only then asks the
// agent to stop.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "agents/ri-rizar-oreruru/slowlog/slowlog.h"
#include "agents/ri-rizar-oreruru/testpg/scratch.h"
#include "core/format.h"
#include "core/readfile.h"
#include "core/task.h"
#include "testlib/fifo/fifo_feeder.h"
#include "testlib/logcapture/log_capture.h"
#include "testlib/tempdir/temp_dir.h"

namespace agents::ri_rizar_oreruru::slowlog {
namespace {

// Runs the local launch over `settings` to its self-interrupt; the metrics
// and samples it wrote.
struct LocalRun {
  core::Chan<core::telemetry::Sample> metrics{1000};
  SamplesChan samples{256};
};
void runLocal(sqlgate::DB db, const Settings& settings, LocalRun& out) {
  LaunchInputs in;
  in.source = "local";
  in.db = std::move(db);
  in.settings = [settings]() -> core::Result<Settings> { return settings; };
  in.metrics = out.metrics;
  in.samples = out.samples;
  in.ticker = core::polytick::NewManual(core::Chan<core::WallTime>(1));
  core::Chan<bool> interrupted(1);
  in.interrupt = [interrupted]() mutable { interrupted.Send(true); };
  ASSERT_TRUE(Launch(in).ok());
  ASSERT_TRUE(interrupted.Receive().has_value());
}

class SlowLogLocal : public testpg::ScratchSuite {
 protected:
  static void SetUpTestSuite() { StartSuiteCluster({}); }
};

TEST_F(SlowLogLocal, HundredStatementsOverFiveSecondsThenExit) {
  char tmpl[] = "/tmp/rr-slowlog-local.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  chmod(tmpl, 0755);
  const std::string dir = tmpl;
  {
    std::ofstream old(dir + "/postgresql-2020-04-30.log");
    old << "nothing\n";
    std::ofstream f(dir + "/postgresql-2020-05-01.log");
    for (int i = 0; i < 100; ++i) {
      const int s = i / 20;  // 20 statements in each of 5 seconds
      std::string p = core::Sprintf("2020-05-01 10:00:%02d UTC:10.0.0.5(51234):app@shop:[4711]:LOG:  ", s);
      f << p << "statement: SELECT * FROM t WHERE id = " << i << "\n" << p << "duration: 0.100 ms\n";
      if (i == 50) f << p << "statement: SELECT " << std::string(70'000, '1') << "\n";
    }
  }
  chmod((dir + "/postgresql-2020-05-01.log").c_str(), 0644);

  testlib::LogCapture log;
  LocalRun run;
  // The server's zone is named once, and read nonetheless.
  runLocal(pg_->Open("postgres"),
           {{"log_directory", dir},
            {"data_directory", "/nowhere"},
            {"log_line_prefix", "%t:%r:%u@%d:[%p]:"},
            {"log_timezone", "Europe/Berlin"}},
           run);
  auto& metrics = run.metrics;
  EXPECT_EQ(log.Grep("Off-Host; Slow-log: log_timezone is \"Europe/Berlin\"").size(), 1u);
  EXPECT_EQ(log.Grep("log_line_prefix is").size(), 0u);
  EXPECT_EQ(log.Grep("Slow-log consumed, exiting").size(), 1u);
  EXPECT_EQ(log.Grep("slow-log line of 70080 bytes skipped").size(), 1u) << ::testing::PrintToString(log.Lines());

  // Everything was written before the interrupt: no wait needed here.
  std::map<int64_t, double> per_second;
  while (auto s = metrics.TryReceive()) per_second[s->Timestamp.Seconds()] += s->Get("host.totals.queries.tput").Value;
  const int64_t base = 1588327200;
  std::map<int64_t, double> want;
  for (int s = 1; s <= 5; ++s) want[base + s] = 20;  // second k written on the tick of k+1
  EXPECT_EQ(per_second, want);
  EXPECT_GT(run.samples.Len(), 0u);  // query samples for the upload
  testpg::Run({"rm", "-rf", dir});
}


// The server's account writes its log folder and may have fewer rights than
// the agent: a FIFO named like the newest log is refused at once rather than
// read. (A plain open waited there for a writer and held the start-up; the
// feeder lets that open finish, so the fault fails the test instead of
// hanging it.)
TEST_F(SlowLogLocal, NewestEntryThatIsNoPlainFileIsRefused) {
  testlib::TempDir dir("rr-slowlog-fifo");
  ASSERT_FALSE(dir.path().empty());
  chmod(dir.path().c_str(), 0755);  // the server lists it
  { std::ofstream(dir.Path("postgresql-2020-05-01.log")) << "nothing\n"; }
  testlib::FifoFeeder fifo(dir.Path("postgresql-2020-05-02.log"), "fed\n");
  ASSERT_TRUE(fifo.made());
  LaunchInputs in;
  in.source = "local";
  in.db = pg_->Open("postgres");
  Settings settings{{"log_directory", dir.path()}, {"data_directory", "/nowhere"}};
  in.settings = [settings]() -> core::Result<Settings> { return settings; };
  in.metrics = core::Chan<core::telemetry::Sample>(1000);
  in.samples = SamplesChan(256);
  in.ticker = core::polytick::NewManual(core::Chan<core::WallTime>(1));
  core::Chan<bool> interrupted(1);
  in.interrupt = [interrupted]() mutable { interrupted.Send(true); };
  auto st = Launch(in);
  if (st.ok()) (void)interrupted.Receive();  // the reader ran: let it finish
  ASSERT_FALSE(st.ok()) << "a FIFO was read as the newest log";
  EXPECT_TRUE(st.error().Is(core::ErrNotPlainFile())) << st.error().text();
}

// A server writing its own log in the format the parser reads.
class SlowLogRealServer : public testpg::ScratchSuite {
 protected:
  static void SetUpTestSuite() {
    StartSuiteCluster({"logging_collector = on", "log_directory = 'h16log'",
                       "log_filename = 'postgresql-%Y-%m-%d_%H%M%S.log'",
                       "log_line_prefix = '%t:%r:%u@%d:[%p]:'", "log_timezone = 'UTC'"});
  }
};

TEST_F(SlowLogRealServer, StatementsOfTheTestRoleAddUpPerLogSecond) {
  // Only the test role's statements are logged: the agent's own stay out.
  pg_->MustPsql("CREATE ROLE h16_app LOGIN; ALTER ROLE h16_app SET log_statement = 'all';"
                "ALTER ROLE h16_app SET log_duration = on");
  {
    auto app = pg_->Open("postgres", "h16_app");
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(app.Exec("SELECT " + std::to_string(i) + " AS h16_probe").ok());
    (void)app.Close();
  }
  auto dirs = pg_->Psql("SELECT current_setting('log_directory') || '|' || current_setting('data_directory')");
  ASSERT_TRUE(dirs && !dirs->empty());
  const std::string both = dirs->front();
  Settings settings{{"log_directory", both.substr(0, both.find('|'))},
                    {"data_directory", both.substr(both.find('|') + 1)}};
  auto admin = pg_->Open("postgres");
  // The collector writes asynchronously: wait until the last duration is in.
  std::string path;
  for (int i = 0; i < 100; ++i) {
    auto p = GetSlowLogSourceFile(admin, settings);
    ASSERT_TRUE(p.ok()) << p.error().text();
    path = *p;
    std::ifstream f(path);
    std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    size_t n = 0;
    for (size_t at = all.find("h16_app@postgres"); at != std::string::npos; at = all.find("h16_app@postgres", at + 1)) {
      if (all.compare(all.find(":LOG:", at), 16, ":LOG:  duration:") == 0) ++n;
    }
    if (n >= 100) break;
    usleep(50'000);
  }

  LocalRun run;
  runLocal(admin, settings, run);
  auto& metrics = run.metrics;
  double total = 0;
  int64_t first = 0, last = 0;
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  while (auto s = metrics.TryReceive()) {
    // The family of the test statements: whatever the literal, one digest.
    for (const auto& [k, v] : *s->Points) {
      if (k.starts_with("host.dbs.postgres.tput")) total += v.Value;
    }
    if (first == 0) first = s->Timestamp.Seconds();
    last = s->Timestamp.Seconds();
  }
  EXPECT_EQ(total, 100);
  // Log seconds (UTC, as the server wrote them), not a clock of the test's.
  EXPECT_LE(last, now + 1);
  EXPECT_GE(first, now - 120);
  EXPECT_GT(run.samples.Len(), 0u);
}

}  // namespace
}  // namespace agents::ri_rizar_oreruru::slowlog
