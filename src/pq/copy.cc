// copy.cc: bulk copy-in over one connection.
//
// Rows go out in CopyData messages of about 63 KiB. The server answers only
// when something goes wrong (an error) or at the end; instead of a second task
// reading the socket while this one writes (which a TLS session cannot share),
// every flush first takes in whatever response has already arrived, so an
// error surfaces at the next Exec, and Close reads the rest.
#include "pq/copy.h"

#include <poll.h>

#include <algorithm>

#include "pq/error.h"
#include "pq/rows.h"
#include "pq/value.h"
#include "pq/protocol.h"

namespace pq {
namespace {

core::Error abortCopy(Conn& cn, const core::Error& why) {
  WriteBuf w = cn.StartMessage(msg::kCopyFail);
  w.String(why.text());
  cn.Send(w);
  for (;;) {
    ReadBuf r;
    char t = cn.Recv1(&r);
    switch (t) {
      case msg::kCopyDone:
      case msg::kCommandComplete:
      case msg::kErrorResponse:
      // Rows of a COPY TO that the server had already begun to send: they
      // are read and dropped so the connection stays in step.
      case msg::kCopyData:
        continue;
      case msg::kReadyForQuery:
        cn.ProcessReadyForQuery(r);
        return why;
      default:
        cn.Retire("unknown response for CopyFail: %q", t);
    }
  }
}

}  // namespace

core::Result<std::unique_ptr<sql::DriverStmt>> PrepareCopyIn(Conn& cn, std::string_view query) {
  if (!cn.IsInTransaction()) return ErrCopyNotSupportedOutsideTxn();
  return cn.Guard([&]() -> core::Result<std::unique_ptr<sql::DriverStmt>> {
    WriteBuf w = cn.StartMessage(msg::kQuery);
    w.String(query);
    cn.Send(w);
    std::optional<core::Error> err;
    for (;;) {
      ReadBuf r;
      char t = cn.Recv1(&r);
      switch (t) {
        case msg::kCopyInResponse:
          if (r.Byte() != 0) return abortCopy(cn, ErrBinaryCopyNotSupported());
          return std::unique_ptr<sql::DriverStmt>(new CopyIn(&cn));
        case msg::kCopyOutResponse:
          return abortCopy(cn, ErrCopyToStdoutNotSupported());
        case msg::kErrorResponse:
          err = ParseError(r.Rest()).ToError();
          break;
        case msg::kReadyForQuery:
          if (err) {
            cn.ProcessReadyForQuery(r);
            if (const Error* pe = err->As<Error>()) RaiseServer(*pe);
            return *err;
          }
          cn.Retire("unexpected ReadyForQuery in response to COPY");
        default:
          cn.Retire("unknown response for copy query: %q", t);
      }
    }
  });
}

CopyIn::CopyIn(Conn* cn) : cn_(cn) {
  buffer_.reserve(kCopyBufferSize);
  buffer_.assign("d\0\0\0\0", 5);
}

void CopyIn::handle(char type, ReadBuf r) {
  switch (type) {
    case msg::kCommandComplete: {
      auto [res, tag] = ParseComplete(*cn_, CommandTag(r));
      result_ = std::move(res);
      break;
    }
    case msg::kNoticeResponse:
    case msg::kNotificationResponse:
      break;
    // A setting the copy changed (a trigger's set_config, a SET LOCAL) is
    // reported before the ReadyForQuery, as for any statement.
    case msg::kParameterStatus:
      cn_->ProcessParameterStatus(r);
      break;
    case msg::kErrorResponse:
      record(ParseError(r.Rest()).ToError());
      break;
    case msg::kReadyForQuery:
      cn_->ProcessReadyForQuery(r);
      done_ = true;
      break;
    default:
      cn_->MarkBad();
      record(Fmterrorf("unknown response during CopyIn: %q", type));
      done_ = true;
  }
}

void CopyIn::drainArrived() {
  while (!done_) {
    bool ready = cn_->HasBufferedInput() || cn_->c->HasBuffered();
    if (!ready && cn_->c->Fd() >= 0) {
      pollfd p{cn_->c->Fd(), POLLIN, 0};
      ready = ::poll(&p, 1, /*timeout_ms=*/0) > 0;
    }
    if (!ready) return;
    ReadBuf r;
    char t = cn_->RecvMessage(&r);
    handle(t, r);
  }
}

void CopyIn::readUntilDone() {
  while (!done_) {
    ReadBuf r;
    char t = cn_->RecvMessage(&r);
    handle(t, r);
  }
}

void CopyIn::flush() {
  // A very long row goes out in several messages (COPY's data need not
  // break at rows): a message's length is 32 bits, and a wrapped
  // one (a row of 4 GiB) would have the server read the rest of the row as
  // protocol messages of the caller's making. Each next header is written
  // over the last 5 bytes already sent, so the row is not copied again.
  size_t start = 0;  // where the current message's header sits
  do {
    const size_t len = std::min(buffer_.size() - start - 5, kMaxCopyMessage);
    const size_t n = len + 4;
    buffer_[start] = msg::kCopyData;
    for (int i = 0; i < 4; ++i) buffer_[start + 1 + i] = static_cast<char>((n >> (24 - 8 * i)) & 0xff);
    // Straight to the stream: the connection's work area is not used for rows.
    if (auto st = cn_->c->Write(buffer_.data() + start, len + 5); !st) RaiseNetwork(st.error());
    ++messages_sent_;
    start += len;
  } while (start + 5 < buffer_.size());
  buffer_.resize(5);
}

core::Result<sql::ExecResult> CopyIn::Exec(std::span<const sql::Value> args) {
  if (closed_) return ErrCopyInClosed();
  if (cn_->Bad()) return ErrBadConn();
  if (args.empty()) {
    if (err_) return *err_;
    if (auto st = Close(); !st) return st.error();
    return result_ ? *result_ : sql::ExecResult::Affected(0);
  }
  return cn_->Guard([&]() -> core::Result<sql::ExecResult> {
    if (err_) return *err_;
    for (size_t i = 0; i < args.size(); ++i) {
      if (i > 0) buffer_.push_back('\t');
      AppendEncodedText(cn_->parameter_status, &buffer_, args[i]);
    }
    buffer_.push_back('\n');
    if (buffer_.size() > kCopyFlushAt) {
      drainArrived();
      if (err_) return *err_;
      flush();
    }
    return sql::ExecResult::Affected(0);
  });
}

core::Status CopyIn::Close() {
  if (closed_) return core::Ok();
  closed_ = true;
  if (cn_->Bad()) return ErrBadConn();
  core::Status st = cn_->Guard([&]() -> core::Status {
    flush();
    static const char kCopyDone[5] = {msg::kCopyDone, 0, 0, 0, 4};
    if (auto w = cn_->c->Write(kCopyDone, sizeof kCopyDone); !w) RaiseNetwork(w.error());
    readUntilDone();
    return core::Ok();
  });
  cn_->SetInCopy(false);
  if (!st) return st;
  if (err_) return *err_;
  return core::Ok();
}

core::Result<std::unique_ptr<sql::DriverRows>> CopyIn::Query(std::span<const sql::Value>) {
  return ErrNotSupported();
}

}  // namespace pq
