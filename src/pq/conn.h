// conn.h: one open connection to a PostgreSQL server or PgBouncer: its framing
// (buffered reads, message sequences, asynchronous messages), its state and the
// generic SQL layer's driver-connection operations.
//
// A Conn serves one task at a time (the pool hands it out exclusively). Every
// public operation ends in Recover (error.h), which turns an internal failure
// into the returned error and sets `bad` when the connection must be retired;
// once bad, operations answer sql::ErrBadConn() without touching the network.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/netconn.h"
#include "pq/dial.h"
#include "pq/message.h"
#include "pq/param_status.h"
#include "pq/settings.h"
#include "sql/driver.h"

namespace pq {

// The status byte of ReadyForQuery, stored as it came.
enum TxnStatus : uint8_t {
  kTxnIdle = 'I',
  kTxnInTransaction = 'T',
  kTxnInFailedTransaction = 'E',
};
// "idle", "idle in transaction", "in a failed transaction"; any other byte
// raises "pq: unknown transactionStatus %d".
std::string TxnStatusName(uint8_t status);
// The name, or the naming failure's text in its place (for messages).
std::string TxnStatusText(uint8_t status);

// Bodies up to this size that have not wholly arrived with their header are
// read into the connection's scratch area (an arrived one is read in place).
inline constexpr size_t kScratchSize = 512;
// The read buffer over the stream.
inline constexpr size_t kReadBufferSize = 4096;
// The largest body accepted: PostgreSQL's own limit for one value. A larger
// announced length is a protocol violation, refused before any allocation.
inline constexpr int64_t kMaxMessageBody = int64_t{1} << 30;

class Conn : public sql::DriverConn {
 public:
  Conn(NetConnPtr c, Values opts, std::shared_ptr<Dialer> dialer);
  ~Conn() override;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // ---- Framing (conn.cc) ----

  // Begins an outgoing sequence with a message of type t (0: an untyped
  // start-up packet).
  WriteBuf StartMessage(char type);
  // Writes the whole sequence in one write; a failure is raised.
  void Send(WriteBuf& w);
  // Writes an untyped packet (started with type 0) without its type byte;
  // returns the write failure instead of raising it.
  core::Status SendStartupPacket(WriteBuf& w);
  // Reads one message (or takes back the saved one). Input failures raise.
  char RecvMessage(ReadBuf* r);
  // The start-up reader: raises an ErrorResponse as the server's error and
  // drops notices and notifications.
  char Recv(ReadBuf* r);
  // The reader after start-up: drops notices and notifications, applies
  // ParameterStatus, returns everything else (ErrorResponse included).
  char Recv1(ReadBuf* r);
  // Puts one message back for the next read. A second save marks the
  // connection bad and raises.
  void SaveMessage(char type, std::string_view body);

  void ProcessParameterStatus(ReadBuf r);
  void ProcessBackendKeyData(ReadBuf r);
  void ProcessReadyForQuery(ReadBuf r);
  // Reads one message, which must be ReadyForQuery (else marks bad and raises).
  void ReadReadyForQuery();
  bool IsInTransaction() const {
    return txn_status == kTxnInTransaction || txn_status == kTxnInFailedTransaction;
  }
  // Reads the driver flags of the settings (binary_parameters,
  // disable_prepared_binary_result).
  core::Status HandleDriverSettings();

  // ---- The generic layer's operations (query.cc, copy.cc) ----

  core::Result<std::unique_ptr<sql::DriverStmt>> Prepare(std::string_view query) override;
  core::Status Close() override;
  core::Result<std::unique_ptr<sql::DriverTx>> BeginTx(const core::Context& ctx,
                                                       sql::TxOptions opts) override;
  core::Result<std::unique_ptr<sql::DriverRows>> Query(const core::Context& ctx,
                                                       std::string_view query,
                                                       std::span<const sql::Value> args) override;
  core::Result<sql::ExecResult> Exec(const core::Context& ctx, std::string_view query,
                                     std::span<const sql::Value> args) override;
  core::Status Ping(const core::Context& ctx) override;
  bool IsValid() const override { return !bad; }

  // ---- State (read by the package's other files) ----

  NetConnPtr c;                         // the stream (TLS over the socket when on)
  Values opts;                          // the settings, kept for cancel requests
  std::shared_ptr<Dialer> dialer;       // kept for cancel requests
  int64_t namei = 0;                    // named statements prepared so far
  uint8_t txn_status = kTxnIdle;        // of the last ReadyForQuery
  std::function<void()> txn_finish;     // ends the transaction's cancel watch
  int32_t process_id = 0;               // BackendKeyData
  int32_t secret_key = 0;
  ParameterStatus parameter_status;
  bool bad = false;                     // sticky: the connection is retired
  bool disable_prepared_binary_result = false;
  bool binary_parameters = false;
  bool in_copy = false;                 // a copy-in is in progress
  // What the connection reached: a PgBouncer console answers the liveness
  // check "SHOW VERSION", a server the empty statement.
  bool reached_pgbouncer_console = false;

  // Bytes already read from the stream but not yet taken as messages.
  bool HasBufferedInput() const { return rpos_ < rend_; }

  // For tests: where the last body was read.
  const char* ScratchData() const { return scratch_.data(); }

 private:
  void readFull(char* dst, size_t n, bool header_start);
  void fillBuffer();

  std::array<char, kReadBufferSize> rbuf_;
  size_t rpos_ = 0, rend_ = 0;
  std::array<char, kScratchSize> scratch_;
  std::string big_;     // bodies over kScratchSize
  std::string wbuf_;    // outgoing sequences
  char saved_type_ = 0;
  std::string_view saved_body_;
};

}  // namespace pq
