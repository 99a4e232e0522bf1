// conn.h: one open connection to a PostgreSQL server or PgBouncer: its framing
// (buffered reads, message sequences, asynchronous messages), its state and the
// generic SQL layer's driver-connection operations.
//
// A Conn serves one task at a time (the pool hands it out exclusively). Every
// public operation ends in Recover (error.h), which turns an internal failure
// into the returned error and retires the connection when it must (Bad());
// once bad, operations answer sql::ErrBadConn() without touching the network.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <string_view>

#include "core/netconn.h"
#include "pq/dial.h"
#include "pq/error.h"
#include "pq/message.h"
#include "pq/param_status.h"
#include "pq/protocol.h"
#include "pq/settings.h"
#include "sql/driver.h"

namespace pq {

struct RowsHeader;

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
// The read buffer over the stream: libpq's starting size. A long result
// arrives in as few reads as the server's sends allow (4 KiB took two and a
// half times the reads, and as many waits).
inline constexpr size_t kReadBufferSize = 16384;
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
  // Inline for the usual message of a response, one that has wholly arrived
  // and needs no handling here (a DataRow of a long result, mostly): this
  // runs for every row read.
  char Recv1(ReadBuf* r) {
    const size_t avail = rend_ - rpos_;
    if (saved_type_ == 0 && avail >= 5) {
      const char* p = rbuf_.data() + rpos_;
      const auto* u = reinterpret_cast<const unsigned char*>(p);
      const char t = p[0];
      // The length counts itself; a shorter one is left to the checks of the
      // general path, as is a body that has not arrived yet.
      const uint32_t len = (uint32_t{u[1]} << 24) | (uint32_t{u[2]} << 16) | (uint32_t{u[3]} << 8) | u[4];
      if (len >= 4 && len - 4 <= avail - 5 && t != msg::kNoticeResponse && t != msg::kNotificationResponse &&
          t != msg::kParameterStatus) {
        *r = ReadBuf(std::string_view(p + 5, len - 4));
        rpos_ += 1 + len;
        return t;
      }
    }
    return recv1Slow(r);
  }
  // Puts one message back for the next read. A second save marks the
  // connection bad and raises.
  void SaveMessage(char type, std::string_view body);

  void ProcessParameterStatus(ReadBuf r);
  void ProcessBackendKeyData(ReadBuf r);
  void ProcessReadyForQuery(ReadBuf r);
  // Reads one message, which must be ReadyForQuery (else marks bad and raises).
  void ReadReadyForQuery();
  bool IsInTransaction() const {
    return txn_status_ == kTxnInTransaction || txn_status_ == kTxnInFailedTransaction;
  }
  // Reads the driver flags of the settings (binary_parameters,
  // disable_prepared_binary_result).
  core::Status HandleDriverSettings();
  // The parsed RowDescription body r (rows.cc): of a result set (formats
  // read from it), or answering a statement Describe (formats chosen by
  // DecideColumnFormats). A connection runs the same few statements again
  // and again (a poller's cycle), so the last few descriptions are kept by
  // their bytes, and a result whose description is one of them shares its
  // parse instead of building its own (three allocations and a copy of every
  // column name per query).
  std::shared_ptr<const RowsHeader> SharedRowDescription(ReadBuf r, bool statement);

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
  // Asked before the pool hands this idle connection out again; sends
  // nothing. A server that ended the session while it sat idle (a terminated
  // backend, a server shut down or restarted) has already said so: its FATAL
  // message or the end of the stream waits on the socket. Answering
  // sql::ErrBadConn() then lets the pool give the caller another connection
  // instead of failing a statement on this one. What a live server sends an
  // idle session unasked (notices, notifications, parameter changes) is read
  // and dropped (parameters applied) as at any other time, and the
  // connection stays.
  core::Status ResetSession(const core::Context& ctx) override;
  // Asked as the connection goes back to the pool, outside any transaction
  // of the pool's: a server that still reports a transaction block (a
  // statement text that opened one) would have the next user's statements
  // run inside it, with its settings and snapshot, or refused as part of a
  // failed one. Such a connection is closed, which ends the block.
  bool IsValid() const override { return !bad_ && !IsInTransaction(); }

  // ---- Resources (handed over at construction) ----

  NetConnPtr c;                         // the stream (TLS over the socket when on)
  Values opts;                          // the settings, kept for cancel requests
  std::shared_ptr<Dialer> dialer;       // kept for cancel requests
  ParameterStatus parameter_status;     // what the server reported of itself
  // The connect limit while connecting (none without connect_timeout): it
  // bounds the authentication's computation as well as the socket waits.
  std::optional<core::SteadyTime> connect_deadline;

