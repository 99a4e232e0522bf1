// error.h: the server error record, SQLSTATE codes and names, the client's fixed
// errors, and the internal failure path with its boundary handlers.
//
// Protocol code gives up on an operation by throwing a Failure (RaiseErrorf and the other Raise functions);
// every public operation of a connection ends in Recover (or RecoverOpen while
// opening), which turns the failure into the returned error and decides whether
// the connection is retired. Callers outside the package see only core::Error
// values; a server's record rides along as a payload:
//
//   if (auto* pe = err.As<pq::Error>(); pe && pe->Code.Name() == "undefined_function") ...
#pragma once

#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/error.h"
#include "core/format.h"

namespace pq {

// A SQLSTATE's first two characters.
class ErrorClass {
 public:
  ErrorClass() = default;
  explicit ErrorClass(std::string c) : c_(std::move(c)) {}
  const std::string& str() const { return c_; }
  // The condition name of the class's "000" code, or empty.
  std::string_view Name() const;
  bool operator==(std::string_view s) const { return c_ == s; }

 private:
  std::string c_;
};

// A five-character SQLSTATE.
class ErrorCode {
 public:
  ErrorCode() = default;
  explicit ErrorCode(std::string c) : c_(std::move(c)) {}
  const std::string& str() const { return c_; }
  bool empty() const { return c_.empty(); }
  // The PostgreSQL condition name ("undefined_column" for 42703), or empty.
  std::string_view Name() const;
  // The first two characters; a code shorter than two characters gives itself.
  ErrorClass Class() const { return ErrorClass(c_.substr(0, 2)); }
  bool operator==(std::string_view s) const { return c_ == s; }

 private:
  std::string c_;
};

// The SQLSTATE -> condition name table, for its own test: calls fn for every entry.
void ForEachConditionName(void (*fn)(std::string_view code, std::string_view name, void* arg),
                          void* arg);
size_t ConditionNameCount();

// One ErrorResponse or NoticeResponse. Fields the server did not send are empty.
struct Error : core::ErrorPayload {
  std::string Severity;          // 'S'
  ErrorCode Code;                // 'C'
  std::string Message;           // 'M'
  std::string Detail;            // 'D'
  std::string Hint;              // 'H'
  std::string Position;          // 'P'
  std::string InternalPosition;  // 'p'
  std::string InternalQuery;     // 'q'
  std::string Where;             // 'W'
  std::string Schema;            // 's'
  std::string Table;             // 't'
  std::string Column;            // 'c'
  std::string DataTypeName;      // 'd'
  std::string Constraint;        // 'n'
  std::string File;              // 'F'
  std::string Line;              // 'L'
  std::string Routine;           // 'R'

  // "pq: " followed by the message.
  std::string Text() const { return "pq: " + Message; }
  // Only "FATAL" retires the connection; PANIC is reported like ERROR (the
  // server drops the connection itself after a PANIC).
  bool Fatal() const { return Severity == "FATAL"; }
  // The field a message field code fills; empty for any other code.
  const std::string& Get(char field) const;

