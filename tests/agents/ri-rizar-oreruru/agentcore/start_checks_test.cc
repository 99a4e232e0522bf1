// The built agent whose start-up checks cannot be answered at that moment
// (the cluster status, the helper functions): what they start still starts,
// and reads once the server answers.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>

#include "agents/common/child_process.h"
#include "agents/ri-rizar-oreruru/testpg/scratch.h"
#include "testlib/fakeservice/fake_service.h"
#include "testlib/wait/wait_until.h"

namespace {

using namespace std::chrono_literals;
using testlib::fakeservice::Answer;
using testlib::fakeservice::FakeService;

std::string agent() { return std::string(RR_TOOL_DIR) + "/ri-rizar-oreruru"; }

class StartCheckAgentRun : public testpg::ScratchSuite {};

// Guards the start-up that left the replication task off when its cluster
// check timed out (here on the replication view an application holds locked
// past the agent's statement timeout): no status read, role report or
// replication event came for the rest of the agent's life.
TEST_F(StartCheckAgentRun, CheckThatTimedOutStillStartsTheReplicationTask) {
  if (access(agent().c_str(), X_OK) != 0) GTEST_SKIP() << "build ri-rizar-oreruru first";
  testlib::fakeservice::Options o;
  o.tls = false;
  auto svc = FakeService::Start(o);
  ASSERT_TRUE(svc.ok());
  (*svc)->Route("GET", "/api/v2/hosts", Answer::Json(200, R"({"data":[]})"));
  (*svc)->SetDefault(Answer::Json(200, "{}"));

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

  char tmpl[] = "/tmp/rr-cluster-check.XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  std::ofstream(dir + "/creds.json") << R"({"host":"127.0.0.1","port":")" << pg_->Port()
                                     << R"(","user":"postgres","db":"postgres"})";
  testutil::TempFile log;
  auto child = testutil::Spawn(
      "/usr/bin/env",
      {"-i", "PATH=/usr/bin:/bin", "AWS_EC2_METADATA_DISABLED=true", agent(), "-host-id", "1", "-api-token", "x",
       "-fetch-config=false", "-api-uri", (*svc)->BaseUrl(), "-log-type", "stderr", "-lock-dir", dir + "/lock",
       "-run-dir", dir + "/run", "-config-file", "", "-aggr-uri", "127.0.0.1:9", "-credentials-file",
       dir + "/creds.json", "-enable-cloudwatch=false", "-enable-gcp=false", "-enable-cloud-tags=false",
       "-enable-stat-stmts=true"},
      -1, log.fd());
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

  kill(child.pid, SIGTERM);
  (void)testutil::Wait(child, 60s);
  testpg::Run({"rm", "-rf", dir});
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
  testlib::fakeservice::Options o;
  o.tls = false;
  auto svc = FakeService::Start(o);
  ASSERT_TRUE(svc.ok());
  (*svc)->Route("GET", "/api/v2/hosts", Answer::Json(200, R"({"data":[]})"));
  (*svc)->SetDefault(Answer::Json(200, "{}"));

  pg_->MustPsql(
      "CREATE SCHEMA IF NOT EXISTS quorvantide; "
      "CREATE OR REPLACE FUNCTION quorvantide.get_func_version() RETURNS text LANGUAGE sql AS "
      "$$ SELECT pg_advisory_xact_lock_shared(4242); SELECT 'PG96-20211012'::text $$");
  auto app_db = pg_->Open("postgres");
  auto app = app_db.Begin();
  ASSERT_TRUE(app.ok());
  ASSERT_TRUE(app->Exec("SELECT pg_advisory_xact_lock(4242)").ok());

  char tmpl[] = "/tmp/rr-helper-check.XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  std::ofstream(dir + "/creds.json") << R"({"host":"127.0.0.1","port":")" << pg_->Port()
                                     << R"(","user":"postgres","db":"postgres"})";
  testutil::TempFile log;
  auto child = testutil::Spawn(
      "/usr/bin/env",
      {"-i", "PATH=/usr/bin:/bin", "AWS_EC2_METADATA_DISABLED=true", agent(), "-host-id", "1", "-api-token", "x",
       "-fetch-config=false", "-api-uri", (*svc)->BaseUrl(), "-log-type", "stderr", "-lock-dir", dir + "/lock",
       "-run-dir", dir + "/run", "-config-file", "", "-aggr-uri", "127.0.0.1:9", "-credentials-file",
       dir + "/creds.json", "-enable-cloudwatch=false", "-enable-gcp=false", "-enable-cloud-tags=false"},
      -1, log.fd());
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

  kill(child.pid, SIGTERM);
  (void)testutil::Wait(child, 60s);
  testpg::Run({"rm", "-rf", dir});
  pg_->MustPsql("DROP SCHEMA quorvantide CASCADE");
  ASSERT_TRUE(timed_out) << log.Read();
  EXPECT_TRUE(found) << log.Read();
}

}  // namespace
