// driver.h: the interface a database driver implements for the generic SQL
// layer (sql::DB), and the values, results and sentinels both sides share.
//
// Threading: a Driver is used by many tasks at once. A DriverConn, and the
// statements, rows and transactions made from it, are used by one task at a
// time; the pool guarantees it. The layer closes (Close) every statement,
// rows and transaction object before it closes their connection, and closes
// each object before destroying it; destructors of driver objects must not do
// I/O.
//
// Errors: a driver answers sql::ErrBadConn() (or an error wrapping it) when its
// connection can no longer be used; the pool then discards the connection.
// Anything else leaves the connection in the pool.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/result.h"
#include "sql/time.h"

namespace sql {

// ---- Values ---------------------------------------------------------------

// Binary data. Text is std::string; the two are distinct kinds of value.
using Bytes = std::vector<uint8_t>;
struct Null {
  bool operator==(const Null&) const = default;
};

// One parameter or one result field. Index order is the Kind order.
using Value = std::variant<Null, int64_t, double, bool, Bytes, std::string, Time>;

enum class Kind { kNull = 0, kInt64, kDouble, kBool, kBytes, kText, kTime };
inline Kind KindOf(const Value& v) { return static_cast<Kind>(v.index()); }
// "null", "int64", "double", "bool", "bytes", "text", "time".
const char* KindName(Kind k);
inline const char* KindName(const Value& v) { return KindName(KindOf(v)); }

// Store a text or bytes field, reusing the storage the value already holds.
// Drivers fill the same values array row after row, so a column keeps its
// buffer and reading a long result allocates only when a value outgrows it.
inline void AssignText(Value& v, std::string_view s) {
  if (auto* p = std::get_if<std::string>(&v)) {
    // clear and append: assign's general replace (which allows s to be a
    // part of *p) costs twice as much, and the driver's bytes never are.
    p->clear();
    p->append(s.data(), s.size());
  } else {
    v.emplace<std::string>(s);
  }
}
inline void AssignBytes(Value& v, const void* data, size_t n) {
  auto* b = static_cast<const uint8_t*>(data);
  if (auto* p = std::get_if<Bytes>(&v)) {
    p->assign(b, b + n);
  } else {
    v.emplace<Bytes>(b, b + n);
  }
}

// ---- Sentinels --------------------------------------------------------------

// "driver: bad connection": the connection is unusable; the pool discards it.
const core::Error& ErrBadConn();
// "sql: no rows in result set": Row::Scan of an empty result.
const core::Error& ErrNoRows();
// "sql: transaction has already been committed or rolled back"
const core::Error& ErrTxDone();
// "sql: connection is already closed"
const core::Error& ErrConnDone();
// "sql: database is closed"
const core::Error& ErrDBClosed();
// "sql: statement is closed"
const core::Error& ErrStmtClosed();
// "sql: Rows are closed"
const core::Error& ErrRowsClosed();
// What a Scan of a row the server sent reports when the row does not fit
// its destinations (another number of columns, a value that cannot be
// stored in its destination): the server answered, and the same question
// gets the same answer. The error keeps its own text and wraps this one.
const core::Error& ErrScanMismatch();

// ---- Results of executes ----------------------------------------------------

// What an execute reports. Each figure is a number or the error that explains
// why there is none.
class ExecResult {
 public:
  ExecResult() : ExecResult(int64_t{0}) {}
  ExecResult(core::Result<int64_t> last_insert_id, core::Result<int64_t> rows_affected)
      : last_insert_id_(std::move(last_insert_id)), rows_affected_(std::move(rows_affected)) {}
  // n rows affected; LastInsertId fails with
  // "LastInsertId is not supported by this driver".
  static ExecResult Affected(int64_t n) { return ExecResult(n); }

  core::Result<int64_t> LastInsertId() const {
    if (last_insert_id_) return *last_insert_id_;
    return noLastInsertId();
  }
  core::Result<int64_t> RowsAffected() const { return rows_affected_; }

