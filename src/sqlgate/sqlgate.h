// sqlgate.h: a database handle over the generic SQL layer that runs at most n
// operations at a time, each holding one of the handle's n slots until its
// work is over (for Rows, Row and Tx: until they are read, scanned or ended).
//
//   sqlgate::SetConcurrency(1);                      // handles opened from now on
//   auto db = sqlgate::Open("postgres", url);
//   auto rows = db->Query("select ...");             // holds the slot
//   while (rows->Next()) ...                         // false: slot given back
//
// Slots are served in the order the waiters came. Rows, Row and Tx give their
// slot back also when destroyed unfinished (a Tx rolls back first), so an
// exception in a poller cannot block a handle for good. Still, with one slot a
// task that starts a second operation on a handle while it holds an unfinished
// Rows, Row or Tx of that handle waits forever.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "core/chan.h"
#include "core/clock.h"
#include "core/result.h"
#include "core/semaphore.h"
#include "sql/sql.h"

namespace sqlgate {

// The slot count for handles opened from now on; below 1 means unlimited.
void SetConcurrency(int64_t n);
int64_t Concurrency();

struct State;

// One taken slot (and its usage watcher); given back once, at the latest when
// destroyed.
class Slot {
 public:
  Slot() = default;
  Slot(Slot&& o) noexcept { *this = std::move(o); }
  Slot& operator=(Slot&& o) noexcept;
  ~Slot() { Release(); }
  // Idempotent.
  void Release();
  bool Held() const { return held_; }

 private:
  friend struct State;
  std::shared_ptr<State> s_;
  bool held_ = false;
  std::optional<core::Chan<bool>> stop_;  // the usage watcher's stop queue
};

class Rows {
 public:
  Rows() = default;
  Rows(Rows&&) noexcept = default;
  Rows& operator=(Rows&& o) noexcept;
  ~Rows();

  // False at the end or on an error; the slot is then given back.
  bool Next();
  template <typename... T>
  core::Status Scan(T*... targets) {
    return rows_.Scan(targets...);
  }
  core::Status ScanInto(std::span<const sql::Dest> targets) { return rows_.ScanInto(targets); }
  core::Result<std::vector<std::string>> Columns() const { return rows_.Columns(); }
  core::Status Err() const { return rows_.Err(); }
  bool NextResultSet() { return rows_.NextResultSet(); }
  // Ends the result and gives the slot back; the generic close's error.
  core::Status Close();

 private:
  friend class DB;
  friend class Stmt;
  Rows(sql::Rows rows, Slot slot) : rows_(std::move(rows)), slot_(std::move(slot)) {}
  sql::Rows rows_;
  Slot slot_;
};

class Row {
 public:
  Row(Row&&) noexcept = default;
  Row& operator=(Row&& o) noexcept;
  ~Row();

  // The query's error, ErrNoRows for an empty result, or the scan's error;
  // the slot is given back in every case.
  template <typename... T>
  core::Status Scan(T*... targets) {
    auto st = row_.Scan(targets...);
    slot_.Release();
    return st;
  }

 private:
  friend class DB;
  friend class Stmt;
  Row(sql::Row row, Slot slot) : row_(std::move(row)), slot_(std::move(slot)) {}
  sql::Row row_;
  Slot slot_;
};

class Tx {
 public:
  Tx() = default;
  Tx(Tx&&) noexcept = default;
  Tx& operator=(Tx&& o) noexcept;
  // An unfinished transaction rolls back, then the slot is given back.
  ~Tx();

  // Statements run inside the transaction, within the slot it holds.
  template <typename... A>
  core::Result<sql::ExecResult> Exec(std::string_view query, const A&... args) {
    return tx_.Exec(query, args...);
  }
  template <typename... A>
  sql::Row QueryRow(std::string_view query, const A&... args) {
    return tx_.QueryRow(query, args...);
  }
  template <typename... A>
  core::Result<sql::Rows> Query(std::string_view query, const A&... args) {
    return tx_.Query(query, args...);
  }
  core::Result<sql::Stmt> Prepare(std::string_view query) { return tx_.Prepare(query); }

  // End the transaction and give the slot back, also when they fail; a
  // second end gives nothing back.
  core::Status Commit();
  core::Status Rollback();
  // sql::Tx::ConnID: the session the transaction runs on.
  uint64_t ConnID() const { return tx_.ConnID(); }

 private:
  friend class DB;
  Tx(sql::Tx tx, Slot slot) : tx_(std::move(tx)), slot_(std::move(slot)) {}
  sql::Tx tx_;
  Slot slot_;
};

class DB;

// A prepared statement whose executions take slots of its DB; it holds none.
class Stmt {
 public:
  Stmt() = default;
  template <typename... A>
  core::Result<sql::ExecResult> Exec(const A&... args);
  template <typename... A>
  core::Result<Rows> Query(const A&... args);
  template <typename... A>
  Row QueryRow(const A&... args);
  core::Status Close() { return stmt_.Close(); }

