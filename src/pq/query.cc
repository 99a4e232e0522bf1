// query.cc: running SQL on a connection: the simple protocol for statements
// without arguments, the extended protocol (an unnamed statement described,
// then bound and executed) for statements with them, the single-exchange
// binary-parameters mode, prepared statements and their responses.
#include <poll.h>

#include <cstring>
#include <optional>

#include "core/ascii.h"
#include "core/format.h"
#include "pq/copy.h"
#include "pq/exchange.h"
#include "pq/error.h"
#include "pq/rows.h"
#include "pq/stmt.h"
#include "pq/value.h"
#include "pq/protocol.h"

namespace pq {
namespace {

bool isBinaryResultType(uint32_t oid) {
  switch (oid) {
    case 17:    // bytea
    case 20:    // int8
    case 21:    // int2
    case 23:    // int4
    case 2950:  // uuid
      return true;
    default:
      return false;
  }
}

// Reads a server error's ReadyForQuery, then raises the error: the connection
// is in step with the server again and stays usable.
[[noreturn]] void raiseAfterReady(Conn& cn, ReadBuf r) {
  Error e = ParseError(r.Rest());
  cn.ReadReadyForQuery();
  RaiseServer(e);
}

// Reads the one reply to a request: a type in `accepted` comes back with its
// body in *r; an ErrorResponse is raised once its ReadyForQuery has been read
// (the connection stays usable); anything else retires the connection with
// the text `unexpected` followed by the quoted type.
char readReply(Conn& cn, std::string_view accepted, std::string_view unexpected, ReadBuf* r) {
  char t = cn.Recv1(r);
  // A plain loop: the lists hold one to three codes, and this runs for every
  // reply of every extended-protocol query.
  for (char want : accepted) {
    if (t == want) return t;
  }
  if (t == msg::kErrorResponse) raiseAfterReady(cn, *r);
  cn.Retire("%s%q", unexpected, t);
}

void readParseResponse(Conn& cn) {
  ReadBuf r;
  (void)readReply(cn, {&msg::kParseComplete, 1}, "unexpected Parse response ", &r);
  r.ExpectEnd("ParseComplete");
}

void readStatementDescribeResponse(Conn& cn, Stmt& st) {
  static constexpr char kAccepted[] = {msg::kParameterDescription, msg::kNoData, msg::kRowDescription};
  for (;;) {
    ReadBuf r;
    switch (readReply(cn, {kAccepted, 3}, "unexpected Describe statement response ", &r)) {
      case msg::kParameterDescription: {
        uint16_t n = r.Int16();
        if (static_cast<size_t>(n) * 4 > r.Size()) RaiseViolation("invalid message format; ParameterDescription too short");
        auto& typs = st.paramTyps();
        typs.resize(n);
        for (uint16_t i = 0; i < n; ++i) typs[i] = r.Oid();
        r.ExpectEnd("ParameterDescription");
        continue;
      }
      case msg::kNoData: {
        r.ExpectEnd("NoData");
        // No columns: every Bind asks for text (the result-format block of none).
        static const auto* none = [] {
          auto h = std::make_shared<RowsHeader>();
          DecideColumnFormats({}, false, &h->col_fmts, &h->bind_formats);
          return new std::shared_ptr<const RowsHeader>(std::move(h));
        }();
        st.SetHeader(*none);
        return;
      }
      default:  // RowDescription
        st.SetHeader(cn.SharedRowDescription(r, /*statement=*/true));
        return;
    }
  }
}

std::shared_ptr<const RowsHeader> readPortalDescribeResponse(Conn& cn) {
  static constexpr char kAccepted[] = {msg::kRowDescription, msg::kNoData};
  ReadBuf r;
  if (readReply(cn, {kAccepted, 2}, "unexpected Describe response ", &r) == msg::kNoData) {
    r.ExpectEnd("NoData");
    return EmptyRowsHeader();
  }
  return cn.SharedRowDescription(r, /*statement=*/false);
}

void readBindResponse(Conn& cn) {
  ReadBuf r;
  (void)readReply(cn, {&msg::kBindComplete, 1}, "unexpected Bind response ", &r);
  r.ExpectEnd("BindComplete");
}

// Makes a statement that fails while executing fail in Query or Exec itself,
// before a rows object exists: the first message after BindComplete is read
// here and, unless it is an error, put back for the next reader.
void postExecuteWorkaround(Conn& cn) {
  static constexpr char kAccepted[] = {msg::kCommandComplete, msg::kDataRow, msg::kEmptyQueryResponse};
  ReadBuf r;
  char t = readReply(cn, {kAccepted, 3}, "unexpected message during extended query execution: ", &r);
  cn.SaveMessage(t, r.Rest());
}

// Requires: the statement's response is being read. Reads to ReadyForQuery.
ExecOutcome readExecuteResponse(Conn& cn, std::string_view state) {
  ExecOutcome out;
  for (;;) {
    ReadBuf r;
    char t = cn.Recv1(&r);
    switch (t) {
      case msg::kCommandComplete: {
        if (out.err) {
          cn.Retire("unexpected CommandComplete after error %s", out.err->text());
        }
        auto [res, tag] = ParseComplete(cn, CommandTag(r));
        out.result = std::move(res);
        out.tag = std::move(tag);
        break;
      }
      case msg::kRowDescription:
      case msg::kDataRow:
      case msg::kEmptyQueryResponse:
        if (out.err) {
          cn.Retire("unexpected %q after error %s", t, out.err->text());
        }
        if (t == msg::kEmptyQueryResponse) {
          r.ExpectEnd("EmptyQueryResponse");
          out.result = NoRows();
        }
        break;
      case msg::kErrorResponse:
        out.err = ParseError(r.Rest()).ToError();
        break;
      case msg::kReadyForQuery:
        cn.ProcessReadyForQuery(r);
        if (!out.result && !out.err) out.err = ErrUnexpectedReady();
        return out;
      default:
        cn.Retire("unknown %s response: %q", state, t);
    }
  }
}

// Turns an outcome into the operation's result; the recovery rule applies to
// a server error (a FATAL one retires the connection).
core::Result<sql::ExecResult> finishExec(Conn& cn, ExecOutcome o) {
  if (o.err) {
    if (const Error* pe = o.err->As<Error>()) return cn.ServerFailure(*pe);
    return *o.err;
  }
  return *o.result;
}

// Requires: *err_out empty. A failure that leaves the connection in step
// with the server comes back in *err_out (and nullptr); others raise.
std::unique_ptr<Rows> simpleQuery(Conn& cn, std::string_view q, std::optional<core::Error>* err_out) {
  WriteBuf w = cn.StartMessage(msg::kQuery);
  w.String(q);
  cn.Send(w);
  std::unique_ptr<Rows> res;
  std::optional<core::Error> err;
  for (;;) {
    ReadBuf r;
    char t = cn.Recv1(&r);
    switch (t) {
      case msg::kCommandComplete:
      case msg::kEmptyQueryResponse:
        if (err) {
          cn.Retire("unexpected message %q in simple query execution", t);
        }
        if (!res) {
          res = std::make_unique<Rows>(&cn, EmptyRowsHeader());
          res->SetHasHeader(false);
        }
        if (t == msg::kEmptyQueryResponse) {
          r.ExpectEnd("EmptyQueryResponse");
        } else if (std::string_view text = CommandTag(r); !res->HasHeader()) {
          auto [result, tag] = ParseComplete(cn, text);
          res->SetResult(std::move(result), std::move(tag));
        }
        res->SetDone();
        break;
      case msg::kReadyForQuery:
        cn.ProcessReadyForQuery(r);
        if (err) {
          *err_out = std::move(err);
          return nullptr;
        }
        if (!res) {
          *err_out = ErrUnexpectedReady();
          return nullptr;
        }
        return res;
      case msg::kErrorResponse:
        err = ParseError(r.Rest()).ToError();
        res.reset();
        break;
      case msg::kRowDescription:
        res = std::make_unique<Rows>(&cn, cn.SharedRowDescription(r, /*statement=*/false));
        break;
      case msg::kDataRow:
        if (!res) {
          cn.Retire("unexpected DataRow in simple query execution");
        }
        cn.SaveMessage(t, r.Rest());
        return res;
      default:
        cn.Retire("unknown response for simple query: %q", t);
    }
  }
}

}  // namespace

ExecOutcome SimpleExec(Conn& cn, std::string_view q) {
  WriteBuf w = cn.StartMessage(msg::kQuery);
  w.String(q);
  cn.Send(w);
  ExecOutcome out;
  for (;;) {
    ReadBuf r;
    char t = cn.Recv1(&r);
    switch (t) {
      case msg::kCommandComplete: {
        auto [res, tag] = ParseComplete(cn, CommandTag(r));
        out.result = std::move(res);
        out.tag = std::move(tag);
        break;
      }
      case msg::kEmptyQueryResponse:
        r.ExpectEnd("EmptyQueryResponse");
        out.result = NoRows();
        break;
      case msg::kRowDescription:
      case msg::kDataRow:
        break;
      case msg::kErrorResponse:
        out.err = ParseError(r.Rest()).ToError();
        break;
      case msg::kReadyForQuery:
        cn.ProcessReadyForQuery(r);
        if (!out.result && !out.err) out.err = ErrUnexpectedReady();
        return out;
      default:
        cn.Retire("unknown response for simple query: %q", t);
    }
  }
}

namespace {

// One Bind parameter: -1 for NULL, else the length and the bytes that
// `encode` appends. The length goes in front of bytes not yet encoded, so a
// placeholder is written and patched once the size is known.
template <typename EncodeFn>
void writeParameter(WriteBuf& w, const sql::Value& v, EncodeFn&& encode) {
  if (sql::KindOf(v) == sql::Kind::kNull) {
    w.Int32(-1);
    return;
  }
  std::string* raw = w.raw();
  size_t at = raw->size();
  w.Int32(0);
  encode(raw);
  size_t n = raw->size() - at - 4;
  if (n > 0x7fffffff) RaiseErrorf("parameter of %d bytes is too large", n);
  for (int i = 0; i < 4; ++i) (*raw)[at + i] = static_cast<char>((n >> (24 - 8 * i)) & 0xff);
}

// The parameters of a Bind in the binary-parameters mode: byte strings in
// binary, everything else as text.
void sendBinaryParameters(Conn& cn, WriteBuf& w, std::span<const sql::Value> args) {
  bool any_bytes = false;
  for (const auto& a : args) any_bytes |= sql::KindOf(a) == sql::Kind::kBytes;
  if (any_bytes) {
    w.Int16(static_cast<int64_t>(args.size()));
    for (const auto& a : args) w.Int16(sql::KindOf(a) == sql::Kind::kBytes ? 1 : 0);
  } else {
    w.Int16(0);
  }
  w.Int16(static_cast<int64_t>(args.size()));
  for (const auto& a : args) {
    writeParameter(w, a, [&](std::string* raw) { BinaryEncode(cn.parameter_status, a, raw); });
  }
}

void sendBinaryModeQuery(Conn& cn, std::string_view q, std::span<const sql::Value> args) {
  if (args.size() > kMaxParameters) {
    RaiseErrorf("got %d parameters but PostgreSQL only supports 65535 parameters", args.size());
  }
  WriteBuf w = cn.StartMessage(msg::kParse);
  w.String("");
  w.String(q);
  w.Int16(0);
  w.Next(msg::kBind);
  w.String("");
  w.String("");
  sendBinaryParameters(cn, w, args);
  w.Int16(0);  // all results in text
  w.Next(msg::kDescribe);
  w.Byte(msg::kTargetPortal);
  w.String("");
  w.Next(msg::kExecute);
  w.String("");
  w.Int32(0);
  w.Next(msg::kSync);
  cn.Send(w);
}

// Prepares q as the statement named `name`, described into st.
void prepareInto(Conn& cn, std::string_view q, std::string_view name, Stmt& st) {
  WriteBuf w = cn.StartMessage(msg::kParse);
  w.String(name);
  w.String(q);
  w.Int16(0);  // the server infers every parameter type
  w.Next(msg::kDescribe);
  w.Byte(msg::kTargetStatement);
  w.String(name);
  w.Next(msg::kSync);
  cn.Send(w);
  readParseResponse(cn);
  readStatementDescribeResponse(cn, st);
  cn.ReadReadyForQuery();
}

std::unique_ptr<Stmt> prepareTo(Conn& cn, std::string_view q, std::string name) {
  auto st = std::make_unique<Stmt>(&cn, name);
  prepareInto(cn, q, name, *st);
  return st;
}

std::string gname(Conn& cn) { return std::to_string(cn.NextStatementNumber()); }

}  // namespace

void DecideColumnFormats(const std::vector<FieldDesc>& typs, bool force_text,
                         std::vector<int16_t>* fmts, std::string* block) {
  static const std::string kAllText("\0\0", 2);
  static const std::string kAllBinary("\0\1\0\1", 4);
  fmts->assign(typs.size(), 0);
  if (typs.empty() || force_text) {
    *block = kAllText;
    return;
  }
  size_t binary = 0;
  for (size_t i = 0; i < typs.size(); ++i) {
    if (isBinaryResultType(typs[i].oid)) {
      (*fmts)[i] = 1;
      ++binary;
    }
  }
  if (binary == 0) {
    *block = kAllText;
  } else if (binary == typs.size()) {
    *block = kAllBinary;
  } else {
    block->clear();
    size_t n = typs.size();
    block->push_back(static_cast<char>((n >> 8) & 0xff));
    block->push_back(static_cast<char>(n & 0xff));
    for (int16_t f : *fmts) {
      block->push_back(0);
      block->push_back(static_cast<char>(f));
    }
  }
}

}  // namespace pq

