// The agent's start-up as a whole process against the fake service: the
// fatal settings and their exit statuses, the process lock, the
// configuration fetched and reported, the query prefix, and query samples
// from a stand-in sniffer on the local link all the way to the service.
//
// A run that gets past the settings goes on to connect and poll: it gets
// credentials for the loopback fixture, and once the start-up has reached the
// pollers it is stopped the way an operator stops it (SIGTERM, status 0).
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "agents/checkin/harness.h"
#include "agents/common/ipc/records.h"
#include "agents/common/child_process.h"
#include "agents/sys/locking/locking.h"
#include "api-client/event_records.h"
#include "core/hash.h"
#include "gcp/fake_google.h"
#include "npipe/npipe.h"
#include "pq/connect.h"
#include "pq/fixture.h"
#include "pq/pqtest_util.h"
#include "recstream/writer.h"
#include "testlib/aggrsink/sink.h"
#include "testlib/fixture/fixture.h"
#include "testlib/run/run.h"

namespace {

using namespace std::chrono_literals;
using agents::testing::Answer;
using agents::testing::ServiceTest;
using testutil::Spawn;
using testutil::TempFile;
using testutil::Wait;

class StartupTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    char tmpl[] = "/tmp/rr_startup_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::filesystem::remove_all(dir_);
    ServiceTest::TearDown();
  }
  struct Run {
    testutil::Exit exit;
    std::string err;
    std::string out;
    bool stopped = false;  // the start-up reached the pollers and SIGTERM was sent
  };
  // The agent with the loopback service, a private lock and log folder, no
  // configuration files, the fixture's credentials and the log on standard
  // error, plus `args`. A run that does not end by itself within the
  // deadline is stopped with SIGTERM once `ready` holds (default: its log
  // shows the start-up reached the pollers, kStartedPollers). `limit` is the
  // deadline.
  Run run(std::vector<std::string> args, bool with_host = true,
          std::function<bool(const std::string& log)> ready = nullptr, std::chrono::seconds limit = 30s) {
    if (!ready) ready = [](const std::string& log) { return log.find(kStartedPollers) != std::string::npos; };
    std::vector<std::string> all{"-api-uri", svc_->BaseUrl(), "-lock-dir", dir_ + "/lock",
                                 "-log-dir", dir_ + "/log", "-run-dir", dir_ + "/run",
                                 "-config-file", ""};
    if (with_host) all.insert(all.end(), {"-host-id", "7"});
    const std::string creds = credsFile();
    if (!creds.empty()) all.insert(all.end(), {"-credentials-file", creds});
    bool has_log_type = false;
    for (auto& a : args) has_log_type |= a == "-log-type";
    if (!has_log_type) all.insert(all.end(), {"-log-type", "stderr"});
    all.insert(all.end(), args.begin(), args.end());
    // Cloud look-ups stay off the network whatever the options say.
    setenv("AWS_EC2_METADATA_DISABLED", "true", 1);
    setenv("NO_GCE_CHECK", "true", 1);
    TempFile out, err;
    auto c = Spawn(testutil::toolPath("ri-rizar-oreruru"), all, out.fd(), err.fd());
    Run r;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      int st = 0;
      pid_t got = waitpid(c.pid, &st, WNOHANG);
      if (got == c.pid) {
        r.exit.exited = WIFEXITED(st);
        r.exit.status = r.exit.exited ? WEXITSTATUS(st) : -1;
        break;
      }
      if (ready(err.Read())) {
        r.stopped = true;
        kill(c.pid, SIGTERM);
        // Wait's limit counts from the start: 30 s from the signal.
        r.exit = Wait(c, std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                               c.started) +
                             30s);
        break;
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        r.exit = Wait(c, 0s);  // kills it
        break;
      }
      std::this_thread::sleep_for(20ms);
    }
    r.err = err.Read();
    r.out = out.Read();
    if (r.stopped) {
      EXPECT_NE(r.err.find("exiting on terminated"), std::string::npos) << r.err;
    }
    return r;
  }
  // A credentials file for the fixture's superuser (plus `extra` JSON
  // members); empty without the fixture (runs that need a database then
  // skip, see RR_NEED_FIXTURE).
  std::string credsFile(const std::string& extra = "") {
    const std::string host = testlib::FixtureEnv("RR_PG_HOST");
    if (host.empty()) return "";
    const std::string path = dir_ + "/creds.json";
    if (!extra.empty() || !std::filesystem::exists(path)) {
      std::ofstream f(path);
      f << R"({"host": ")" << host << R"(", "port": ")" << testlib::FixtureEnv("RR_PG_PORT")
        << R"(", "user": ")" << testlib::FixtureEnv("RR_PG_SUPERUSER") << R"(", "pass": "", "db": ")"
        << testlib::FixtureEnv("RR_PG_DATABASE") << "\"" << extra << "}\n";
      f.close();
      chmod(path.c_str(), 0600);
    }
    return path;
  }
  // Long enough for two publications of the features (the first 15 s after
  // the start, the next at least 15 s later) on a loaded machine.
  static constexpr std::chrono::seconds kFeaturesPublished{75};
  // The state of the feature `name` in the last list the agent published;
  // empty when no list carried it.
  std::string publishedState(const std::string& name) const {
    std::string state;
    for (const auto& r : RequestsTo("/features")) {
      for (const auto& f : r.BodyJson()) {
        if (f.value("name", std::string()) == name) state = f.value("state", std::string());
      }
    }
    return state;
  }
  // Off-host with a Cloud SQL resource in the credentials, the monitoring API
  // at `google`: runs until its first request to that API, then stops.
  Run runWithGoogleCloud(gcp_test::FakeGoogle& google) {
    credsFile(R"(, "gcpProjectID": "proj-1", "gcpResourceID": "proj-1:db-7")");
    const std::string sa = google.ServiceAccountFile(dir_);
    setenv("GCP_MONITORING_ENDPOINT", google.Base().c_str(), 1);
    Run r = run({"-api-token", "t", "-fetch-config=false", "-enable-stat-stmts", "-enable-gcp", "true",
                 "-gcp-acct-credentials-file", sa},
                true, [&](const std::string&) { return google.ApiRequests() > 0; });
    unsetenv("GCP_MONITORING_ENDPOINT");
    return r;
  }
  // Logged by the start-up once the server pollers run (either query-metrics
  // decision ends with it).
  static constexpr char kStartedPollers[] = "off-host query metrics are disabled";
  std::string dir_;
};