  // The record as an error value: text Text(), code the SQLSTATE, payload a
  // copy of this record.
  core::Error ToError() const;
};

// Parses the body of an ErrorResponse or NoticeResponse. A body that ends
// inside a field is a protocol violation (thrown as a Failure).
Error ParseError(std::string_view body);

// The generic SQL layer's bad-connection error: the pool discards the
// connection and, for a ping, may retry on a fresh one.
const core::Error& ErrBadConn();

// Fixed errors, each one value for the life of the process (compare with Is).
const core::Error& ErrNotSupported();                 // "pq: Unsupported command"
const core::Error& ErrInFailedTransaction();          // "pq: Could not complete operation in a failed transaction"
const core::Error& ErrSSLNotSupported();              // "pq: SSL is not enabled on the server"
// The TLS peer refused the handshake with a fatal alert: nothing of the
// connection can be reused. Wrapped by the TLS layer's error text.
const core::Error& ErrTLSHandshakeRefused();          // "remote error: handshake failure"
const core::Error& ErrCouldNotDetectUsername();       // "pq: Could not detect default username. ..."
const core::Error& ErrUnexpectedReady();              // "unexpected ReadyForQuery"
const core::Error& ErrNoRowsAffected();               // "no RowsAffected available after the empty statement"
const core::Error& ErrNoLastInsertID();               // "no LastInsertId available after the empty statement"
const core::Error& ErrCopyInClosed();                 // "pq: copyin statement has already been closed"
const core::Error& ErrBinaryCopyNotSupported();       // "pq: only text format supported for COPY"
const core::Error& ErrCopyToStdoutNotSupported();     // "pq: COPY TO is not supported"
const core::Error& ErrCopyNotSupportedOutsideTxn();   // "pq: COPY is only allowed inside a transaction"
const core::Error& ErrCopyInProgress();               // "pq: COPY in progress"
const core::Error& ErrInvalidTimestamp();             // "invalid timestamp"

// The internal failure that unwinds protocol code to a public operation's
// boundary. Only Recover and RecoverOpen catch it.
class Failure : public std::exception {
 public:
  enum class Kind {
    kPlain,      // a client-side condition: returned as it is, connection kept
    kServer,     // a server error record: FATAL retires the connection
    kNetwork,    // the stream failed: connection retired, error returned as it is
    kEOF,        // the stream ended: the bad-connection error
    kViolation,  // the server broke the protocol: connection retired, error returned
  };
  Failure(Kind kind, core::Error err) : kind_(kind), err_(std::move(err)) {}
  Kind kind() const { return kind_; }
  const core::Error& error() const { return err_; }
  const char* what() const noexcept override { return err_.text().c_str(); }

 private:
  Kind kind_;
  core::Error err_;
};

// Raises (throws, unlike core::Errorf, which returns) "pq: " followed by the
// formatted text (kPlain).
template <typename... A>
[[noreturn]] void RaiseErrorf(std::string_view format, const A&... args) {
  throw Failure(Failure::Kind::kPlain, core::Error("pq: " + core::Sprintf(format, args...)));
}
// Builds the same error without raising it.
template <typename... A>
core::Error Fmterrorf(std::string_view format, const A&... args) {
  return core::Error("pq: " + core::Sprintf(format, args...));
}
// Raises an error as it is (kPlain).
[[noreturn]] void Raise(core::Error err);
// Raises a server record: the connection survives unless it is FATAL.
[[noreturn]] void RaiseServer(const Error& err);
// Raises a failure of the stream.
[[noreturn]] void RaiseNetwork(core::Error err);
// Raises "pq: " followed by the text as a protocol violation: the server sent
// something no conforming server sends, so the stream cannot be trusted.
[[noreturn]] void RaiseViolation(std::string_view text);

// The verdict of the recovery rule for one failure; sets *bad when the
// connection must be retired.
core::Error RecoverFailure(const Failure& f, bool* bad);

// The boundary of every public operation on an open connection. `fn` returns a
// core::Result<T> (or Status). Failures become the returned error; any other
// exception is a program fault: the connection is retired and it unwinds on.
template <typename F>
auto Recover(bool* bad, F&& fn) -> std::invoke_result_t<F> {
  try {
    return fn();
  } catch (const Failure& f) {
    return RecoverFailure(f, bad);
  } catch (...) {
    *bad = true;
    throw;
  }
}

// The boundary of opening a connection: every failure becomes the result as it
// is (nothing is marked; there is no connection yet).
template <typename F>
auto RecoverOpen(F&& fn) -> std::invoke_result_t<F> {
  try {
    return fn();
  } catch (const Failure& f) {
    return f.error();
  } catch (const std::exception& e) {
    return core::Error(e.what());
  } catch (...) {
    return core::Error("pq: unexpected error: unknown value");
  }
}

}  // namespace pq