namespace pq {

// ---- Statements ----

void Stmt::exec(std::span<const sql::Value> args) {
  if (args.size() > kMaxParameters) {
    RaiseErrorf("got %d parameters but PostgreSQL only supports 65535 parameters", args.size());
  }
  if (args.size() != param_typs_.size()) {
    RaiseErrorf("got %d parameters but the statement requires %d", args.size(), param_typs_.size());
  }
  WriteBuf w = cn_->StartMessage(msg::kBind);
  w.String("");
  w.String(name_);
  if (cn_->BinaryParameters()) {
    sendBinaryParameters(*cn_, w, args);
  } else {
    w.Int16(0);
    w.Int16(static_cast<int64_t>(args.size()));
    for (size_t i = 0; i < args.size(); ++i) {
      writeParameter(w, args[i], [&](std::string* raw) {
        Encode(cn_->parameter_status, args[i], param_typs_[i], raw);
      });
    }
  }
  w.Bytes(header_->bind_formats);
  w.Next(msg::kExecute);
  w.String("");
  w.Int32(0);
  w.Next(msg::kSync);
  cn_->Send(w);
  readBindResponse(*cn_);
  postExecuteWorkaround(*cn_);
}

core::Result<sql::ExecResult> Stmt::Exec(std::span<const sql::Value> args) {
  if (cn_->Bad()) return ErrBadConn();
  // A statement prepared before a copy began: its Bind would land inside the
  // COPY data stream, as a new Parse would.
  if (cn_->InCopy()) return ErrCopyInProgress();
  return cn_->Guard([&]() -> core::Result<sql::ExecResult> {
    exec(args);
    return finishExec(*cn_, readExecuteResponse(*cn_, "simple query"));
  });
}

core::Result<std::unique_ptr<sql::DriverRows>> Stmt::Query(std::span<const sql::Value> args) {
  if (cn_->Bad()) return ErrBadConn();
  if (cn_->InCopy()) return ErrCopyInProgress();
  return cn_->Guard([&]() -> core::Result<std::unique_ptr<sql::DriverRows>> {
    exec(args);
    return std::unique_ptr<sql::DriverRows>(new Rows(cn_, header_));
  });
}

core::Status Stmt::Close() {
  if (closed_) return core::Ok();
  if (cn_->Bad()) return ErrBadConn();
  // Its Close would land inside the COPY data stream too; the statement stays
  // open for a Close once the copy is over.
  if (cn_->InCopy()) return ErrCopyInProgress();
  return cn_->Guard([&]() -> core::Status {
    WriteBuf w = cn_->StartMessage(msg::kClose);
    w.Byte(msg::kTargetStatement);
    w.String(name_);
    cn_->Send(w);
    w = cn_->StartMessage(msg::kSync);
    cn_->Send(w);
    ReadBuf r;
    char t = cn_->Recv1(&r);
    if (t != msg::kCloseComplete) {
      cn_->Retire("unexpected close response: %q", t);
    }
    r.ExpectEnd("CloseComplete");
    closed_ = true;
    t = cn_->Recv1(&r);
    if (t != msg::kReadyForQuery) {
      cn_->Retire("expected ready for query, but got: %q", t);
    }
    cn_->ProcessReadyForQuery(r);
    return core::Ok();
  });
}

// ---- The connection's operations ----

namespace {

// How long a connection rests after its last exchange before ResetSession
// looks at its socket.
constexpr auto kIdleLook = std::chrono::milliseconds(1);
// How long ResetSession waits for the rest of a message the server began to
// send an idle session unasked: the rest follows at once on a live link, and
// the wait holds up the statement that asked for the connection.
constexpr auto kIdleDrainLimit = std::chrono::milliseconds(100);
// How many such messages it reads: a cache catch-up brings three or four
// notices; a session that keeps talking is not worth keeping.
constexpr int kIdleDrainMessages = 1000;

// True when the stream's socket has bytes (or its end, or an error) to read
// now; no wait.
bool socketReadable(const core::NetConn& c) {
  pollfd p{.fd = c.Fd(), .events = POLLIN, .revents = 0};
  return ::poll(&p, 1, /*timeout_ms=*/0) > 0;
}

core::Result<std::unique_ptr<sql::DriverRows>> query(Conn& cn, std::string_view q,
                                                     std::span<const sql::Value> args) {
  if (cn.Bad()) return ErrBadConn();
  if (cn.InCopy()) return ErrCopyInProgress();
  return cn.Guard([&]() -> core::Result<std::unique_ptr<sql::DriverRows>> {
    if (args.empty()) {
      // No placeholder error: building one would cost an allocation per query.
      std::optional<core::Error> err;
      auto rows = simpleQuery(cn, q, &err);
      if (err) {
        if (const Error* pe = err->As<Error>()) return cn.ServerFailure(*pe);
        return *std::move(err);
      }
      return std::unique_ptr<sql::DriverRows>(std::move(rows));
    }
    if (cn.BinaryParameters()) {
      sendBinaryModeQuery(cn, q, args);
      readParseResponse(cn);
      readBindResponse(cn);
      auto h = readPortalDescribeResponse(cn);
      postExecuteWorkaround(cn);
      return std::unique_ptr<sql::DriverRows>(new Rows(&cn, std::move(h)));
    }
    // The unnamed statement lives for this query only: on the stack.
    Stmt st(&cn, "");
    prepareInto(cn, q, "", st);
    st.exec(args);
    return std::unique_ptr<sql::DriverRows>(new Rows(&cn, st.header()));
  });
}

core::Result<sql::ExecResult> exec(Conn& cn, std::string_view q, std::span<const sql::Value> args) {
  if (cn.Bad()) return ErrBadConn();
  // Anything written now would land inside the COPY data stream.
  if (cn.InCopy()) return ErrCopyInProgress();
  return cn.Guard([&]() -> core::Result<sql::ExecResult> {
    if (args.empty()) return finishExec(cn, SimpleExec(cn, q));
    if (cn.BinaryParameters()) {
      sendBinaryModeQuery(cn, q, args);
      readParseResponse(cn);
      readBindResponse(cn);
      readPortalDescribeResponse(cn);
      postExecuteWorkaround(cn);
      return finishExec(cn, readExecuteResponse(cn, "Execute"));
    }
    Stmt st(&cn, "");
    prepareInto(cn, q, "", st);
    st.exec(args);
    return finishExec(cn, readExecuteResponse(cn, "simple query"));
  });
}

}  // namespace

core::Result<std::unique_ptr<sql::DriverRows>> Conn::Query(const core::Context& ctx, std::string_view q,
                                                           std::span<const sql::Value> args) {
  auto finish = WatchCancel(*this, ctx);
  auto rows = query(*this, q, args);
  if (!rows) {
    if (finish) finish();
    return rows.error();
  }
  if (finish) {
    auto* r = dynamic_cast<Rows*>(rows->get());
    if (r != nullptr && !r->Done()) {
      r->SetFinish(std::move(finish));
    } else {
      finish();
    }
  }
  return rows;
}

core::Result<sql::ExecResult> Conn::Exec(const core::Context& ctx, std::string_view q,
                                         std::span<const sql::Value> args) {
  auto finish = WatchCancel(*this, ctx);
  auto r = exec(*this, q, args);
  if (finish) finish();
  return r;
}

core::Result<std::unique_ptr<sql::DriverStmt>> Conn::Prepare(std::string_view q) {
  if (bad_) return ErrBadConn();
  // A Parse (or a second COPY's Query) would land inside the COPY data
  // stream: the server drops the copy as a protocol violation and the two
  // answers interleave, which retires the connection with the rows lost.
  if (in_copy_) return ErrCopyInProgress();
  if (q.size() >= 4 && core::EqualFoldAscii(q.substr(0, 4), "copy")) {
    auto st = PrepareCopyIn(*this, q);
    if (st) in_copy_ = true;
    return st;
  }
  return Guard([&]() -> core::Result<std::unique_ptr<sql::DriverStmt>> {
    return std::unique_ptr<sql::DriverStmt>(prepareTo(*this, q, gname(*this)));
  });
}

core::Status Conn::Ping(const core::Context& ctx) {
  if (bad_) return ErrBadConn();
  // What answers depends on what this connection reached, not on the
  // process-wide switch: a PgBouncer's console knows "SHOW VERSION", while a
  // server (also one reached through a PgBouncer pool) refuses it as an
  // unknown parameter and knows the empty statement.
  std::string_view probe = reached_pgbouncer_console_ ? "SHOW VERSION" : ";";
  auto rows = Query(ctx, probe, {});
  if (!rows) {
    bad_ = true;
    return ErrBadConn();
  }
  if (auto st = (*rows)->Close(); !st) {
    bad_ = true;
    return ErrBadConn();
  }
  return core::Ok();
}

core::Status Conn::ResetSession(const core::Context&) {
  if (bad_) return ErrBadConn();
  bool spoke = HasBufferedInput() || c->HasBuffered();
  // What the check is for, a server that ended the session (terminated
  // backend, restart, idle timeout) while the connection sat in the pool,
  // leaves its FATAL message and the end of the stream on the socket. A
  // connection whose last exchange ended moments ago is taken as it is: the
  // look is a system call per statement, about a tenth of the client's CPU
  // time on a short round trip, and a session ended in that millisecond is no
  // different from one ended just after the look (the statement sent on it
  // fails either way).
  const bool rested = std::chrono::steady_clock::now() - ready_at_ >= kIdleLook;
  if (!spoke && rested && c->Fd() >= 0) spoke = socketReadable(*c);
  if (spoke && !drainUnasked()) {
    bad_ = true;
    return ErrBadConn();
  }
  return core::Ok();
}

bool Conn::drainUnasked() {
  // Nothing is outstanding on an idle connection, so nothing read here can
  // belong to a statement's answer. A session whose role or database sets
  // client_min_messages to a debug level reports its cache catch-up while
  // idle (whenever other sessions change the catalogue), and a LISTEN brings
  // notifications: retiring the connection for those would open a new
  // session on every use. Bounded in time (a message whose rest is late) and
  // in number (a server that never stops); either retires the connection. A
  // stream that keeps its own read limit and ignores callers' deadlines (the
  // agent's dialer) bounds the wait by that limit instead.
  c->SetReadDeadline(std::chrono::steady_clock::now() + kIdleDrainLimit);
  core::Status st = Guard([&]() -> core::Status {
    for (int i = 0; i < kIdleDrainMessages; ++i) {
      ReadBuf r;
      switch (RecvMessage(&r)) {
        case msg::kNoticeResponse:
        case msg::kNotificationResponse: break;
        case msg::kParameterStatus: ProcessParameterStatus(r); break;
        default: return ErrBadConn();  // the FATAL of an ended session, or worse
      }
      if (HasBufferedInput() || c->HasBuffered()) continue;
      if (c->Fd() < 0 || !socketReadable(*c)) return core::Ok();
    }
    return ErrBadConn();
  });
  c->SetReadDeadline(std::nullopt);
  return st.ok() && !bad_;
}

}  // namespace pq
