// rows.h: Rows (the result sets of one query, read row by row) and Row (the
// first row of a query, for QueryRow).
//
//   auto rows = db.Query("select datname, xact_commit from pg_stat_database");
//   if (!rows) return rows.error();
//   while (rows->Next()) {
//     std::string name; int64_t commits;
//     if (auto st = rows->Scan(&name, &commits); !st) return st.error();
//   }
//   if (auto st = rows->Err(); !st) return st.error();
//
// A Rows holds its connection until Next returns false or Close runs; the
// destructor closes, so an exception can never keep a connection. One task at
// a time uses a Rows.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/result.h"
#include "sql/convert.h"
#include "sql/driver.h"

namespace sql {

template <typename Self>
class Querier;

struct RowsCore;

struct ColumnType {
  std::string name;
  std::string database_type_name;  // "" when the driver does not say
  std::optional<int64_t> length;
  std::optional<std::pair<int64_t, int64_t>> precision_scale;
  std::optional<bool> nullable;
  ScanType scan_type = ScanType::kAny;
};

class Rows {
 public:
  Rows() = default;  // closed
  Rows(Rows&&) noexcept = default;
  Rows& operator=(Rows&& o) noexcept;
  ~Rows();

  // Advances to the next row of the current result set. False at its end or
  // on an error (see Err); the rows are then closed, unless a further result
  // set follows (see NextResultSet).
  bool Next();
  // Skips what is left of the current result set and moves to the next one;
  // false (and closed) when there is none or on an error.
  bool NextResultSet();
  // The error that ended the rows; none for a normal end.
  core::Status Err() const;
  core::Result<std::vector<std::string>> Columns() const;
  core::Result<std::vector<ColumnType>> ColumnTypes() const;

  // Copies the current row into the targets, one per column, by the table of
  // convert.h. Errors: "sql: expected %d destination arguments in Scan, not %d",
  // "sql: Scan error on column index %d, name %q: <reason>",
  // "sql: Scan called without calling Next", "sql: Rows are closed".
  template <typename... T>
  core::Status Scan(T*... targets) {
    std::array<Dest, sizeof...(T)> d{Dest(targets)...};
    return ScanInto(d);
  }
  core::Status ScanInto(std::span<const Dest> targets);

  // Ends the rows (reading the rest of the response) and gives the connection
  // back. Idempotent; the first close's error.
  core::Status Close();
  bool IsClosed() const;

 private:
  friend class DB;
  friend class Stmt;
  friend class Tx;
  friend class Row;
  explicit Rows(std::shared_ptr<RowsCore> c) : core_(std::move(c)) {}
  std::shared_ptr<RowsCore> core_;
};

// The first row of a query. Scan reports the query's error, ErrNoRows for an
// empty result, or the scan's; the rest of the result is discarded and the
// connection given back (also by the destructor when Scan is never called).
class Row {
 public:
  Row(Row&&) noexcept = default;
  Row& operator=(Row&&) noexcept = default;

  template <typename... T>
  core::Status Scan(T*... targets) {
    std::array<Dest, sizeof...(T)> d{Dest(targets)...};
    return ScanInto(d);
  }
  // RawBytes targets are refused ("sql: RawBytes isn't allowed on Row.Scan"):
  // the view would outlive the rows.
  core::Status ScanInto(std::span<const Dest> targets);
  // The query's error, if it failed.
  core::Status Err() const;
  // Discards the row unread and gives the connection back (idempotent).
  core::Status Close() { return err_ ? core::Ok() : rows_.Close(); }

 private:
  friend class DB;
  friend class Stmt;
  friend class Tx;
  template <typename Self>
  friend class Querier;
  explicit Row(core::Error err) : err_(std::move(err)) {}
  explicit Row(Rows rows) : rows_(std::move(rows)) {}
  std::optional<core::Error> err_;
  Rows rows_;
};

}  // namespace sql