  // ---- State, kept behind operations ----

  // Sticky: once the two sides disagree on where the conversation is, the
  // connection is retired and every operation answers sql::ErrBadConn().
  bool Bad() const { return bad_; }
  void MarkBad() { bad_ = true; }
  // Retires the connection and raises the protocol error (Errorf's text).
  template <typename... A>
  [[noreturn]] void Retire(std::string_view format, const A&... args) {
    bad_ = true;
    RaiseErrorf(format, args...);
  }
  // Runs a public operation under the recovery rule (error.h), which retires
  // the connection when a failure leaves it out of step.
  template <typename F>
  auto Guard(F&& fn) -> std::invoke_result_t<F> {
    return Recover(&bad_, std::forward<F>(fn));
  }
  // What the recovery rule makes of a server error record (a FATAL one
  // retires the connection), for an operation that meets the record where
  // it can return it: raising it there would unwind the stack only to be
  // caught one frame up, and an unwind reads the program's unwind tables.
  core::Error ServerFailure(const Error& err) {
    return RecoverFailure(Failure(Failure::Kind::kServer, err.ToError()), &bad_);
  }

  // The status byte of the last ReadyForQuery (kTxnIdle before the first).
  uint8_t TransactionStatus() const { return txn_status_; }
  // A transaction's cancel watch, ended with the transaction (tx.cc).
  void SetTransactionFinish(std::function<void()> finish) { txn_finish_ = std::move(finish); }
  void FinishTransaction() {
    if (txn_finish_) std::exchange(txn_finish_, nullptr)();
  }
  // A copy-in is in progress: other statements are refused until it ends.
  bool InCopy() const { return in_copy_; }
  void SetInCopy(bool on) { in_copy_ = on; }
  // The cancel key from BackendKeyData.
  int32_t ProcessID() const { return process_id_; }
  int32_t SecretKey() const { return secret_key_; }
  // Named statements prepared so far; the next one's number.
  int64_t NextStatementNumber() { return ++namei_; }
  // The driver flags read by HandleDriverSettings.
  bool BinaryParameters() const { return binary_parameters_; }
  bool DisablePreparedBinaryResult() const { return disable_prepared_binary_result_; }
  // What the connection reached: a PgBouncer console answers the liveness
  // check "SHOW VERSION", a server the empty statement.
  bool ReachedPgBouncerConsole() const { return reached_pgbouncer_console_; }
  void SetReachedPgBouncerConsole(bool yes) { reached_pgbouncer_console_ = yes; }

  // Bytes already read from the stream but not yet taken as messages.
  bool HasBufferedInput() const { return rpos_ < rend_; }

  // For tests: where the last body was read.
  const char* ScratchData() const { return scratch_.data(); }

 private:
  char recv1Slow(ReadBuf* r);
  // ResetSession's reading of the messages that arrived while idle: true
  // when they were only notices, notifications and parameter changes.
  bool drainUnasked();
  void readFull(char* dst, size_t n, bool header_start);
  // A buffer of at least n bytes for one body (conn.cc).
  char* bodyBuffer(size_t n);
  void fillBuffer();

  std::array<char, kReadBufferSize> rbuf_;
  size_t rpos_ = 0, rend_ = 0;
  std::array<char, kScratchSize> scratch_;
  std::unique_ptr<char[]> big_;  // bodies over kScratchSize (not zero-filled)
  size_t big_cap_ = 0;
  std::string wbuf_;    // outgoing sequences
  struct KnownDescription {
    char kind = 0;    // 'P' a result set's, 'S' a statement's, 'T' a statement's in text only
    std::string raw;  // the RowDescription body
    std::shared_ptr<const RowsHeader> header;
  };
  std::array<KnownDescription, 4> descriptions_;
  size_t next_description_ = 0;  // the slot the next new description takes
  char saved_type_ = 0;
  std::string_view saved_body_;

  bool bad_ = false;
  uint8_t txn_status_ = kTxnIdle;
  // When the last exchange ended (its ReadyForQuery was read): ResetSession
  // looks at the socket only after the connection has been idle a while.
  core::SteadyTime ready_at_{};
  std::function<void()> txn_finish_;
  bool in_copy_ = false;
  int32_t process_id_ = 0;
  int32_t secret_key_ = 0;
  int64_t namei_ = 0;
  bool binary_parameters_ = false;
  bool disable_prepared_binary_result_ = false;
  bool reached_pgbouncer_console_ = false;
};

}  // namespace pq