 private:
  friend class DB;
  Stmt(sql::Stmt stmt, std::shared_ptr<State> s) : stmt_(std::move(stmt)), s_(std::move(s)) {}
  sql::Stmt stmt_;
  std::shared_ptr<State> s_;
};

struct State : std::enable_shared_from_this<State> {
  sql::DB db;
  core::Clock* clock = nullptr;
  int64_t max_conns = 0;
  std::unique_ptr<core::FairSemaphore> sem;  // absent when unlimited

  std::shared_mutex block_mu;
  std::optional<core::Chan<core::Duration>> block_ch;

  std::shared_mutex usage_mu;
  core::Duration usage_timeout{0};
  std::optional<core::Chan<std::string>> usage_ch;

  std::atomic<int64_t> watchers{0};  // usage watcher tasks alive

  // Takes a slot, waiting behind earlier waiters when none is free.
  Slot Take();
};

class DB {
 public:
  DB() = default;

  int64_t MaxConns() const { return s_ ? s_->max_conns : 0; }
  // Reaches the pool only on an unlimited handle.
  void SetMaxIdleConns(int64_t n);
  // Where waits for a slot are reported (the send waits for a reader). The
  // queue installed before is closed, which also ends a report waiting on it
  // (that report is dropped); nullopt stops the reports. So a queue must not
  // be installed twice.
  void SetBlockDurationCh(std::optional<core::Chan<core::Duration>> ch);
  // After `timeout`, a slot holder's call stack (captured when it took the
  // slot) is sent to the queue (the send waits for a reader). nullopt: off.
  // Returns at once even while a report waits on the queue installed before;
  // that queue is not closed here: its owner reads or closes it, which ends
  // the waiting report.
  void SetUsageTimeout(std::optional<core::Chan<std::string>> ch, core::Duration timeout);

  core::Status Ping();
  template <typename... A>
  core::Result<sql::ExecResult> Exec(std::string_view query, const A&... args) {
    auto slot = s_->Take();
    return s_->db.Exec(query, args...);  // the slot goes back as it leaves scope
  }
  template <typename... A>
  core::Result<Rows> Query(std::string_view query, const A&... args) {
    auto slot = s_->Take();
    auto r = s_->db.Query(query, args...);
    if (!r) return r.error();
    return Rows(std::move(*r), std::move(slot));
  }
  template <typename... A>
  Row QueryRow(std::string_view query, const A&... args) {
    auto slot = s_->Take();
    return Row(s_->db.QueryRow(query, args...), std::move(slot));
  }
  core::Result<Stmt> Prepare(std::string_view query);
  // "BEGIN" with the default options.
  core::Result<Tx> Begin() { return BeginTx({}); }
  core::Result<Tx> BeginTx(sql::TxOptions opts);

  // Closes the generic handle and its connections (takes no slot).
  core::Status Close() { return s_ ? s_->db.Close() : core::Ok(); }
  // The generic handle itself: its operations take no slot.
  sql::DB& Generic() { return s_->db; }

  // For tests and statistics: tasks waiting for a slot, slots free, usage
  // watchers alive.
  int64_t Waiting() const { return s_ && s_->sem ? s_->sem->Waiting() : 0; }
  int64_t FreeSlots() const { return s_ && s_->sem ? s_->sem->Free() : 0; }
  int64_t Watchers() const { return s_ ? s_->watchers.load() : 0; }

 private:
  friend core::Result<DB> Open(std::string_view, std::string_view, core::Clock&);
  explicit DB(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

// Opens the generic handle (its error unchanged) with Concurrency() slots.
// No connection is made before the first operation. `clock` times the waits
// and the usage timeout.
core::Result<DB> Open(std::string_view driver, std::string_view data_source,
                      core::Clock& clock = core::RealClock());

template <typename... A>
core::Result<sql::ExecResult> Stmt::Exec(const A&... args) {
  auto slot = s_->Take();
  return stmt_.Exec(args...);
}
template <typename... A>
core::Result<Rows> Stmt::Query(const A&... args) {
  auto slot = s_->Take();
  auto r = stmt_.Query(args...);
  if (!r) return r.error();
  return Rows(std::move(*r), std::move(slot));
}
template <typename... A>
Row Stmt::QueryRow(const A&... args) {
  auto slot = s_->Take();
  return Row(stmt_.QueryRow(args...), std::move(slot));
}

}  // namespace sqlgate
