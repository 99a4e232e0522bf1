// scratch.h: PostgreSQL clusters of a test's own (scripts/pg-scratch), for
// tests that change a server and so cannot use the shared fixture, and psql
// and handle helpers for them.
//
//   auto pg = testpg::Scratch::Start({"shared_preload_libraries = 'pg_stat_statements'"});
//   if (!pg) GTEST_SKIP() ...   (see TESTPG_NEED_SERVERS)
//   pg->Psql("CREATE EXTENSION pg_stat_statements");
//   auto db = pg->Open("postgres");
//
// The cluster is stopped and its folder removed when the object goes.
#pragma once

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pq/driver.h"
#include "sqlgate/sqlgate.h"
#include "testlib/fixture/fixture.h"
#include "testlib/run/run.h"
#include "testlib/wait/wait_until.h"

namespace testpg {

inline const char* kPgBin = "/usr/lib/postgresql/15/bin";

inline bool HaveServerBinaries() {
  return access((std::string(kPgBin) + "/initdb").c_str(), X_OK) == 0;
}
inline bool RequireServers() { return testlib::RequireFixture(); }
#define TESTPG_NEED_SERVERS()                                                        \
  do {                                                                               \
    if (!::testpg::HaveServerBinaries()) {                                           \
      if (::testpg::RequireServers()) FAIL() << "PostgreSQL 15 binaries missing";   \
      GTEST_SKIP() << "no PostgreSQL 15 binaries";                                   \
    }                                                                                \
  } while (0)

// Runs argv without a shell: the shared helper.
using RunResult = testlib::RunResult;
using testlib::Run;

inline std::string Script() { return std::string(RR_SOURCE_DIR) + "/scripts/pg-scratch"; }

class Scratch {
 public:
  // A new primary with these extra configuration lines; nullptr on failure
  // (the test fails with the script's output).
  static std::unique_ptr<Scratch> Start(const std::vector<std::string>& conf = {}) {
    auto s = std::unique_ptr<Scratch>(new Scratch());
    std::vector<std::string> argv = {Script(), "start", s->dir_};
    argv.insert(argv.end(), conf.begin(), conf.end());
    if (!s->launch(argv)) return nullptr;
    return s;
  }
  // A streaming standby of a running primary (pg_basebackup -R).
  static std::unique_ptr<Scratch> Standby(const Scratch& primary) {
    auto s = std::unique_ptr<Scratch>(new Scratch());
    if (!s->launch({Script(), "standby", s->dir_, primary.dir_})) return nullptr;
    return s;
  }
  ~Scratch() {
    Run({Script(), "stop", dir_});
    rmdir(parent_.c_str());
  }

  int Port() const { return port_; }
  const std::string& Dir() const { return dir_; }
  std::string LogFile() const { return dir_ + "/postgres.log"; }

  // psql -XAtq as `user` on `db`, stopping at the first error. Lines of output.
  std::optional<std::vector<std::string>> Psql(const std::string& sql,
                                               const std::string& db = "postgres",
                                               const std::string& user = "postgres") const {
    auto rr = Run({std::string(kPgBin) + "/psql", "-X", "-A", "-t", "-q", "-v", "ON_ERROR_STOP=1",
                   "-h", "127.0.0.1", "-p", std::to_string(port_), "-U", user, "-d", db, "-c", sql});
    if (rr.status != 0) return std::nullopt;
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < rr.out.size()) {
      size_t nl = rr.out.find('\n', start);
      if (nl == std::string::npos) nl = rr.out.size();
      lines.push_back(rr.out.substr(start, nl - start));
      start = nl + 1;
    }
    return lines;
  }
  // As Psql, failing the test when psql fails.
  void MustPsql(const std::string& sql, const std::string& db = "postgres",
                const std::string& user = "postgres") const {
    ASSERT_TRUE(Psql(sql, db, user).has_value()) << sql;
  }
  // Waits until `sql` (one boolean) is true: for conditions the server makes
  // true by itself (replication catching up, a session reaching a state).
  bool WaitTrue(const std::string& sql, std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
    return testlib::WaitUntil(
        [&] {
          auto out = Psql(sql);
          return out && !out->empty() && out->front() == "t";
        },
        limit, /*every=*/std::chrono::milliseconds(10));
  }

  std::string Dsn(const std::string& db, const std::string& user = "postgres",
                  const std::string& extra = "") const {
    std::string d = "host=127.0.0.1 port=" + std::to_string(port_) + " dbname=" + db +
                    " user=" + user + " sslmode=disable";
    if (!extra.empty()) d += " " + extra;
    return d;
  }
  // A handle with one operation slot, as the agent opens them.
  sqlgate::DB Open(const std::string& db, const std::string& user = "postgres",
                   const std::string& extra = "") const {
    pq::RegisterDriver();
    sqlgate::SetConcurrency(1);
    auto h = sqlgate::Open("postgres", Dsn(db, user, extra));
    EXPECT_TRUE(h.ok());
    return h.ok() ? *h : sqlgate::DB();
  }

  // pg_ctl ARGS as the server's account (stop, promote, ...).
  RunResult PgCtl(const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {Script(), "pgctl", dir_};
    argv.insert(argv.end(), args.begin(), args.end());
    return Run(argv, /*with_stderr=*/true);
  }

 private:
  Scratch() {
    char tmpl[] = "/tmp/rr-pgscratch.XXXXXX";
    char* p = mkdtemp(tmpl);
    parent_ = p ? p : "/tmp/rr-pgscratch.failed";
    // The server's account must reach the cluster folder below.
    chmod(parent_.c_str(), 0755);
    dir_ = parent_ + "/c";
  }
  bool launch(const std::vector<std::string>& argv) {
    auto rr = Run(argv, /*with_stderr=*/true);
    if (rr.status != 0) {
      ADD_FAILURE() << "pg-scratch failed: " << rr.out;
      return false;
    }
    port_ = std::atoi(rr.out.c_str() + (rr.out.rfind('\n', rr.out.size() - 2) == std::string::npos
                                            ? 0
                                            : rr.out.rfind('\n', rr.out.size() - 2) + 1));
    return port_ > 0;
  }
  std::string parent_;
  std::string dir_;
  int port_ = 0;
};

// A test suite sharing one cluster with pg_stat_statements preloaded; each
// test makes its own databases in it.
class ScratchSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { StartSuiteCluster({"shared_preload_libraries = 'pg_stat_statements'"}); }
  // For suites that need other settings: call from their own SetUpTestSuite.
  static void StartSuiteCluster(const std::vector<std::string>& conf) {
    if (!HaveServerBinaries() || pg_ != nullptr) return;
    pg_ = Scratch::Start(conf).release();
  }
  static void TearDownTestSuite() {
    delete pg_;
    pg_ = nullptr;
  }
  void SetUp() override {
    TESTPG_NEED_SERVERS();
    ASSERT_NE(pg_, nullptr);
  }
  // A fresh database, with the extension unless told otherwise.
  static void NewDatabase(const std::string& name, bool extension = true) {
    pg_->MustPsql("CREATE DATABASE " + name);
    if (extension) pg_->MustPsql("CREATE EXTENSION pg_stat_statements", name);
  }
  static inline Scratch* pg_ = nullptr;
};

}  // namespace testpg
