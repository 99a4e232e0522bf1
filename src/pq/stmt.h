// stmt.h: prepared statements, transactions and the cancel watch of one
// connection: the objects query execution hands to the generic layer.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/context.h"
#include "pq/conn.h"
#include "pq/rows.h"
#include "sql/driver.h"

namespace pq {

// The most parameters one Bind can carry (a 16-bit count).
inline constexpr size_t kMaxParameters = 65535;

class Stmt : public sql::DriverStmt {
 public:
  Stmt(Conn* cn, std::string name) : cn_(cn), name_(std::move(name)) {}

  core::Status Close() override;
  int NumInput() const override { return static_cast<int>(param_typs_.size()); }
  core::Result<sql::ExecResult> Exec(std::span<const sql::Value> args) override;
  core::Result<std::unique_ptr<sql::DriverRows>> Query(std::span<const sql::Value> args) override;

  // Inside the package (no boundary of their own).
  void exec(std::span<const sql::Value> args);
  // The description of the statement's results (with the formats its Binds
  // ask for), shared by every result of the statement.
  const std::shared_ptr<const RowsHeader>& header() const { return header_; }
  void SetHeader(std::shared_ptr<const RowsHeader> h) { header_ = std::move(h); }
  std::vector<uint32_t>& paramTyps() { return param_typs_; }

 private:
  Conn* cn_;
  std::string name_;
  std::shared_ptr<const RowsHeader> header_;  // set by the prepare
  std::vector<uint32_t> param_typs_;
  bool closed_ = false;
};

// The connection as the transaction the layer ends.
class Tx : public sql::DriverTx {
 public:
  // prefix: put before COMMIT and ROLLBACK, as it was before BEGIN.
  Tx(Conn* cn, std::string prefix) : cn_(cn), prefix_(std::move(prefix)) {}
  core::Status Commit() override;
  core::Status Rollback() override;

 private:
  Conn* cn_;
  std::string prefix_;
};

// Watches ctx while an operation runs: when ctx ends first, a cancel request
// goes to the server over a second connection. The returned function ends the
// watch (waiting for a cancel request in flight); empty when ctx cannot end.
std::function<void()> WatchCancel(Conn& cn, const core::Context& ctx);
// Sends a cancel request for the connection's backend over a new connection.
core::Status Cancel(Conn& cn, const core::Context& ctx);

// For tests and the column formats of described statements: the formats per
// column and the Bind's result-format block.
void DecideColumnFormats(const std::vector<FieldDesc>& typs, bool force_text,
                         std::vector<int16_t>* fmts, std::string* block);

}  // namespace pq