TEST_F(StartupTest, FatalSettingsEndWithTheirStatuses) {
  svc_->Route("GET", "/api/v2/hosts/7/agents/ri-rizar-oreruru/config", Answer::Status(500));
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string text;
    bool with_host = true;
  };
  std::vector<Case> cases{
      {{}, 3, "api-token flag required."},
      {{"-api-token", "t", "-proxy-uri", "ftp://proxy.invalid:1"}, 4, "bad proxy:"},
      {{"-api-token", "t"}, 7, "failed to get config from the API:"},
      {{"-api-token", "t", "-fetch-config=false", "-log-type", "syslog"}, 1, "syslog unsupported"},
      {{"-api-token", "t", "-fetch-config=false", "-log-type", "bogus"}, 1,
       "illegal value for --log-type:bogus"},
      {{"-api-token", "t", "-fetch-config=false", "-tags-sync-mode", "both"}, 1,
       "Illegal value for --tags-sync-mode: \"both\""},
      {{"-api-token", "t", "-fetch-config=false", "-binding", "blue@(10.0.0.1:5432)"}, 1,
       "invalid binding namespace blue@(10.0.0.1:5432)"},
      {{"-api-token", "t", "-fetch-config=false", "-strip-columns-regexp", "("}, 1,
       "Invalid strip-columns-regexp regexp \"(\" : "},
      {{"-api-token", "t", "-fetch-config=false", "-query-comment-pattern", "("}, 1,
       "Invalid query-comment-pattern regexp \"(\" : "},
      {{"-api-token", "t", "-fetch-config=false", "-query-whitelist-pattern", "("}, 1,
       "Invalid whitelist pattern"},
      {{"-api-token", "t", "-fetch-config=false", "-query-log", "/nonexistent-dir/q.csv"}, 1,
       "cannot open query-log \"/nonexistent-dir/q.csv\": "},
      {{"-api-token", "t", "-fetch-config=false"}, 1, "host-id flag required.", false},
      {{"-api-token", "t", "-fetch-config=false"}, 0, "starting (binding ), sending to "},
  };
  for (const Case& c : cases) {
    // Good settings go on to connect: that needs the database (last case).
    if (c.status == 0) RR_NEED_FIXTURE("RR_PG_HOST");
    Run r = run(c.args, c.with_host);
    std::string what = c.args.empty() ? "(no args)" : c.args.back();
    ASSERT_TRUE(r.exit.exited) << what << "\n" << r.err;
    EXPECT_EQ(r.exit.status, c.status) << what << "\n" << r.err;
    EXPECT_EQ(r.stopped, c.status == 0) << what << ": only good settings reach the pollers\n" << r.err;
    EXPECT_NE(r.err.find(c.text), std::string::npos) << what << "\n" << r.err;
  }
}

// A lock held by another process is "another instance"; a lock file that
// cannot be used names its error instead; a supervisor's child takes none.
TEST_F(StartupTest, ProcessLock) {
  ASSERT_TRUE(agents::sys::locking::LockProcess(dir_ + "/lock", "ri-rizar-oreruru_7").ok());
  Run held = run({"-api-token", "t", "-fetch-config=false"});
  ASSERT_TRUE(held.exit.exited) << held.err;
  EXPECT_EQ(held.exit.status, 5);
  EXPECT_EQ(held.err, "another instance appears to be running\n") << "no log line, no watchdog";

  std::filesystem::create_directories(dir_ + "/lock/ri-rizar-oreruru_8");
  Run bad = run({"-api-token", "t", "-fetch-config=false", "-host-id", "8"}, /*with_host=*/false);
  EXPECT_EQ(bad.exit.status, 5) << bad.err;
  EXPECT_NE(bad.err.find("cannot take the process lock in " + dir_ + "/lock: "), std::string::npos)
      << bad.err;
  EXPECT_NE(bad.err.find("Is a directory"), std::string::npos) << bad.err;
  EXPECT_EQ(bad.err.find("another instance"), std::string::npos) << bad.err;

  // The supervisor's child ignores the held lock and runs (up to the
  // pollers, so it needs the database).
  RR_NEED_FIXTURE("RR_PG_HOST");
  setenv("__QV_SUPERVISOR", "1", 1);
  Run child = run({"-api-token", "t", "-fetch-config=false"});
  unsetenv("__QV_SUPERVISOR");
  EXPECT_TRUE(child.stopped) << child.err;
  EXPECT_EQ(child.exit.status, 0) << child.err;
  EXPECT_EQ(child.err.find("another instance"), std::string::npos) << child.err;
}

TEST_F(StartupTest, ConfigurationFetchedFillsUnsetOptionsAndIsReported) {
  RR_NEED_FIXTURE("RR_PG_HOST");
  svc_->Route("GET", "/api/v2/hosts/7/agents/ri-rizar-oreruru/config",
              Answer::Json(200, R"({"dyn-sample-text":"true","max-sample-length":"0",
                                   "top-table-limit":"99","log-max-backups":"9",
                                   "aggr-uri":",","tag-denylist":","})"));
  Run r = run({"-api-token", "tok-secret", "-top-table-limit", "10", "-log-level", "6"});
  ASSERT_TRUE(r.stopped) << r.err;
  ASSERT_EQ(r.exit.status, 0) << r.err;
  auto reports = RequestsTo("/hosts/7/agents/ri-rizar-oreruru/config/current");
  ASSERT_EQ(reports.size(), 1u) << r.err;
  EXPECT_EQ(reports[0].method, "PUT");
  EXPECT_EQ(reports[0].query, "version=1");
  EXPECT_EQ(reports[0].body.find("tok-secret"), std::string::npos) << "the token travelled";
  core::Json elems = reports[0].BodyJson()["Elems"];
  auto elem = [&](const std::string& n) { return elems[n]; };
  EXPECT_EQ(elem("top-table-limit")["value"], "10") << "the command line wins";
  EXPECT_EQ(elem("top-table-limit")["source"], "cmdline");
  EXPECT_EQ(elem("log-max-backups")["value"], "9") << "the service fills what nobody set";
  EXPECT_EQ(elem("log-max-backups")["source"], "api");
  EXPECT_EQ(elem("dyn-sample-text")["value"], "false") << "the service never switches it on";
  EXPECT_FALSE(elem("dyn-sample-text").contains("source")) << "nor is it credited with the value";
  // Refused values (an empty list) leave the options as they were: the
  // emptied aggregator list used to end the agent once it ran.
  EXPECT_EQ(elem("aggr-uri")["value"], "{RUNDIR}/vi-rovureriza/vi-rovureriza.sock,127.0.0.1:8034");
  EXPECT_EQ(elem("tag-denylist")["value"], "uuid");
  EXPECT_FALSE(elem("tag-denylist").contains("source")) << elem("tag-denylist").dump();
  EXPECT_EQ(elem("max-sample-length")["value"], "63488") << "sample-length correction";
  EXPECT_EQ(elem("max-important-sample-length")["value"], "63488");
  EXPECT_TRUE(elem("api-token")["value"].is_null()) << elem("api-token").dump();
  EXPECT_EQ(elem("api-token")["sensitive"], true);
  EXPECT_EQ(elem("api-token")["source"], "cmdline");
  EXPECT_GE(elems.size(), 44u + 28u);
  EXPECT_NE(r.err.find("query prefix \"/*qvopts=sampleexplain*/ \""), std::string::npos) << r.err;
  // The framework's check-in; the check-in loop may add its own while the
  // agent runs.
  EXPECT_GE(RequestsTo("/hosts/7/agents/ri-rizar-oreruru/checkin").size(), 1u);
  // One start-up event, the first one sent (the shut-down sends its own).
  auto events = RequestsTo("/events");
  ASSERT_GE(events.size(), 1u);
  EXPECT_EQ(events[0].BodyJson()["type"], "Agent Startup");
  size_t startups = 0;
  for (auto& e : events) startups += e.BodyJson()["type"] == "Agent Startup";
  EXPECT_EQ(startups, 1u);
  for (const char* line : {"Disabling 'db' query tag metrics", "Disabling 'user' query tag metrics",
                           "Disabling 'origin' query tags metrics"}) {
    EXPECT_NE(r.err.find(line), std::string::npos) << line;
  }
}