 private:
  // The result of Affected: the unsupported LastInsertId is made only when
  // asked for (a copy-in row's result is made per row and never asked).
  explicit ExecResult(int64_t affected) : rows_affected_(affected) {}
  static const core::Error& noLastInsertId();
  std::optional<core::Result<int64_t>> last_insert_id_;  // empty: noLastInsertId()
  core::Result<int64_t> rows_affected_;
};

// ---- Transactions -----------------------------------------------------------

// Numbered as the layer's callers number them; a driver refuses levels it
// cannot give.
enum class IsolationLevel : int {
  kDefault = 0,
  kReadUncommitted = 1,
  kReadCommitted = 2,
  kWriteCommitted = 3,
  kRepeatableRead = 4,
  kSnapshot = 5,
  kSerializable = 6,
  kLinearizable = 7,
};
// "Default", "Read Uncommitted", ..., "Linearizable"; "IsolationLevel(9)" else.
std::string IsolationLevelName(IsolationLevel level);

struct TxOptions {
  IsolationLevel isolation = IsolationLevel::kDefault;
  bool read_only = false;
  // Put before the statements that begin and end the transaction, such as a
  // comment by which a caller recognises its own statements in the server's
  // views. Empty: none.
  std::string prefix;
};

// ---- Column type questions --------------------------------------------------

// The kind of value a column decodes to, for callers that pick targets by it.
enum class ScanType { kAny, kBool, kBytes, kInt64, kInt32, kInt16, kDouble, kText, kTime };
// "any", "bool", "bytes", "int64", "int32", "int16", "double", "text", "time".
const char* ScanTypeName(ScanType t);

// ---- The driver side --------------------------------------------------------

class DriverRows {
 public:
  virtual ~DriverRows() = default;
  // Names of the current result set's columns.
  virtual std::vector<std::string> Columns() const = 0;
  // How many columns the current result set has: Columns().size(), which a
  // driver can usually answer without copying the names (the layer asks for
  // the names only when its caller does).
  virtual size_t NumColumns() const { return Columns().size(); }
  // Reads the next row into dest (dest.size() is the column count; a driver
  // fills at most that many). true: a row; false: the end of the current
  // result set (or of everything); an error ends the rows. Text and bytes
  // values should be stored with AssignText/AssignBytes.
  virtual core::Result<bool> Next(std::span<Value> dest) = 0;
  // Reads whatever is left of the response so the connection can run its next
  // statement. Idempotent.
  virtual core::Status Close() = 0;

  // A further result set has begun (its description arrived).
  virtual bool HasNextResultSet() const { return false; }
  // Switches to the further result set: false when there is none.
  virtual core::Result<bool> NextResultSet() { return false; }

  // Column type questions; index is 0-based and in range. Empty optionals
  // mean "not known".
  virtual std::string ColumnTypeDatabaseTypeName(size_t) const { return {}; }
  virtual std::optional<int64_t> ColumnTypeLength(size_t) const { return std::nullopt; }
  virtual std::optional<std::pair<int64_t, int64_t>> ColumnTypePrecisionScale(size_t) const {
    return std::nullopt;
  }
  virtual std::optional<bool> ColumnTypeNullable(size_t) const { return std::nullopt; }
  virtual ScanType ColumnTypeScanType(size_t) const { return ScanType::kAny; }
};

class DriverStmt {
 public:
  virtual ~DriverStmt() = default;
  virtual core::Status Close() = 0;
  // The number of parameters, or -1 when the driver does not know it; the
  // layer checks the argument count against it only when it is 0 or more.
  virtual int NumInput() const = 0;
  virtual core::Result<ExecResult> Exec(std::span<const Value> args) = 0;
  virtual core::Result<std::unique_ptr<DriverRows>> Query(std::span<const Value> args) = 0;
};

class DriverTx {
 public:
  virtual ~DriverTx() = default;
  virtual core::Status Commit() = 0;
  virtual core::Status Rollback() = 0;
};

class DriverConn {
 public:
  virtual ~DriverConn() = default;

  virtual core::Result<std::unique_ptr<DriverStmt>> Prepare(std::string_view query) = 0;
  // Ends the connection (also a broken one).
  virtual core::Status Close() = 0;
  // Starts a transaction; statements of the connection run inside it until
  // the DriverTx commits or rolls back.
  virtual core::Result<std::unique_ptr<DriverTx>> BeginTx(const core::Context& ctx,
                                                          TxOptions opts) = 0;
  virtual core::Result<std::unique_ptr<DriverRows>> Query(const core::Context& ctx,
                                                          std::string_view query,
                                                          std::span<const Value> args) = 0;
  virtual core::Result<ExecResult> Exec(const core::Context& ctx, std::string_view query,
                                        std::span<const Value> args) = 0;
  // Liveness of an open connection; ErrBadConn when it is dead.
  virtual core::Status Ping(const core::Context& ctx) = 0;

  // Asked before a pooled connection is reused: ErrBadConn discards it (and
  // the pool takes or opens another; nothing has run on it yet).
  virtual core::Status ResetSession(const core::Context&) { return core::Ok(); }
  // Asked when a connection is given back: false discards it.
  virtual bool IsValid() const { return true; }
};

class Driver {
 public:
  virtual ~Driver() = default;
  // A new connection for the data source. Called from any task, concurrently.
  virtual core::Result<std::unique_ptr<DriverConn>> Open(std::string_view data_source) = 0;
  // Checked by sql::Open before any connection is made; its error is returned
  // unchanged. The default accepts everything.
  virtual core::Status CheckDataSource(std::string_view) { return core::Ok(); }
};

// Makes a driver available to sql::Open under the name. Fails on an empty
// driver or a name registered before. Registration lives in an ordinary
// function the program calls (a static initialiser in a static library is
// dropped by the linker when nothing else refers to its object file).
core::Status Register(std::string name, std::shared_ptr<Driver> driver);
// The registered names, sorted.
std::vector<std::string> Drivers();
// For tests: removes a registration (false when there was none).
bool Unregister(std::string_view name);

}  // namespace sql
