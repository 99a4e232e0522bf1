// copy.h: bulk copy-in: a statement whose text begins with COPY becomes a
// copy-in statement; each Exec with values sends one row in COPY's text format,
// Exec without values or Close ends the copy and gives its result.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pq/conn.h"
#include "sql/driver.h"

namespace pq {

// Rows gather in one CopyData message until more than this is pending.
inline constexpr size_t kCopyBufferSize = 64 * 1024;
inline constexpr size_t kCopyFlushAt = 63 * 1024;
// The most row bytes one CopyData message carries: a longer pending row is
// cut into several (a message's length field is 32 bits). Far above an
// ordinary flush (63 KiB and one row), so those stay one message; far below
// the server's limit for one message (1 GiB).
inline constexpr size_t kMaxCopyMessage = 1024 * 1024;

// Starts COPY ... FROM STDIN on the connection. Requires a transaction.
core::Result<std::unique_ptr<sql::DriverStmt>> PrepareCopyIn(Conn& cn, std::string_view query);

class CopyIn : public sql::DriverStmt {
 public:
  explicit CopyIn(Conn* cn);

  core::Status Close() override;
  // The layer does not count the values of a row.
  int NumInput() const override { return -1; }
  core::Result<sql::ExecResult> Exec(std::span<const sql::Value> args) override;
  core::Result<std::unique_ptr<sql::DriverRows>> Query(std::span<const sql::Value>) override;

  // For tests: CopyData messages written so far.
  int64_t MessagesSent() const { return messages_sent_; }

 private:
  void flush();
  // Reads the messages that have already arrived, without waiting for more.
  void drainArrived();
  // Handles one message of the copy's response.
  void handle(char type, ReadBuf r);
  void readUntilDone();
  void record(core::Error e) {
    if (!err_) err_ = std::move(e);
  }

  Conn* cn_;
  std::string buffer_;
  bool closed_ = false;
  bool done_ = false;  // the response reached its ReadyForQuery
  std::optional<sql::ExecResult> result_;
  std::optional<core::Error> err_;
  int64_t messages_sent_ = 0;
};

}  // namespace pq