// Addresses may carry a user and password for the HTTP layer (the gateway
// client has no token of its own). At the most verbose level neither they
// nor the database password reach the log, and the configuration report
// masks them.
TEST_F(StartupTest, AddressPasswordsStayOutOfTheLog) {
  RR_NEED_FIXTURE("RR_PG_HOST");
  svc_->Route("GET", "/api/v2/hosts/7/agents/ri-rizar-oreruru/config", Answer::Json(200, "{}"));
  credsFile(R"(, "pass": "db-s3cr3t")");  // the fixture's superuser needs none; a given one is kept
  auto withUser = [&](std::string_view pass) {
    std::string url = svc_->BaseUrl();
    return url.insert(url.find("://") + 3, "qv:" + std::string(pass) + "@");
  };
  Run r = run({"-api-token", "tok-s3cr3t", "-log-level", "7", "-api-uri", withUser("api%2Fs3cr3t"),
               "-security-gateway", withUser("gw%40s3cr3t")});
  ASSERT_TRUE(r.stopped) << r.err;
  EXPECT_NE(r.err.find(" and " + withUser("xxxxx") + "\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Sample text will be sent to Security Gateway at " + withUser("xxxxx")),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("s3cr3t"), std::string::npos) << r.err;
  auto reports = RequestsTo("/hosts/7/agents/ri-rizar-oreruru/config/current");
  ASSERT_EQ(reports.size(), 1u) << r.err;
  EXPECT_EQ(reports[0].body.find("s3cr3t"), std::string::npos) << reports[0].body;
}

// The service's configuration is applied after the start-up checked the
// sketch sizes of every other source: a max-tag-slots above the largest
// sketch used to reach the query-tags task, whose sketch panicked at every
// restart until the runner gave up. It is now put back and logged; a good
// value sent beside it is kept.
TEST_F(StartupTest, ConfigurationSketchSizeAboveTheLimitIsIgnored) {
  RR_NEED_FIXTURE("RR_PG_HOST");
  svc_->Route("GET", "/api/v2/hosts/7/agents/ri-rizar-oreruru/config",
              Answer::Json(200, R"({"max-tag-slots":"2000000","log-max-backups":"9"})"));
  // Long enough after the query-tags task started for it to have made its
  // sketch (and, before, for the runner to give up on it).
  const std::string started = "Query Tags enabled";
  std::optional<std::chrono::steady_clock::time_point> tags_started;
  Run r = run({"-api-token", "t", "-enable-stat-stmts", "-enable-explains", "false"}, true,
              [&](const std::string& log) {
                if (log.find(started) == std::string::npos) return false;
                if (!tags_started) tags_started = std::chrono::steady_clock::now();
                return std::chrono::steady_clock::now() - *tags_started > 6s;
              });
  ASSERT_TRUE(r.stopped) << r.err;
  EXPECT_EQ(r.exit.status, 0) << r.err;
  EXPECT_EQ(r.err.find("unsupported size"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("ignoring a value from the API: max-tag-slots: 2000000 is above the largest "
                       "supported sketch size"),
            std::string::npos)
      << r.err;
  auto reports = RequestsTo("/hosts/7/agents/ri-rizar-oreruru/config/current");
  ASSERT_EQ(reports.size(), 1u) << r.err;
  core::Json elems = reports[0].BodyJson()["Elems"];
  EXPECT_EQ(elems["max-tag-slots"]["value"], "1000000");
  EXPECT_FALSE(elems["max-tag-slots"].contains("source")) << "the value put back is not the service's";
  EXPECT_EQ(elems["log-max-backups"]["value"], "9");
}

// A stop asked for while the start-up still waits on the service (here for
// the configuration report), before the one-second ticker exists, ends the
// process as any stop does: nothing of the run to wait for, no panic.
TEST_F(StartupTest, StopWhileTheStartUpWaitsOnTheService) {
  Answer slow = Answer::Status(204);
  slow.delay = 20s;
  svc_->Route("PUT", "/api/v2/hosts/7/agents/ri-rizar-oreruru/config/current", slow);
  Run r = run({"-api-token", "tok"}, true, [&](const std::string&) {
    return !RequestsTo("/hosts/7/agents/ri-rizar-oreruru/config/current").empty();
  });
  ASSERT_TRUE(r.stopped) << r.err;
  EXPECT_EQ(r.exit.status, 0) << r.err;
  EXPECT_EQ(r.err.find("PANIC"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("panic"), std::string::npos) << r.err;
}

// A stop asked for while the start-up waits on the service ends the
// start-up there, also while the shut-down event is still on its way (here
// the service answers it only after 4 s): the start-up once went on in the
// meantime, so the service heard "Agent Startup" after the shut-down, and
// the sniffer link made after the shut-down hook had closed the link was
// left in the run folder when the process ended.
TEST_F(StartupTest, StopDuringTheStartUpEndsTheStartUp) {
  Answer slow = Answer::Status(204);
  slow.delay = 2s;
  svc_->Route("PUT", "/api/v2/hosts/7/agents/ri-rizar-oreruru/config/current", slow);
  svc_->SetHandler([](const testlib::fakeservice::Recorded& r) -> std::optional<Answer> {
    if (r.body.find("stopped: signal received") == std::string::npos) return std::nullopt;
    Answer late = Answer::Json(200, "{}");
    late.delay = 4s;  // within the shut-down's 5.5 s: the event is still sent
    return late;
  });
  Run r = run({"-api-token", "tok"}, true, [&](const std::string&) {
    return !RequestsTo("/hosts/7/agents/ri-rizar-oreruru/config/current").empty();
  });
  ASSERT_TRUE(r.stopped) << r.err;
  EXPECT_EQ(r.exit.status, 0) << r.err;
  EXPECT_NE(r.err.find("exiting on terminated [event:sent]"), std::string::npos) << r.err;
  bool stopped = false;
  for (const auto& e : RequestsTo("/events")) {
    if (e.body.find("stopped: signal received") != std::string::npos) stopped = true;
    if (stopped) {
      EXPECT_EQ(e.body.find("Agent Startup"), std::string::npos) << "after the shut-down: " << e.body;
    }
  }
  EXPECT_TRUE(stopped) << r.err;
  EXPECT_EQ(r.err.find("sent agent startup event"), std::string::npos) << r.err;
  const std::string link = dir_ + "/run/ri-rizar-oreruru_7/ipc";
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(link))) << link << " left behind\n" << r.err;
}

