// scripted.h: a database handle whose statements answer from a script, for
// the few cases a real PostgreSQL 15 cannot show (a server without
// pg_stat_clear_snapshot(), connections failing on cue). Each Exec takes the
// next scripted answer; the statements run are recorded.
#pragma once

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sql/sql.h"
#include "sqlgate/sqlgate.h"

namespace testpg {

struct ScriptState {
  std::mutex mu;
  std::deque<std::optional<core::Error>> answers;  // nullopt or none left: success
  std::vector<std::string> ran;

  void Push(core::Status s) {
    std::lock_guard lk(mu);
    answers.push_back(s.ok() ? std::nullopt : std::optional<core::Error>(s.error()));
  }
  std::vector<std::string> Ran() {
    std::lock_guard lk(mu);
    return ran;
  }
  core::Status Next(std::string_view q) {
    std::lock_guard lk(mu);
    ran.emplace_back(q);
    if (answers.empty()) return core::Ok();
    std::optional<core::Error> e = std::move(answers.front());
    answers.pop_front();
    if (e) return *e;
    return core::Ok();
  }
};

class ScriptedConn : public sql::DriverConn {
 public:
  explicit ScriptedConn(std::shared_ptr<ScriptState> s) : s_(std::move(s)) {}
  core::Result<std::unique_ptr<sql::DriverStmt>> Prepare(std::string_view) override {
    return core::Error("scripted: prepare not supported");
  }
  core::Status Close() override { return core::Ok(); }
  core::Result<std::unique_ptr<sql::DriverTx>> BeginTx(const core::Context&, sql::TxOptions) override {
    return core::Error("scripted: transactions not supported");
  }
  core::Result<std::unique_ptr<sql::DriverRows>> Query(const core::Context&, std::string_view q,
                                                       std::span<const sql::Value>) override {
    auto st = s_->Next(q);
    if (!st) return st.error();
    return core::Error("scripted: queries return no rows");
  }
  core::Result<sql::ExecResult> Exec(const core::Context&, std::string_view q,
                                     std::span<const sql::Value>) override {
    auto st = s_->Next(q);
    if (!st) return st.error();
    return sql::ExecResult::Affected(0);
  }
  core::Status Ping(const core::Context&) override { return core::Ok(); }

 private:
  std::shared_ptr<ScriptState> s_;
};

class ScriptedDriver : public sql::Driver {
 public:
  explicit ScriptedDriver(std::shared_ptr<ScriptState> s) : s_(std::move(s)) {}
  core::Result<std::unique_ptr<sql::DriverConn>> Open(std::string_view) override {
    return std::unique_ptr<sql::DriverConn>(new ScriptedConn(s_));
  }

 private:
  std::shared_ptr<ScriptState> s_;
};

// A one-slot handle over a new scripted driver.
inline sqlgate::DB OpenScripted(const std::shared_ptr<ScriptState>& s) {
  static std::atomic<int> n{0};
  std::string name = "scripted-" + std::to_string(n++);
  (void)sql::Register(name, std::make_shared<ScriptedDriver>(s));
  sqlgate::SetConcurrency(1);
  auto db = sqlgate::Open(name, "script");
  return db.ok() ? *db : sqlgate::DB();
}

// A server error with its SQLSTATE, as the PostgreSQL client reports one.
inline core::Error ServerError(const std::string& code, const std::string& message) {
  return core::Error("pq: " + message, code);
}

}  // namespace testpg
