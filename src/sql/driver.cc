// driver.cc: the driver registry, the layer's sentinels and the small names.
#include "sql/driver.h"

#include <map>
#include <mutex>

#include "core/format.h"

namespace sql {

// Supplies the SQL layer's shared sentinel errors, the printable names of its enums, and a
// process-wide table of drivers keyed by name. Each sentinel is built on first call and returned
// by reference, so code such as the pool's bad-connection test can compare against it with Is.
// Register, Unregister, Drivers and lookupDriver work on one map and hold its mutex throughout
// their access to it.
const core::Error& ErrBadConn() {
  static const core::Error e = core::Error::Sentinel("driver: bad connection");
  return e;
}
const core::Error& ErrNoRows() {
  static const core::Error e = core::Error::Sentinel("sql: no rows in result set");
  return e;
}
const core::Error& ErrTxDone() {
  static const core::Error e =
      core::Error::Sentinel("sql: transaction has already been committed or rolled back");
  return e;
}
const core::Error& ErrConnDone() {
  static const core::Error e = core::Error::Sentinel("sql: connection is already closed");
  return e;
}
const core::Error& ErrDBClosed() {
  static const core::Error e = core::Error::Sentinel("sql: database is closed");
  return e;
}
const core::Error& ErrStmtClosed() {
  static const core::Error e = core::Error::Sentinel("sql: statement is closed");
  return e;
}
const core::Error& ErrRowsClosed() {
  static const core::Error e = core::Error::Sentinel("sql: Rows are closed");
  return e;
}
const core::Error& ErrScanMismatch() {
  static const core::Error e = core::Error::Sentinel("sql: the row does not fit the scan's destinations");
  return e;
}

const char* KindName(Kind k) {
  switch (k) {
    case Kind::kNull: return "null";
    case Kind::kInt64: return "int64";
    case Kind::kDouble: return "double";
    case Kind::kBool: return "bool";
    case Kind::kBytes: return "bytes";
    case Kind::kText: return "text";
    case Kind::kTime: return "time";
  }
  // Reached for a value that is no enumerator, such as what KindOf casts from the index of a
  // variant left valueless by an exception.
  return "unknown";
}

const char* ScanTypeName(ScanType t) {
  switch (t) {
    case ScanType::kAny: return "any";
    case ScanType::kBool: return "bool";
    case ScanType::kBytes: return "bytes";
    case ScanType::kInt64: return "int64";
    case ScanType::kInt32: return "int32";
    case ScanType::kInt16: return "int16";
    case ScanType::kDouble: return "double";
    case ScanType::kText: return "text";
    case ScanType::kTime: return "time";
  }
  // An out-of-range value reads the same as kAny, so the name alone cannot tell them apart.
  return "any";
}

std::string IsolationLevelName(IsolationLevel level) {
  switch (level) {
    case IsolationLevel::kDefault: return "Default";
    case IsolationLevel::kReadUncommitted: return "Read Uncommitted";
    case IsolationLevel::kReadCommitted: return "Read Committed";
    case IsolationLevel::kWriteCommitted: return "Write Committed";
    case IsolationLevel::kRepeatableRead: return "Repeatable Read";
    case IsolationLevel::kSnapshot: return "Snapshot";
    case IsolationLevel::kSerializable: return "Serializable";
    case IsolationLevel::kLinearizable: return "Linearizable";
  }
  return core::Sprintf("IsolationLevel(%d)", static_cast<int>(level));
}

// LastInsertId comes here when last_insert_id_ is empty, as Affected leaves it.
const core::Error& ExecResult::noLastInsertId() {
  // Built once and never freed, so the reference stays valid even during static destruction.
  static const auto* no_id = new core::Error("LastInsertId is not supported by this driver");
  return *no_id;
}

namespace {

struct Registry {
  std::mutex mu;
  // std::less<> lets find take a string_view without building a string; the key order is what
  // sorts Drivers.
  std::map<std::string, std::shared_ptr<Driver>, std::less<>> drivers;
};

Registry& registry() {
  static auto* r = new Registry;  // drivers outlive static destruction of their users
  return *r;
}

}  // namespace

core::Status Register(std::string name, std::shared_ptr<Driver> driver) {
  // No null is ever stored, so a null from lookupDriver can only mean an unregistered name.
  if (!driver) return core::Error("sql: Register driver is nil");
  auto& r = registry();
  std::lock_guard lk(r.mu);
  // Check and insert share one lock: of two concurrent calls with the same name, one succeeds and
  // the other gets the error.
  if (r.drivers.count(name) != 0) {
    return core::Error(core::Sprintf("sql: Register called twice for driver %s", name));
  }
  r.drivers.emplace(std::move(name), std::move(driver));
  return core::Ok();
}

std::vector<std::string> Drivers() {
  auto& r = registry();
  std::lock_guard lk(r.mu);
  std::vector<std::string> names;
  for (const auto& [n, d] : r.drivers) names.push_back(n);
  return names;
}

bool Unregister(std::string_view name) {
  auto& r = registry();
  std::lock_guard lk(r.mu);
  auto it = r.drivers.find(name);
  if (it == r.drivers.end()) return false;
  // If this was the last reference, the driver's destructor runs here under the lock, so it must
  // not call back into the registry.
  r.drivers.erase(it);
  return true;
}

// Used by sql::Open (db.cc).
std::shared_ptr<Driver> lookupDriver(std::string_view name) {
  auto& r = registry();
  std::lock_guard lk(r.mu);
  auto it = r.drivers.find(name);
  // The shared_ptr is copied before the lock is released, so a later Unregister cannot destroy the
  // driver while the caller holds it.
  return it == r.drivers.end() ? nullptr : it->second;
}

}  // namespace sql