// A stop asked for while the start-up waits on the service for the
// database credentials ends the start-up there too: the answer that comes
// in afterwards (here "none", so the file's credentials serve) is not used
// to connect, tell the service of the connection after its shut-down event,
// and go on starting the run after the shut-down hook.
TEST_F(StartupTest, StopWhileFetchingTheCredentialsEndsTheStartUp) {
  RR_NEED_FIXTURE("RR_PG_HOST");
  svc_->SetHandler([](const testlib::fakeservice::Recorded& r) -> std::optional<Answer> {
    if (r.method == "GET" && r.path.find("/credentials") != std::string::npos) {
      Answer none = Answer::Status(404);
      none.delay = 2s;
      return none;
    }
    if (r.body.find("stopped: signal received") != std::string::npos) {
      Answer late = Answer::Json(200, "{}");
      late.delay = 4s;  // within the shut-down's 5.5 s: the event is still sent
      return late;
    }
    return std::nullopt;
  });
  Run r = run({"-api-token", "tok"}, true, [&](const std::string&) {
    for (const auto& q : svc_->Requests()) {
      if (q.method == "GET" && q.path.find("/credentials") != std::string::npos) return true;
    }
    return false;
  });
  ASSERT_TRUE(r.stopped) << r.err;
  EXPECT_EQ(r.exit.status, 0) << r.err;
  EXPECT_NE(r.err.find("exiting on terminated [event:sent]"), std::string::npos) << r.err;
  bool stopped = false;
  for (const auto& q : svc_->Requests()) {
    if (q.body.find("stopped: signal received") != std::string::npos) {
      stopped = true;
      continue;
    }
    if (stopped) {
      EXPECT_EQ(q.path.find("/asserts"), std::string::npos) << "after the shut-down: " << q.target << " " << q.body;
    }
  }
  EXPECT_TRUE(stopped) << r.err;
  EXPECT_EQ(r.err.find("Connected to the database"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("credentials sources"), std::string::npos) << r.err;
}

TEST_F(StartupTest, QueryPrefixFollowsTagDelimiters) {
  RR_NEED_FIXTURE("RR_PG_HOST");
  Run r = run({"-api-token", "t", "-fetch-config=false", "-tag-delimiters", ":", "-log-level", "6"});
  ASSERT_TRUE(r.stopped) << r.err;
  ASSERT_EQ(r.exit.status, 0) << r.err;
  EXPECT_NE(r.err.find("query prefix \"/*qvopts:sampleexplain*/ \""), std::string::npos) << r.err;
}

// Off-host with CloudWatch asked for, on a server that is no RDS instance:
// the CloudWatch set-up runs and says why it cannot (nothing is sent to
// AWS), and the agent goes on.
TEST_F(StartupTest, CloudWatchSetUpRunsOffHost) {
  RR_NEED_FIXTURE("RR_PG_HOST");
  const std::string refused = "CloudWatch enabled but failed to initialize: ";
  Run r = run({"-api-token", "t", "-fetch-config=false", "-enable-stat-stmts", "-enable-cloudwatch", "true"}, true,
              [&](const std::string& log) { return log.find(refused) != std::string::npos; });
  EXPECT_TRUE(r.stopped) << r.err;
  EXPECT_EQ(r.exit.status, 0) << r.err;
  // On-host (the default) the set-up is not started at all.
  Run on_host = run({"-api-token", "t", "-fetch-config=false", "-enable-cloudwatch", "true"});
  EXPECT_EQ(on_host.exit.status, 0) << on_host.err;
  EXPECT_EQ(on_host.err.find(refused), std::string::npos) << on_host.err;
}

// Off-host cloud tags from an AWS endpoint that takes the requests and never
// answers: the stop cancels the request in flight, so the hook ends clean.
// Guards: the request ran without a context, the tag reader held its ticker
// subscription for the client's 30-second answer limit, and every stop
// ended at its 5.5-second deadline with the metrics queued for the
// aggregator never sent ("[extra:timeout:... subscriptions=[CloudTags]]").
TEST_F(StartupTest, StopCancelsTheCloudTagsRequestThatHangs) {
  RR_NEED_FIXTURE("RR_PG_HOST");
  auto aws = testlib::fakeservice::FakeService::Start({.tls = false});
  ASSERT_TRUE(aws.ok());
  Answer never = Answer::Status(200);
  never.delay = std::chrono::minutes(10);
  (*aws)->SetDefault(never);
  credsFile(R"(, "awsRDSInstanceId": "mydb", "awsRegion": "eu-west-1")");
  const std::map<std::string, std::string> env = {{"AWS_ENDPOINT_URL", "http://" + (*aws)->HostPort()},
                                                  {"AWS_ACCESS_KEY_ID", "AKIDEXAMPLE"},
                                                  {"AWS_SECRET_ACCESS_KEY", "secret"},
                                                  {"AWS_REGION", "eu-west-1"},
                                                  {"AWS_CONFIG_FILE", "/nonexistent/aws-config"},
                                                  {"AWS_SHARED_CREDENTIALS_FILE", "/nonexistent/aws-credentials"}};
  for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
  Run r = run({"-api-token", "t", "-fetch-config=false", "-enable-stat-stmts", "-enable-cloudwatch", "false",
               "-enable-cloud-tags"},
              true, [&](const std::string&) { return (*aws)->RequestCount() > 0; });
  for (const auto& [k, v] : env) unsetenv(k.c_str());
  ASSERT_TRUE(r.stopped) << r.err;
  EXPECT_EQ(r.exit.status, 0) << r.err;
  EXPECT_NE(r.err.find("exiting on terminated [event:sent] [extra:clean]"), std::string::npos) << r.err;
}

// A service that takes a "Long Running Query" event and never answers it:
// the event reporter's send is under way at the stop. The shut-down lets go
// of the ticker for the reporter and waits for it last, so every stage
// before runs (the samples and metrics still queued are handed on) and only
// that last wait runs out. Guards the reporter holding the ticker's finish
// until the stop's time ran out ("[extra:timeout:ticker stopped=yes
// subscriptions=[sendEvents]]"), nothing queued handed on.
TEST_F(StartupTest, StopWhileAnEventSendHangsRunsEveryOtherStage) {
  RR_NEED_FIXTURE("RR_PG_HOST");
  const std::string long_running = "Long Running Query";
  svc_->SetHandler([long_running](const testlib::fakeservice::Recorded& r) -> std::optional<Answer> {
    if (r.body.find(long_running) == std::string::npos) return std::nullopt;
    Answer never = Answer::Status(200);
    never.delay = std::chrono::minutes(10);
    return never;
  });
  auto sleeper = pq::DialOpen(pq::NewDefaultDialer(), pqtest::FixtureDsn(testlib::FixtureEnv("RR_PG_SUPERUSER")));
  ASSERT_TRUE(sleeper.ok()) << sleeper.error().text();
  std::thread sleeping([&] { (void)pqtest::QueryOne(**sleeper, "select pg_sleep(15)"); });
  Run r = run({"-api-token", "t", "-fetch-config=false", "-long-running-event-threshold", "1s"}, true,
              [&](const std::string&) {
                for (const auto& e : RequestsTo("/events")) {
                  if (e.body.find(long_running) != std::string::npos) return true;
                }
                return false;
              });
  sleeping.join();
  ASSERT_TRUE(r.stopped) << r.err;
  EXPECT_EQ(r.exit.status, 0) << r.err;
  EXPECT_NE(r.err.find("exiting on terminated [event:sent] [extra:timeout:tickerTasksExited]"), std::string::npos)
      << r.err;
}

// A service that takes the feature states and never answers: their
// publication is under way at the stop. The shut-down lets go of the ticker
// for the tasks that send to the service on their ticks (feature states,
// check-ins), which have nothing more to send, so the stop ends clean.
// Guards the publishing task holding the ticker's finish until the stop's
// time ran out ("[extra:timeout:ticker stopped=yes
// subscriptions=[FeatureSendLoop]]"), nothing queued handed on.
TEST_F(StartupTest, StopWhileTheFeatureStatesHangEndsClean) {
  RR_NEED_FIXTURE("RR_PG_HOST");
  svc_->SetHandler([](const testlib::fakeservice::Recorded& r) -> std::optional<Answer> {
    if (r.path.find("/features") == std::string::npos) return std::nullopt;
    Answer never = Answer::Status(200);
    never.delay = std::chrono::minutes(10);
    return never;
  });
  Run r = run({"-api-token", "t", "-fetch-config=false"}, true,
              [&](const std::string&) { return !RequestsTo("/features").empty(); }, kFeaturesPublished);
  ASSERT_TRUE(r.stopped) << r.err;
  EXPECT_EQ(r.exit.status, 0) << r.err;
  EXPECT_NE(r.err.find("exiting on terminated [event:sent] [extra:clean]"), std::string::npos) << r.err;
}

// A service that takes one kind of request made on a ticker task's tick and
// never answers it: that request is under way at the stop. The shut-down lets
// go of the ticker for the tasks that send to the service on their ticks, so
// every stage runs; a task with more to send at the end is waited for last
// (tickerTasksExited). Guards such a task holding the ticker's finish until
// the stop's time ran out ("[extra:timeout:ticker stopped=yes
// subscriptions=[...]]"), nothing queued handed on.
TEST_F(StartupTest, StopWhileATickRequestHangsRunsEveryStage) {
  RR_NEED_FIXTURE("RR_PG_HOST");
  struct Case {
    const char* name;
    const char* method;
    const char* path;  // the request's path ends so
    std::vector<std::string> args;
    std::chrono::seconds limit;
    const char* exit;
    int answered = 0;  // matching requests answered before those that hang
    int hung = 1;      // hanging requests that are under way at the stop
  };
  const Case cases[] = {
      // The settings uploader: the SHOW ALL map, five ticks after it came.
      {"settings", "PUT", "/hosts/7/variables", {}, 30s, "[extra:clean]"},
      // The digest queue's request of a tick; its last request, behind that
      // one, is waited for last.
      {"digests", "PUT", "/queries", {"-enable-stat-stmts"}, 30s, "[extra:timeout:tickerTasksExited]"},
      // The host tags, on the sixtieth tick.
      {"host tags", "PUT", "/hosts/7/tags", {"-host-tags", "team:db"}, 90s, "[extra:clean]"},
      // The check-in of the first tick. The start-up's own, before the
      // ticker runs, is answered; the one the connect step sends on a task
      // of its own as it connects hangs too.
      {"check-ins", "POST", "/checkin", {}, 30s, "[extra:clean]", 1, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto sent = [&] {
      size_t n = 0;
      for (const auto& q : RequestsTo(c.path)) n += q.method == c.method;
      return n;
    };
    const size_t before = sent();  // an earlier case's run
    auto seen = std::make_shared<std::atomic<int>>(0);
    svc_->SetHandler([&c, seen](const testlib::fakeservice::Recorded& r) -> std::optional<Answer> {
      if (r.method != c.method || !r.path.ends_with(c.path)) return std::nullopt;
      if (seen->fetch_add(1) < c.answered) return std::nullopt;
      Answer never = Answer::Status(200);
      never.delay = std::chrono::minutes(10);
      return never;
    });
    std::vector<std::string> args{"-api-token", "t", "-fetch-config=false"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Run r = run(args, true, [&](const std::string&) { return sent() >= before + c.answered + c.hung; }, c.limit);
    ASSERT_TRUE(r.stopped) << r.err;
    EXPECT_EQ(r.exit.status, 0) << r.err;
    EXPECT_NE(r.err.find(std::string("exiting on terminated [event:sent] ") + c.exit), std::string::npos) << r.err;
  }
}

// A service that takes the query samples and never answers: the uploader's
// post is under way at the stop. The shut-down lets go of the ticker for
// the uploader and waits for it last, so every other stage runs (the
// metrics still queued are handed on), with EXPLAINs and without, and only
// that last wait runs out. Guards the uploader holding the ticker's finish
// until the stop's time ran out ("[extra:timeout:ticker stopped=yes
// subscriptions=[sendQuerySamplesToAPI]]"), nothing queued handed on.
TEST_F(StartupTest, StopWhileASamplesPostHangsRunsEveryOtherStage) {
  RR_NEED_FIXTURE("RR_PG_HOST");
  const std::string peer = testutil::toolPath("snifferpeer");
  if (!std::filesystem::exists(peer)) GTEST_SKIP() << "snifferpeer is not built";
  const std::string socket = dir_ + "/run/ri-rizar-oreruru_7/ipc";
  svc_->SetHandler([](const testlib::fakeservice::Recorded& r) -> std::optional<Answer> {
    if (!r.path.ends_with("/queries/samples")) return std::nullopt;
    Answer never = Answer::Status(200);
    never.delay = std::chrono::minutes(10);
    return never;
  });
  for (const char* explains : {"false", "true"}) {
    SCOPED_TRACE(std::string("enable-explains ") + explains);
    const size_t before = RequestsTo("/queries/samples").size();  // an earlier case's run
    bool sent = false;
    Run r = run({"-api-token", "t", "-fetch-config=false", "-enable-explains", explains}, true,
                [&](const std::string&) {
                  if (!sent && std::filesystem::exists(socket)) {
                    sent = testlib::Run({peer, "--socket", socket, "--samples", "1", "--text", "select 7"})
                               .status == 0;
                  }
                  return RequestsTo("/queries/samples").size() > before;
                });
    ASSERT_TRUE(r.stopped) << r.err;
    EXPECT_EQ(r.exit.status, 0) << r.err;
    EXPECT_NE(r.err.find("exiting on terminated [event:sent] [extra:timeout:tickerTasksExited]"),
              std::string::npos)
        << r.err;
  }
}

// Off-host with a Cloud SQL resource in the credentials: the Google Cloud
// task asks the monitoring API for the project's metric types, and a stop
// cancels it (the shut-down waits for it, and still ends with status 0).
TEST_F(StartupTest, CloudSqlResourceStartsTheGoogleCloudTask) {
  RR_NEED_FIXTURE("RR_PG_HOST");
  gcp_test::FakeGoogle google;
  std::mutex mu;
  std::vector<std::string> asked;
  google.SetApi([&](const testlib::fakeservice::Recorded& r) {
    std::lock_guard lk(mu);
    asked.push_back(r.path);
    return testlib::fakeservice::Answer::Json(200, R"({"metricDescriptors": []})");
  });
  Run r = runWithGoogleCloud(google);
  EXPECT_TRUE(r.stopped) << r.err;
  EXPECT_EQ(r.exit.status, 0) << r.err;
  std::lock_guard lk(mu);
  ASSERT_FALSE(asked.empty()) << r.err;
  EXPECT_EQ(asked[0], "/v3/projects/proj-1/metricDescriptors") << r.err;
}

// A stop while the Google Cloud set-up waits on the monitoring API cancels
// the request: that is no failure of the task's, and nothing says so.
TEST_F(StartupTest, GoogleCloudSetUpCancelledByTheStopIsNoFailure) {
  RR_NEED_FIXTURE("RR_PG_HOST");
  gcp_test::FakeGoogle google;
  google.SetApi([](const testlib::fakeservice::Recorded&) {
    auto never = testlib::fakeservice::Answer::Json(200, R"({"metricDescriptors": []})");
    never.delay = std::chrono::minutes(10);
    return never;
  });
  Run r = runWithGoogleCloud(google);
  ASSERT_TRUE(r.stopped) << r.err;
  EXPECT_EQ(r.exit.status, 0) << r.err;
  EXPECT_EQ(r.err.find("StackDriver failed"), std::string::npos) << r.err;
}

// A Google Cloud set-up that fails (here: an account file that is not
// there) leaves "GCP Metrics" Failed: the end of the task's check-in, which
// the feature mirrors, must not turn it into a clean stop (Cancelled).
TEST_F(StartupTest, GoogleCloudSetUpFailureLeavesTheFeatureFailed) {
  RR_NEED_FIXTURE("RR_PG_HOST");
  credsFile(R"(, "gcpProjectID": "proj-1", "gcpResourceID": "proj-1:db-7")");
  Run r = run({"-api-token", "t", "-fetch-config=false", "-enable-stat-stmts", "-enable-gcp", "true",
               "-gcp-acct-credentials-file", dir_ + "/no-such-account.json"},
              true, [&](const std::string& log) {
                return log.find("StackDriver failed:") != std::string::npos &&
                       publishedState("GCP Metrics") == "Failed";
              },
              kFeaturesPublished);
  EXPECT_TRUE(r.stopped) << "GCP Metrics: " << publishedState("GCP Metrics") << "\n" << r.err;
  EXPECT_EQ(r.exit.status, 0) << r.err;
  EXPECT_NE(r.err.find("StackDriver failed: StackDriver NewMetricClient failed: "), std::string::npos) << r.err;
}

// On-host, the sample uploader's check-in drives "Query Samples": once a
// sample from the sniffer has reached the service, the feature reads Ok.
TEST_F(StartupTest, UploadedSniffedSamplesMakeQuerySamplesOk) {
  RR_NEED_FIXTURE("RR_PG_HOST");
  const std::string peer = testutil::toolPath("snifferpeer");
  if (!std::filesystem::exists(peer)) GTEST_SKIP() << "snifferpeer is not built";
  const std::string socket = dir_ + "/run/ri-rizar-oreruru_7/ipc";
  bool sent = false;
  Run r = run({"-api-token", "t", "-fetch-config=false", "-enable-explains", "false"}, true,
              [&](const std::string&) {
                if (!sent && std::filesystem::exists(socket)) {
                  // No shell: the build folder's path may hold blanks.
                  sent = testlib::Run({peer, "--socket", socket, "--samples", "1", "--text", "select 7"})
                             .status == 0;
                }
                return sent && publishedState("Query Samples") == "Ok";
              },
              kFeaturesPublished);
  EXPECT_TRUE(sent) << r.err;
  EXPECT_TRUE(r.stopped) << "Query Samples: " << publishedState("Query Samples") << "\n" << r.err;
  EXPECT_EQ(r.exit.status, 0) << r.err;
  EXPECT_FALSE(RequestsTo("/queries/samples").empty()) << r.err;
}

// Statements mode for a role that may hold one connection: the agent's own
// connection takes it, so the query-metrics task cannot open its dedicated
// one and says so as a warning; it tries again, and once a connection is to
// be had (the limit lifted) the loop runs. Given up at once, the feature was
// lost for the agent's life.
TEST_F(StartupTest, QueryMetricsWithoutItsOwnConnectionWarns) {
  RR_NEED_FIXTURE("RR_PG_HOST");
  const std::string host = testlib::FixtureEnv("RR_PG_HOST"), port = testlib::FixtureEnv("RR_PG_PORT");
  const std::string db = testlib::FixtureEnv("RR_PG_DATABASE");
  auto psql = [&](const std::string& sql) {
    return testlib::Run({"/usr/lib/postgresql/15/bin/psql", "-XAtq", "-v", "ON_ERROR_STOP=1", "-h", host, "-p",
                         port, "-U", testlib::FixtureEnv("RR_PG_SUPERUSER"), "-d", db, "-c", sql},
                        /*with_stderr=*/true);
  };
  const std::string role = "rr_startup_one_conn";
  auto made = psql("DROP ROLE IF EXISTS " + role + "; CREATE ROLE " + role +
                   " LOGIN CONNECTION LIMIT 1 PASSWORD 'pw-one-conn'");
  ASSERT_EQ(made.status, 0) << made.out;
  {
    std::ofstream f(dir_ + "/one.json");
    f << R"({"host": ")" << host << R"(", "port": ")" << port << R"(", "user": ")" << role
      << R"(", "pass": "pw-one-conn", "db": ")" << db << "\"}\n";
  }
  chmod((dir_ + "/one.json").c_str(), 0600);
  const std::string failed = "unable to create dedicated connection for GetQueryMetrics(), trying again:";
  // Only the query-metrics loop asks for this statement type.
  const std::string runs = "using query for \"statements by PK\"";
  bool lifted = false;
  Run r = run({"-api-token", "t", "-fetch-config=false", "-credentials-file", dir_ + "/one.json",
               "-enable-stat-stmts", "-enable-startup-check=false", "-enable-explains", "false"},
              true,
              [&](const std::string& log) {
                if (!lifted && log.find(failed) != std::string::npos) {
                  lifted = psql("ALTER ROLE " + role + " CONNECTION LIMIT -1").status == 0;
                }
                return lifted && log.find(runs) != std::string::npos;
              },
              60s);
  (void)psql("DROP ROLE IF EXISTS " + role);
  EXPECT_TRUE(lifted) << r.err;
  EXPECT_TRUE(r.stopped) << r.err;
  EXPECT_EQ(r.exit.status, 0) << r.err;
  std::string line;
  std::istringstream lines(r.err);
  while (std::getline(lines, line) && line.find(failed) == std::string::npos) {
  }
  EXPECT_NE(line.find("[WARN]"), std::string::npos) << line;
}

// Statement metrics asked for behind a PgBouncer. With a forced connection to
// the server the statements loop sends "host.totals.queries.tput" and
// ".time_us" as per-second counts, and the PgBouncer's running totals under
// the same names would corrupt both: every name reaches the aggregator with
// one type only. Behind a lone PgBouncer no statement metrics can run and the
// PgBouncer's totals stand in for them.
TEST_F(StartupTest, PgBouncerTotalsStandInOnlyWithoutStatementMetrics) {
  RR_NEED_FIXTURE("RR_PG_HOST");
  RR_NEED_FIXTURE("RR_PGB_PORT");
  const std::string host = testlib::FixtureEnv("RR_PG_HOST"), port = testlib::FixtureEnv("RR_PG_PORT");
  const std::string db = testlib::FixtureEnv("RR_PG_DATABASE");
  const std::string user = testlib::FixtureEnv("RR_PGB_ADMIN_USER"), pass = testlib::FixtureEnv("RR_PGB_ADMIN_PASS");
  auto psql = [&](const std::string& sql) {
    return testlib::Run({"/usr/lib/postgresql/15/bin/psql", "-XAtq", "-v", "ON_ERROR_STOP=1", "-h", host, "-p",
                         port, "-U", testlib::FixtureEnv("RR_PG_SUPERUSER"), "-d", db, "-c", sql},
                        /*with_stderr=*/true);
  };
  // The console's admin also logs in to the server through the pooler, as the
  // forced connection does.
  auto made = psql("DROP ROLE IF EXISTS " + user + "; CREATE ROLE " + user + " LOGIN PASSWORD '" + pass +
                   "'; GRANT pg_read_all_stats TO " + user);
  ASSERT_EQ(made.status, 0) << made.out;
  {
    std::ofstream f(dir_ + "/pgb.json");
    f << R"({"host": ")" << host << R"(", "port": ")" << testlib::FixtureEnv("RR_PGB_PORT")
      << R"(", "user": ")" << user << R"(", "pass": ")" << pass << R"(", "db": "pgbouncer", "source_db": ")"
      << db << "\"}\n";
  }
  chmod((dir_ + "/pgb.json").c_str(), 0600);
  const std::vector<std::string> kQueryNames = {"host.totals.queries.tput", "host.totals.queries.time_us"};
  struct Case {
    bool force_metrics;
    char query_type;  // the type "host.totals.queries.tput" and ".time_us" arrive as
  } cases[] = {{/*force_metrics=*/true, 'c'}, {/*force_metrics=*/false, 'd'}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.force_metrics ? "forced server connection" : "lone PgBouncer");
    auto sink = testlib::aggrsink::UdpSink::Listen(testlib::aggrsink::Protocol::kBinary);
    ASSERT_TRUE(sink.ok()) << sink.error().text();
    auto counts = [&](const std::string& name, char type) {
      int n = 0;
      for (const auto& m : (*sink)->Metrics()) n += m.name == name && m.type == type;
      return n;
    };
    // Ready once the query figures and the PgBouncer pollers have both sent
    // for a few seconds.
    Run r = run({"-api-token", "t", "-fetch-config=false", "-credentials-file", dir_ + "/pgb.json",
                 "-enable-stat-stmts", "-pgbouncer-force-metrics=" + std::string(c.force_metrics ? "true" : "false"),
                 "-enable-explains", "false", "-aggr-uri", (*sink)->Addr(), "-aggr-bin-proto"},
                true,
                [&](const std::string&) {
                  return counts("host.totals.queries.tput", c.query_type) >= 3 &&
                         counts("pgsql.pgbouncer.totals.stats.total_requests.tput", 'd') >= 3;
                },
                60s);
    EXPECT_TRUE(r.stopped) << r.err;
    EXPECT_EQ(r.exit.status, 0) << r.err;
    for (const auto& d : (*sink)->Datagrams()) {
      // The empty one is the sender's probe of the address at start.
      EXPECT_TRUE(d.bytes.empty() || !d.metrics.empty()) << "a datagram of " << d.bytes.size() << " bytes did not decode";
    }
    std::map<std::string, std::set<char>> types;
    for (const auto& m : (*sink)->Metrics()) types[m.name].insert(m.type);
    for (const auto& [name, set] : types) {
      EXPECT_EQ(set.size(), 1u) << name << " arrived as " << std::string(set.begin(), set.end());
    }
    for (const auto& name : kQueryNames) {
      EXPECT_EQ(types[name], std::set<char>{c.query_type}) << name;
    }
  }
  (void)psql("DROP ROLE IF EXISTS " + user);
}

