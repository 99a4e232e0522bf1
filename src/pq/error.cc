// error.cc: the server error record and its parser, the fixed errors and the
// recovery rule that turns an internal failure into an operation's result.
#include "pq/error.h"

#include "core/format.h"
#include "core/panic.h"
#include "pq/message.h"
#include "sql/driver.h"

namespace pq {
namespace {

// A Failure never reaches a panic report: Recover and RecoverOpen catch every
// one at the operation's boundary. Its throws (each server error, each
// ended stream) need no recorded stack.
const bool g_failure_exempt = [] {
  core::ExemptFromThrowStacks(typeid(Failure));
  return true;
}();

}  // namespace

const std::string& Error::Get(char field) const {
  static const std::string kEmpty;
  switch (field) {
    case 'S': return Severity;
    case 'C': return Code.str();
    case 'M': return Message;
    case 'D': return Detail;
    case 'H': return Hint;
    case 'P': return Position;
    case 'p': return InternalPosition;
    case 'q': return InternalQuery;
    case 'W': return Where;
    case 's': return Schema;
    case 't': return Table;
    case 'c': return Column;
    case 'd': return DataTypeName;
    case 'n': return Constraint;
    case 'F': return File;
    case 'L': return Line;
    case 'R': return Routine;
    default: return kEmpty;
  }
}

core::Error Error::ToError() const {
  return core::Error::WithPayload(Text(), std::make_shared<const Error>(*this), Code.str());
}

Error ParseError(std::string_view body) {
  Error e;
  ReadBuf r(body);
  for (uint8_t t = r.Byte(); t != 0; t = r.Byte()) {
    // Each field is cut to a length a person can read: the texts end up in
    // error texts and logs, and a hostile server could otherwise make one
    // ErrorResponse cost several times its (up to 1 GiB) size.
    std::string v = core::Clip(r.String());
    switch (t) {
      case 'S': e.Severity = std::move(v); break;
      case 'C': e.Code = ErrorCode(std::move(v)); break;
      case 'M': e.Message = std::move(v); break;
      case 'D': e.Detail = std::move(v); break;
      case 'H': e.Hint = std::move(v); break;
      case 'P': e.Position = std::move(v); break;
      case 'p': e.InternalPosition = std::move(v); break;
      case 'q': e.InternalQuery = std::move(v); break;
      case 'W': e.Where = std::move(v); break;
      case 's': e.Schema = std::move(v); break;
      case 't': e.Table = std::move(v); break;
      case 'c': e.Column = std::move(v); break;
      case 'd': e.DataTypeName = std::move(v); break;
      case 'n': e.Constraint = std::move(v); break;
      case 'F': e.File = std::move(v); break;
      case 'L': e.Line = std::move(v); break;
      case 'R': e.Routine = std::move(v); break;
      default: break;  // 'V' and future codes are not kept
    }
  }
  return e;
}

#define PQ_SENTINEL(fn, text)                                 \
  const core::Error& fn() {                                   \
    static const core::Error e = core::Error::Sentinel(text); \
    return e;                                                 \
  }

const core::Error& ErrBadConn() { return sql::ErrBadConn(); }

PQ_SENTINEL(ErrNotSupported, "pq: Unsupported command")
PQ_SENTINEL(ErrInFailedTransaction, "pq: Could not complete operation in a failed transaction")
PQ_SENTINEL(ErrSSLNotSupported, "pq: SSL is not enabled on the server")
PQ_SENTINEL(ErrTLSHandshakeRefused, "remote error: handshake failure")
PQ_SENTINEL(ErrCouldNotDetectUsername,
            "pq: Could not detect default username. Please provide one explicitly")
PQ_SENTINEL(ErrUnexpectedReady, "unexpected ReadyForQuery")
PQ_SENTINEL(ErrNoRowsAffected, "no RowsAffected available after the empty statement")
PQ_SENTINEL(ErrNoLastInsertID, "no LastInsertId available after the empty statement")
PQ_SENTINEL(ErrCopyInClosed, "pq: copyin statement has already been closed")
PQ_SENTINEL(ErrBinaryCopyNotSupported, "pq: only text format supported for COPY")
PQ_SENTINEL(ErrCopyToStdoutNotSupported, "pq: COPY TO is not supported")
PQ_SENTINEL(ErrCopyNotSupportedOutsideTxn, "pq: COPY is only allowed inside a transaction")
PQ_SENTINEL(ErrCopyInProgress, "pq: COPY in progress")
PQ_SENTINEL(ErrInvalidTimestamp, "invalid timestamp")

#undef PQ_SENTINEL

void Raise(core::Error err) { throw Failure(Failure::Kind::kPlain, std::move(err)); }

void RaiseServer(const Error& err) { throw Failure(Failure::Kind::kServer, err.ToError()); }

void RaiseNetwork(core::Error err) {
  if (err.Is(core::ErrEOF())) throw Failure(Failure::Kind::kEOF, std::move(err));
  throw Failure(Failure::Kind::kNetwork, std::move(err));
}

void RaiseViolation(std::string_view text) {
  throw Failure(Failure::Kind::kViolation, core::Error("pq: " + std::string(text)));
}

core::Error RecoverFailure(const Failure& f, bool* bad) {
  switch (f.kind()) {
    case Failure::Kind::kServer: {
      const auto* pe = f.error().As<Error>();
      if (pe != nullptr && pe->Fatal()) {
        *bad = true;
        return ErrBadConn();
      }
      return f.error();
    }
    case Failure::Kind::kNetwork:
    case Failure::Kind::kViolation:
      *bad = true;
      return f.error();
    case Failure::Kind::kEOF:
      *bad = true;
      return ErrBadConn();
    case Failure::Kind::kPlain:
      break;
  }
  // A TLS peer that refuses the handshake mid-session leaves nothing to reuse.
  if (f.error().Is(core::ErrEOF()) || f.error().Is(ErrBadConn()) ||
      f.error().Is(ErrTLSHandshakeRefused())) {
    *bad = true;
    return ErrBadConn();
  }
  return f.error();
}

}  // namespace pq
