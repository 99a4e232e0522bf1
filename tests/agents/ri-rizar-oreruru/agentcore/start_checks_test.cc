// The built agent whose start-up checks cannot be answered at that moment
// (the cluster status, the helper functions): what they start still starts,
// and reads once the server answers.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agents/common/child_process.h"
#include "agents/ri-rizar-oreruru/testpg/scratch.h"
#include "testlib/fakeservice/fake_service.h"
#include "testlib/wait/wait_until.h"

namespace {

using namespace std::chrono_literals;
using testlib::fakeservice::Answer;
using testlib::fakeservice::FakeService;

std::string agent() { return std::string(RR_TOOL_DIR) + "/ri-rizar-oreruru"; }

// A plain-HTTP service that takes whatever the agent sends.
core::Result<std::unique_ptr<FakeService>> acceptingService() {
  testlib::fakeservice::Options o;
  o.tls = false;
  auto svc = FakeService::Start(o);
  if (!svc.ok()) return svc;
  (*svc)->Route("GET", "/api/v2/hosts", Answer::Json(200, R"({"data":[]})"));
  (*svc)->SetDefault(Answer::Json(200, "{}"));
  return svc;
}

// The built agent on the scratch server as postgres, logging to `log_fd`,
// its folders in a temporary one of its own; ended (SIGTERM) and its folder
// removed when it goes out of scope.
class AgentRun {
 public:
  AgentRun(const std::string& api, int port, int log_fd, const std::vector<std::string>& more) {
    char tmpl[] = "/tmp/rr-start-check.XXXXXX";
    dir_ = mkdtemp(tmpl);
    std::ofstream(dir_ + "/creds.json") << R"({"host":"127.0.0.1","port":")" << port
                                        << R"(","user":"postgres","db":"postgres"})";
    std::vector<std::string> args = {
        "-i", "PATH=/usr/bin:/bin", "AWS_EC2_METADATA_DISABLED=true", agent(), "-host-id", "1", "-api-token", "x",
        "-fetch-config=false", "-api-uri", api, "-log-type", "stderr", "-lock-dir", dir_ + "/lock",
        "-run-dir", dir_ + "/run", "-config-file", "", "-aggr-uri", "127.0.0.1:9", "-credentials-file",
        dir_ + "/creds.json", "-enable-cloudwatch=false", "-enable-gcp=false", "-enable-cloud-tags=false"};
    args.insert(args.end(), more.begin(), more.end());
    child_ = testutil::Spawn("/usr/bin/env", args, -1, log_fd);
  }
  ~AgentRun() {
    kill(child_.pid, SIGTERM);
    (void)testutil::Wait(child_, std::chrono::seconds(60));
    testpg::Run({"rm", "-rf", dir_});
  }
  AgentRun(const AgentRun&) = delete;
  AgentRun& operator=(const AgentRun&) = delete;

 private:
  std::string dir_;
  testutil::Child child_;
};

class StartCheckAgentRun : public testpg::ScratchSuite {};