// Behind a lone PgBouncer the start-up ends at the PgBouncer pollers: the
// processlist and the Cloud SQL metrics never start there, yet the service
// was told "Initializing" for both for the agent's life. A feature switched
// off keeps reading Disabled.
TEST_F(StartupTest, LonePgBouncerReportsTheServerFeaturesUnsupported) {
  RR_NEED_FIXTURE("RR_PGB_PORT");
  {
    std::ofstream f(dir_ + "/pgb.json");
    f << R"({"host": ")" << testlib::FixtureEnv("RR_PG_HOST") << R"(", "port": ")"
      << testlib::FixtureEnv("RR_PGB_PORT") << R"(", "user": ")" << testlib::FixtureEnv("RR_PGB_ADMIN_USER")
      << R"(", "pass": ")" << testlib::FixtureEnv("RR_PGB_ADMIN_PASS") << R"(", "db": "pgbouncer"})" << "\n";
  }
  chmod((dir_ + "/pgb.json").c_str(), 0600);
  struct Case {
    std::vector<std::string> args;
    const char* processlist;
    const char* gcp;
  } cases[] = {
      // Statements mode asked for: "GCP Metrics" starts Initializing.
      {{"-enable-stat-stmts"}, "Unsupported", "Unsupported"},
      {{"-get-pg-stat-activity", "0", "-enable-gcp", "false"}, "Disabled", "Disabled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front());
    svc_->Reset();
    std::vector<std::string> args = {"-api-token", "t", "-fetch-config=false", "-credentials-file",
                                      dir_ + "/pgb.json", "-enable-explains", "false", "-enable-cloudwatch",
                                      "false"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Run r = run(args, true, [&](const std::string&) { return !publishedState("DB Processlist").empty(); },
                kFeaturesPublished);
    EXPECT_TRUE(r.stopped) << r.err;
    EXPECT_EQ(r.exit.status, 0) << r.err;
    EXPECT_NE(r.err.find("PgBouncer detected"), std::string::npos) << r.err;
    EXPECT_EQ(publishedState("DB Processlist"), c.processlist) << r.err;
    EXPECT_EQ(publishedState("GCP Metrics"), c.gcp) << r.err;
  }
}

}  // namespace

