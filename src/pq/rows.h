// rows.h: the result side: row descriptions, command tags, and the rows object
// that reads a query's DataRows one row per Next.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pq/conn.h"
#include "pq/field_desc.h"
#include "pq/message.h"
#include "sql/driver.h"

namespace pq {

// One result set's description: names, types, and the format of each column.
struct RowsHeader {
  std::vector<std::string> col_names;
  std::vector<FieldDesc> col_typs;
  std::vector<int16_t> col_fmts;  // 0 text, 1 binary
  std::string bind_formats;       // a statement's: the result-format block its Binds send
};

// The RowDescription of a simple query, a portal Describe and each further
// result set (formats read from the message).
RowsHeader ParsePortalRowDescribe(ReadBuf r);
// The description of a result without columns (shared, never changed).
const std::shared_ptr<const RowsHeader>& EmptyRowsHeader();
// The RowDescription answering a statement Describe (formats skipped: the
// client chooses them).
void ParseStatementRowDescribe(ReadBuf r, std::vector<std::string>* names,
                               std::vector<FieldDesc>* typs);

// The tag of a CommandComplete body; a body that holds more than the tag is
// a protocol violation, as for every other message.
std::string_view CommandTag(ReadBuf r);

// The result of an empty statement: both figures fail with their texts.
sql::ExecResult NoRows();
// A CommandComplete tag as a result and the tag's command word ("SELECT 3" ->
// 3 and "SELECT"). A malformed count marks the connection bad and raises.
std::pair<sql::ExecResult, std::string> ParseComplete(Conn& cn, std::string_view tag);

class Rows : public sql::DriverRows {
 public:
  // The header is shared with the statement or the connection's cache that
  // holds it: a result set's description is never changed once made.
  Rows(Conn* cn, std::shared_ptr<const RowsHeader> header) : cn_(cn), header_(std::move(header)) {}
  ~Rows() override = default;

  std::vector<std::string> Columns() const override { return header_->col_names; }
  size_t NumColumns() const override { return header_->col_names.size(); }
  core::Result<bool> Next(std::span<sql::Value> dest) override;
  core::Status Close() override;
  bool HasNextResultSet() const override { return next_ != nullptr && !done_; }
  core::Result<bool> NextResultSet() override;

  std::string ColumnTypeDatabaseTypeName(size_t i) const override;
  std::optional<int64_t> ColumnTypeLength(size_t i) const override;
  std::optional<std::pair<int64_t, int64_t>> ColumnTypePrecisionScale(size_t i) const override;
  sql::ScanType ColumnTypeScanType(size_t i) const override;

  // The result of the last CommandComplete (NoRows when none was read) and its tag.
  sql::ExecResult Result() const { return result_ ? *result_ : NoRows(); }
  const std::string& Tag() const { return tag_; }

  // For the query code: the rows come back already finished (a response with
  // no DataRow), the result recorded, the cancel watch's finish function.
  void SetDone() { done_ = true; }
  bool Done() const { return done_; }
  bool HasHeader() const { return has_header_; }
  void SetHasHeader(bool h) { has_header_ = h; }
  void SetResult(sql::ExecResult r, std::string tag) {
    result_ = std::move(r);
    tag_ = std::move(tag);
  }
  void SetFinish(std::function<void()> f) { finish_ = std::move(f); }

 private:
  // Next without the boundary: the end-of-data indication is `false`.
  bool next(std::span<sql::Value> dest);

  Conn* cn_;
  std::function<void()> finish_;
  std::shared_ptr<const RowsHeader> header_;  // never null
  bool has_header_ = true;
  bool done_ = false;
  std::optional<sql::ExecResult> result_;
  std::string tag_;
  std::shared_ptr<const RowsHeader> next_;  // a further result set's, once its description arrived
  std::optional<core::Error> err_;  // a server error met while reading, returned at the end
};

}  // namespace pq