// Guards the start-up that left the replication task off when its cluster
// check timed out (here on the replication view an application holds locked
// past the agent's statement timeout): no status read, role report or
// replication event came for the rest of the agent's life.
TEST_F(StartCheckAgentRun, CheckThatTimedOutStillStartsTheReplicationTask) {
  if (access(agent().c_str(), X_OK) != 0) GTEST_SKIP() << "build ri-rizar-oreruru first";
  auto svc = acceptingService();
  ASSERT_TRUE(svc.ok());

  // The agent's own connections must be open before the replication view
  // is locked (a new connection to its database then waits too): the start
  // is held at its pg_stat_statements check, which reads that view.
  pg_->MustPsql("CREATE EXTENSION IF NOT EXISTS pg_stat_statements");
  auto gate_db = pg_->Open("postgres");
  auto gate = gate_db.Begin();
  ASSERT_TRUE(gate.ok());
  ASSERT_TRUE(gate->Exec("LOCK TABLE public.pg_stat_statements IN ACCESS EXCLUSIVE MODE").ok());
  // The server uses wal senders (its defaults), so the cluster check counts
  // the replication view's rows: that count waits behind this lock.
  auto app_db = pg_->Open("postgres");
  auto app = app_db.Begin();
  ASSERT_TRUE(app.ok());

  testutil::TempFile log;
  std::optional<AgentRun> run(std::in_place, (*svc)->BaseUrl(), pg_->Port(), log.fd(),
                              std::vector<std::string>{"-enable-stat-stmts=true"});
  // The agent waits for the pg_stat_statements lock: its connections are open.
  const bool held = pg_->WaitTrue(
      "SELECT EXISTS (SELECT 1 FROM pg_locks l JOIN pg_database d ON d.oid = l.database WHERE NOT l.granted "
      "AND d.datname = 'postgres' AND l.relation = (SELECT oid FROM pg_class WHERE relname = 'pg_stat_statements'))",
      60s);
  if (held) {
    EXPECT_TRUE(app->Exec("LOCK TABLE pg_catalog.pg_stat_replication IN ACCESS EXCLUSIVE MODE").ok());
  }
  (void)gate->Rollback();
  auto has = [&](const char* text) { return log.Read().find(text) != std::string::npos; };

  // The agent's statement timeout ends the check's count.
  const bool check_failed = held && testlib::WaitUntil([&] { return has("cannot poll cluster status:"); }, 120s, 50ms);
  (void)app->Rollback();
  // The task's next read finds the view free and logs the state it read.
  const bool task_read = check_failed && testlib::WaitUntil([&] { return has("WalSendAvail:"); }, 60s, 50ms);

  run.reset();
  ASSERT_TRUE(held) << "the start never reached its pg_stat_statements check: " << log.Read();
  ASSERT_TRUE(check_failed) << log.Read();
  EXPECT_TRUE(task_read) << log.Read();
}

}  // namespace

namespace {

// Guards the start-up whose helper-function check timed out (here on a
// version function waiting for a lock an application holds past the agent's
// statement timeout): it read as no helper functions for the agent's life.
// Made again, the check finds them once the lock is let go.
TEST_F(StartCheckAgentRun, HelperCheckThatTimedOutIsMadeAgain) {
  if (access(agent().c_str(), X_OK) != 0) GTEST_SKIP() << "build ri-rizar-oreruru first";
  auto svc = acceptingService();
  ASSERT_TRUE(svc.ok());

  pg_->MustPsql(
      "CREATE SCHEMA IF NOT EXISTS quorvantide; "
      "CREATE OR REPLACE FUNCTION quorvantide.get_func_version() RETURNS text LANGUAGE sql AS "
      "$$ SELECT pg_advisory_xact_lock_shared(4242); SELECT 'PG96-20211012'::text $$");
  auto app_db = pg_->Open("postgres");
  auto app = app_db.Begin();
  ASSERT_TRUE(app.ok());
  ASSERT_TRUE(app->Exec("SELECT pg_advisory_xact_lock(4242)").ok());

  testutil::TempFile log;
  std::optional<AgentRun> run(std::in_place, (*svc)->BaseUrl(), pg_->Port(), log.fd(), std::vector<std::string>{});
  const std::string waiting =
      "SELECT EXISTS (SELECT 1 FROM pg_locks WHERE locktype = 'advisory' AND objid = 4242 AND NOT granted)";
  // The check waits for the lock, then the agent's statement timeout ends it.
  const bool waited = pg_->WaitTrue(waiting, 60s);
  const bool timed_out = waited && pg_->WaitTrue("SELECT NOT " + waiting.substr(7), 60s);
  (void)app->Rollback();
  const bool found = timed_out && testlib::WaitUntil(
                                      [&] {
                                        return log.Read().find("Helper functions PG96-20211012 >=") !=
                                               std::string::npos;
                                      },
                                      90s, 50ms);

  run.reset();
  pg_->MustPsql("DROP SCHEMA quorvantide CASCADE");
  ASSERT_TRUE(timed_out) << log.Read();
  EXPECT_TRUE(found) << log.Read();
}

}  // namespace