// A well-behaved sniffer's stream end to end, through the real agent with
// EXPLAINs on: every sample reaches the service once, with the values it was
// sent with (query id, latency in seconds, timestamps early or late, error,
// warnings, rules, plan), changed only where the pipeline means to change
// them: backquotes around the database trimmed, the placeholder user and
// database filled from the server's own view of the client, an empty text
// marked. A second connection after the first one closed is served, and a
// burst beyond the queues loses samples only by counted drops, never by
// duplication or change.
TEST_F(StartupTest, SniffedSamplesReachTheServiceAsSent) {
  RR_NEED_FIXTURE("RR_PG_HOST");
  // A client of the server with a known origin, held open so that the
  // activity poller sees it in pg_stat_activity.
  auto held = pq::DialOpen(pq::NewDefaultDialer(), pqtest::FixtureDsn(testlib::FixtureEnv("RR_PG_SUPERUSER")));
  ASSERT_TRUE(held.ok()) << held.error().text();
  auto port = pqtest::QueryOne(**held, "select inet_client_port()::text");
  ASSERT_TRUE(port.ok()) << port.error().text();
  const std::string origin = testlib::FixtureEnv("RR_PG_HOST") + ":" + *port;

  constexpr uint64_t kMaxId = 18446744073709551615ULL;
  auto base = [](uint64_t id) {
    api_client::QuerySample s;
    s.Query = id;
    s.Database = "shop";
    s.User = "app";
    s.Origin = "10.1.2.3:5555";
    s.Host = 7;
    s.Ts = 1700000000;
    s.Latency = 0.25;
    s.Text = api_client::Bytes("select * from t where id = $1");  // never explained
    return s;
  };
  struct Case {
    std::string name;
    api_client::QuerySample sent;
    std::function<void(core::Json&)> expect;  // the sent sample's JSON turned into what must arrive
  };
  std::vector<Case> first;  // on the first connection
  {
    Case c{"every field", base(kMaxId), nullptr};
    c.sent.ApplicationName = "web";
    c.sent.Latency = 0.000123456789;
    c.sent.SampleWarnings = 2;
    c.sent.Plan = "{\"Plan\":1}";
    c.sent.FailedRules = std::vector<api_client::RuleResult>{{"r1", "m1"}, {"r2", ""}};
    c.sent.ConnectionId = "c-9";
    c.sent.Internal = {{"k", api_client::Bytes("v")}};
    c.sent.TextEmptyReason = "kept";
    first.push_back(std::move(c));
  }
  {
    Case c{"failed statement, earlier second", base(2), nullptr};
    c.sent.Text = api_client::Bytes("select 1/0");
    c.sent.SampleError = "ERROR: division by zero (22012)";
    c.sent.Ts = 1699999990;
    c.sent.Latency = 12.5;
    first.push_back(std::move(c));
  }
  {
    Case c{"backquoted database", base(3), [](core::Json& j) { j["db"] = "shop"; }};
    c.sent.Database = "`shop`";
    c.sent.Truncated = true;
    first.push_back(std::move(c));
  }
  {
    Case c{"empty text marker", base(4), [](core::Json& j) {
             j["text"] = "";
             j["truncated"] = false;
             j["textEmptyReason"] = "text-empty";
           }};
    c.sent.Text = api_client::Bytes("/**/");
    c.sent.Truncated = true;
    first.push_back(std::move(c));
  }
  {
    Case c{"explainable", base(5), nullptr};
    c.sent.Database = testlib::FixtureEnv("RR_PG_DATABASE");
    // The role that ran it: on the superuser's connection the EXPLAIN plans as it.
    c.sent.User = testlib::FixtureEnv("RR_PG_SUPERUSER");
    c.sent.Text = api_client::Bytes("select relname from pg_class where relname = 'pg_am'");
    c.sent.Latency = 0.003;
    first.push_back(std::move(c));
  }
  std::vector<Case> second;  // on the second connection, once the pollers run
  {
    Case c{"placeholders filled from the server's view", base(6), [&](core::Json& j) {
             j["user"] = testlib::FixtureEnv("RR_PG_SUPERUSER");
             j["db"] = testlib::FixtureEnv("RR_PG_DATABASE");
           }};
    c.sent.User = "unknown_user";
    c.sent.Database = "unknown_database";
    c.sent.Origin = origin;
    second.push_back(std::move(c));
  }
  constexpr uint64_t kBurstFirst = 1000, kBurst = 600;

  auto send = [](const std::string& socket, const std::vector<api_client::QuerySample>& samples) {
    auto conn = npipe::DialTimeout(socket, 5s);
    if (!conn.ok()) return false;
    recstream::Writer w(**conn);
    for (const auto& s : samples) {
      if (!w.Write(s).ok()) return false;
    }
    (void)(*conn)->Close();
    return true;
  };
  // Every sample the service got, by query id; the count of each id.
  auto uploaded = [&] {
    std::map<uint64_t, std::vector<core::Json>> out;
    for (const auto& r : RequestsTo("/queries/samples")) {
      for (const auto& j : r.BodyJson()) {
        out[std::stoull(j.value("query", std::string("0")))].push_back(j);
      }
    }
    return out;
  };
  const std::string socket = dir_ + "/run/ri-rizar-oreruru_7/ipc";
  bool sent_first = false, sent_second = false;
  std::chrono::steady_clock::time_point pollers_at{}, last_change{};
  size_t last_count = 0;
  Run r = run({"-api-token", "t", "-fetch-config=false", "-enable-explains", "true"}, true,
              [&](const std::string& log) {
                const auto now = std::chrono::steady_clock::now();
                if (!sent_first && std::filesystem::exists(socket)) {
                  std::vector<api_client::QuerySample> v;
                  for (const auto& c : first) v.push_back(c.sent);
                  sent_first = send(socket, v);
                }
                if (pollers_at == std::chrono::steady_clock::time_point{} &&
                    log.find(kStartedPollers) != std::string::npos) {
                  pollers_at = now;
                }
                // A few polls of pg_stat_activity after the pollers started.
                if (sent_first && !sent_second && pollers_at != std::chrono::steady_clock::time_point{} &&
                    now - pollers_at > 3s) {
                  std::vector<api_client::QuerySample> v;
                  for (const auto& c : second) v.push_back(c.sent);
                  for (uint64_t i = 0; i < kBurst; ++i) {
                    auto s = base(kBurstFirst + i);
                    s.Truncated = true;
                    v.push_back(s);
                  }
                  sent_second = send(socket, v);
                  last_change = now;
                }
                if (!sent_second) return false;
                size_t n = 0;
                for (const auto& [id, v] : uploaded()) n += v.size();
                if (n != last_count) {
                  last_count = n;
                  last_change = now;
                }
                return now - last_change > 3s;  // nothing more arrives
              },
              90s);
  EXPECT_TRUE(sent_first && sent_second) << r.err;
  EXPECT_TRUE(r.stopped) << r.err;
  EXPECT_EQ(r.exit.status, 0) << r.err;

  auto got = uploaded();
  auto check = [&](const Case& c) {
    SCOPED_TRACE(c.name);
    auto it = got.find(c.sent.Query);
    ASSERT_NE(it, got.end()) << r.err;
    ASSERT_EQ(it->second.size(), 1u);
    core::Json want = core::Json::parse(*core::record::Encode(c.sent));
    if (c.expect) c.expect(want);
    core::Json have = it->second[0];
    // Only the explainable sample may gain a plan, or an EXPLAIN error.
    if (c.sent.Query == 5) {
      EXPECT_TRUE(have.contains("plan")) << have.dump();
      have.erase("plan");
    }
    EXPECT_EQ(have, want) << "got  " << have.dump() << "\nwant " << want.dump();
  };
  for (const auto& c : first) check(c);
  for (const auto& c : second) check(c);
  // Independent of the record's own writer: the values as the service reads them.
  {
    const auto& j = got[kMaxId].at(0);
    EXPECT_EQ(j.value("query", std::string()), "18446744073709551615");
    EXPECT_DOUBLE_EQ(j.value("latency", 0.0), 0.000123456789);
    EXPECT_EQ(j.value("ts", 0), 1700000000);
    EXPECT_EQ(j.value("host", 0), 7);
    EXPECT_EQ(j.value("text", std::string()), core::Base64Encode("select * from t where id = $1"));
    EXPECT_EQ(j.value("samplewarnings", 0), 2);
    EXPECT_EQ(j.value("plan", std::string()), "{\"Plan\":1}");
    EXPECT_FALSE(j.contains("Internal"));
    EXPECT_EQ(got[2].at(0).value("ts", 0), 1699999990);
  }
  // The burst: nothing duplicated or changed; what is missing was dropped
  // and said so.
  size_t burst = 0;
  for (uint64_t i = 0; i < kBurst; ++i) {
    auto it = got.find(kBurstFirst + i);
    if (it == got.end()) continue;
    ++burst;
    ASSERT_EQ(it->second.size(), 1u) << "query " << kBurstFirst + i;
    EXPECT_EQ(it->second[0].value("truncated", false), true);
  }
  // The intake's queue holds 256 samples; the second connection's own
  // samples come first in the same stream and take their slots when the
  // queue's reader is slow (a loaded machine), so at least the rest of the
  // queue's room is burst.
  EXPECT_GE(burst, 256u - second.size());
  if (burst < kBurst) {
    EXPECT_NE(r.err.find("collectQuerySamples: cannot queue sample"), std::string::npos) << burst;
  }
  size_t total = 0;
  for (const auto& [id, v] : got) total += v.size();
  EXPECT_EQ(total, first.size() + second.size() + burst) << "samples nobody sent";
}
