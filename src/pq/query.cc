// query.cc: running SQL on a connection: the simple protocol for statements
// without arguments, the extended protocol (an unnamed statement described,
// then bound and executed) for statements with them, the single-exchange
// binary-parameters mode, prepared statements and their responses.
#include <cstring>

#include "core/format.h"
#include "pq/copy.h"
#include "pq/exchange.h"
#include "pq/error.h"
#include "pq/rows.h"
#include "pq/stmt.h"
#include "pq/value.h"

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

void readParseResponse(Conn& cn) {
  ReadBuf r;
  char t = cn.Recv1(&r);
  switch (t) {
    case '1': return;
    case 'E': raiseAfterReady(cn, r);
    default:
      cn.bad = true;
      Errorf("unexpected Parse response %q", t);
  }
}

void readStatementDescribeResponse(Conn& cn, Stmt& st) {
  for (;;) {
    ReadBuf r;
    char t = cn.Recv1(&r);
    switch (t) {
      case 't': {
        uint16_t n = r.Int16();
        if (static_cast<size_t>(n) * 4 > r.Size()) RaiseViolation("invalid message format; ParameterDescription too short");
        auto& typs = st.paramTyps();
        typs.resize(n);
        for (uint16_t i = 0; i < n; ++i) typs[i] = r.Oid();
        continue;
      }
      case 'n':
        st.header().col_names.clear();
        st.header().col_typs.clear();
        return;
      case 'T':
        ParseStatementRowDescribe(r, &st.header().col_names, &st.header().col_typs);
        return;
      case 'E': raiseAfterReady(cn, r);
      default:
        cn.bad = true;
        Errorf("unexpected Describe statement response %q", t);
    }
  }
}

RowsHeader readPortalDescribeResponse(Conn& cn) {
  ReadBuf r;
  char t = cn.Recv1(&r);
  switch (t) {
    case 'T': return ParsePortalRowDescribe(r);
    case 'n': return RowsHeader{};
    case 'E': raiseAfterReady(cn, r);
    default:
      cn.bad = true;
      Errorf("unexpected Describe response %q", t);
  }
}

void readBindResponse(Conn& cn) {
  ReadBuf r;
  char t = cn.Recv1(&r);
  switch (t) {
    case '2': return;
    case 'E': raiseAfterReady(cn, r);
    default:
      cn.bad = true;
      Errorf("unexpected Bind response %q", t);
  }
}

// Makes a statement that fails while executing fail in Query or Exec itself,
// before a rows object exists: the first message after BindComplete is read
// here and, unless it is an error, put back for the next reader.
void postExecuteWorkaround(Conn& cn) {
  ReadBuf r;
  char t = cn.Recv1(&r);
  switch (t) {
    case 'C':
    case 'D':
    case 'I':
      cn.SaveMessage(t, r.Rest());
      return;
    case 'E': raiseAfterReady(cn, r);
    default:
      cn.bad = true;
      Errorf("unexpected message during extended query execution: %q", t);
  }
}


// Requires: the statement's response is being read. Reads to ReadyForQuery.
ExecOutcome readExecuteResponse(Conn& cn, std::string_view state) {
  ExecOutcome out;
  for (;;) {
    ReadBuf r;
    char t = cn.Recv1(&r);
    switch (t) {
      case 'C': {
        if (out.err) {
          cn.bad = true;
          Errorf("unexpected CommandComplete after error %s", out.err->text());
        }
        auto [res, tag] = ParseComplete(cn, r.String());
        out.result = std::move(res);
        out.tag = std::move(tag);
        break;
      }
      case 'T':
      case 'D':
      case 'I':
        if (out.err) {
          cn.bad = true;
          Errorf("unexpected %q after error %s", t, out.err->text());
        }
        if (t == 'I') out.result = NoRows();
        break;
      case 'E':
        out.err = ParseError(r.Rest()).ToError();
        break;
      case 'Z':
        cn.ProcessReadyForQuery(r);
        if (!out.result && !out.err) out.err = ErrUnexpectedReady();
        return out;
      default:
        cn.bad = true;
        Errorf("unknown %s response: %q", state, t);
    }
  }
}

// Turns an outcome into the operation's result; a server error is raised so
// that the recovery rule applies to it (a FATAL one retires the connection).
core::Result<sql::ExecResult> finishExec(ExecOutcome o) {
  if (o.err) {
    if (const Error* pe = o.err->As<Error>()) RaiseServer(*pe);
    return *o.err;
  }
  return *o.result;
}

std::unique_ptr<Rows> simpleQuery(Conn& cn, std::string_view q, core::Error* err_out, bool* has_err) {
  WriteBuf w = cn.StartMessage('Q');
  w.String(q);
  cn.Send(w);
  std::unique_ptr<Rows> res;
  std::optional<core::Error> err;
  for (;;) {
    ReadBuf r;
    char t = cn.Recv1(&r);
    switch (t) {
      case 'C':
      case 'I':
        if (err) {
          cn.bad = true;
          Errorf("unexpected message %q in simple query execution", t);
        }
        if (!res) {
          res = std::make_unique<Rows>(&cn, RowsHeader{});
          res->SetHasHeader(false);
        }
        if (t == 'C' && !res->HasHeader()) {
          auto [result, tag] = ParseComplete(cn, r.String());
          res->SetResult(std::move(result), std::move(tag));
        }
        res->SetDone();
        break;
      case 'Z':
        cn.ProcessReadyForQuery(r);
        if (err) {
          *err_out = *err;
          *has_err = true;
          return nullptr;
        }
        if (!res) {
          *err_out = ErrUnexpectedReady();
          *has_err = true;
          return nullptr;
        }
        return res;
      case 'E':
        err = ParseError(r.Rest()).ToError();
        res.reset();
        break;
      case 'T':
        res = std::make_unique<Rows>(&cn, ParsePortalRowDescribe(r));
        break;
      case 'D':
        if (!res) {
          cn.bad = true;
          Errorf("unexpected DataRow in simple query execution");
        }
        cn.SaveMessage(t, r.Rest());
        return res;
      default:
        cn.bad = true;
        Errorf("unknown response for simple query: %q", t);
    }
  }
}

}  // namespace

ExecOutcome SimpleExec(Conn& cn, std::string_view q) {
  WriteBuf w = cn.StartMessage('Q');
  w.String(q);
  cn.Send(w);
  ExecOutcome out;
  for (;;) {
    ReadBuf r;
    char t = cn.Recv1(&r);
    switch (t) {
      case 'C': {
        auto [res, tag] = ParseComplete(cn, r.String());
        out.result = std::move(res);
        out.tag = std::move(tag);
        break;
      }
      case 'I':
        out.result = NoRows();
        break;
      case 'T':
      case 'D':
        break;
      case 'E':
        out.err = ParseError(r.Rest()).ToError();
        break;
      case 'Z':
        cn.ProcessReadyForQuery(r);
        if (!out.result && !out.err) out.err = ErrUnexpectedReady();
        return out;
      default:
        cn.bad = true;
        Errorf("unknown response for simple query: %q", t);
    }
  }
}

namespace {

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
  std::string* raw = w.raw();
  for (const auto& a : args) {
    if (sql::KindOf(a) == sql::Kind::kNull) {
      w.Int32(-1);
      continue;
    }
    size_t at = raw->size();
    w.Int32(0);
    BinaryEncode(cn.parameter_status, a, raw);
    size_t n = raw->size() - at - 4;
    if (n > 0x7fffffff) Errorf("parameter of %d bytes is too large", n);
    for (int i = 0; i < 4; ++i) (*raw)[at + i] = static_cast<char>((n >> (24 - 8 * i)) & 0xff);
  }
}

void sendBinaryModeQuery(Conn& cn, std::string_view q, std::span<const sql::Value> args) {
  if (args.size() > kMaxParameters) {
    Errorf("got %d parameters but PostgreSQL only supports 65535 parameters", args.size());
  }
  WriteBuf w = cn.StartMessage('P');
  w.String("");
  w.String(q);
  w.Int16(0);
  w.Next('B');
  w.String("");
  w.String("");
  sendBinaryParameters(cn, w, args);
  w.Int16(0);  // all results in text
  w.Next('D');
  w.Byte('P');
  w.String("");
  w.Next('E');
  w.String("");
  w.Int32(0);
  w.Next('S');
  cn.Send(w);
}

std::unique_ptr<Stmt> prepareTo(Conn& cn, std::string_view q, std::string name) {
  auto st = std::make_unique<Stmt>(&cn, name);
  WriteBuf w = cn.StartMessage('P');
  w.String(name);
  w.String(q);
  w.Int16(0);  // the server infers every parameter type
  w.Next('D');
  w.Byte('S');
  w.String(name);
  w.Next('S');
  cn.Send(w);
  readParseResponse(cn);
  readStatementDescribeResponse(cn, *st);
  DecideColumnFormats(st->header().col_typs, cn.disable_prepared_binary_result, &st->header().col_fmts,
                      &st->colFmtData());
  cn.ReadReadyForQuery();
  return st;
}

std::string gname(Conn& cn) { return std::to_string(++cn.namei); }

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
    Errorf("got %d parameters but PostgreSQL only supports 65535 parameters", args.size());
  }
  if (args.size() != param_typs_.size()) {
    Errorf("got %d parameters but the statement requires %d", args.size(), param_typs_.size());
  }
  WriteBuf w = cn_->StartMessage('B');
  w.String("");
  w.String(name_);
  if (cn_->binary_parameters) {
    sendBinaryParameters(*cn_, w, args);
  } else {
    w.Int16(0);
    w.Int16(static_cast<int64_t>(args.size()));
    std::string* raw = w.raw();
    for (size_t i = 0; i < args.size(); ++i) {
      if (sql::KindOf(args[i]) == sql::Kind::kNull) {
        w.Int32(-1);
        continue;
      }
      size_t at = raw->size();
      w.Int32(0);
      Encode(cn_->parameter_status, args[i], param_typs_[i], raw);
      size_t n = raw->size() - at - 4;
      if (n > 0x7fffffff) Errorf("parameter of %d bytes is too large", n);
      for (int k = 0; k < 4; ++k) (*raw)[at + k] = static_cast<char>((n >> (24 - 8 * k)) & 0xff);
    }
  }
  w.Bytes(col_fmt_data_);
  w.Next('E');
  w.String("");
  w.Int32(0);
  w.Next('S');
  cn_->Send(w);
  readBindResponse(*cn_);
  postExecuteWorkaround(*cn_);
}

core::Result<sql::ExecResult> Stmt::Exec(std::span<const sql::Value> args) {
  if (cn_->bad) return ErrBadConn();
  return Recover(&cn_->bad, [&]() -> core::Result<sql::ExecResult> {
    exec(args);
    return finishExec(readExecuteResponse(*cn_, "simple query"));
  });
}

core::Result<std::unique_ptr<sql::DriverRows>> Stmt::Query(std::span<const sql::Value> args) {
  if (cn_->bad) return ErrBadConn();
  return Recover(&cn_->bad, [&]() -> core::Result<std::unique_ptr<sql::DriverRows>> {
    exec(args);
    return std::unique_ptr<sql::DriverRows>(new Rows(cn_, header_));
  });
}

core::Status Stmt::Close() {
  if (closed_) return core::Ok();
  if (cn_->bad) return ErrBadConn();
  return Recover(&cn_->bad, [&]() -> core::Status {
    WriteBuf w = cn_->StartMessage('C');
    w.Byte('S');
    w.String(name_);
    cn_->Send(w);
    w = cn_->StartMessage('S');
    cn_->Send(w);
    ReadBuf r;
    char t = cn_->Recv1(&r);
    if (t != '3') {
      cn_->bad = true;
      Errorf("unexpected close response: %q", t);
    }
    closed_ = true;
    t = cn_->Recv1(&r);
    if (t != 'Z') {
      cn_->bad = true;
      Errorf("expected ready for query, but got: %q", t);
    }
    cn_->ProcessReadyForQuery(r);
    return core::Ok();
  });
}

// ---- The connection's operations ----

namespace {

core::Result<std::unique_ptr<sql::DriverRows>> query(Conn& cn, std::string_view q,
                                                     std::span<const sql::Value> args) {
  if (cn.bad) return ErrBadConn();
  if (cn.in_copy) return ErrCopyInProgress();
  return Recover(&cn.bad, [&]() -> core::Result<std::unique_ptr<sql::DriverRows>> {
    if (args.empty()) {
      core::Error err("");
      bool has_err = false;
      auto rows = simpleQuery(cn, q, &err, &has_err);
      if (has_err) {
        if (const Error* pe = err.As<Error>()) RaiseServer(*pe);
        return err;
      }
      return std::unique_ptr<sql::DriverRows>(std::move(rows));
    }
    if (cn.binary_parameters) {
      sendBinaryModeQuery(cn, q, args);
      readParseResponse(cn);
      readBindResponse(cn);
      RowsHeader h = readPortalDescribeResponse(cn);
      postExecuteWorkaround(cn);
      return std::unique_ptr<sql::DriverRows>(new Rows(&cn, std::move(h)));
    }
    auto st = prepareTo(cn, q, "");
    st->exec(args);
    return std::unique_ptr<sql::DriverRows>(new Rows(&cn, std::move(st->header())));
  });
}

core::Result<sql::ExecResult> exec(Conn& cn, std::string_view q, std::span<const sql::Value> args) {
  if (cn.bad) return ErrBadConn();
  // Anything written now would land inside the COPY data stream.
  if (cn.in_copy) return ErrCopyInProgress();
  return Recover(&cn.bad, [&]() -> core::Result<sql::ExecResult> {
    if (args.empty()) return finishExec(SimpleExec(cn, q));
    if (cn.binary_parameters) {
      sendBinaryModeQuery(cn, q, args);
      readParseResponse(cn);
      readBindResponse(cn);
      readPortalDescribeResponse(cn);
      postExecuteWorkaround(cn);
      return finishExec(readExecuteResponse(cn, "Execute"));
    }
    auto st = prepareTo(cn, q, "");
    st->exec(args);
    return finishExec(readExecuteResponse(cn, "simple query"));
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
  if (bad) return ErrBadConn();
  if (q.size() >= 4 && (q[0] | 0x20) == 'c' && (q[1] | 0x20) == 'o' && (q[2] | 0x20) == 'p' &&
      (q[3] | 0x20) == 'y') {
    auto st = PrepareCopyIn(*this, q);
    if (st) in_copy = true;
    return st;
  }
  return Recover(&bad, [&]() -> core::Result<std::unique_ptr<sql::DriverStmt>> {
    return std::unique_ptr<sql::DriverStmt>(prepareTo(*this, q, gname(*this)));
  });
}

core::Status Conn::Ping(const core::Context& ctx) {
  if (bad) return ErrBadConn();
  // What answers depends on what this connection reached, not on the
  // process-wide switch: a PgBouncer's console knows "SHOW VERSION", while a
  // server (also one reached through a PgBouncer pool) refuses it as an
  // unknown parameter and knows the empty statement.
  std::string_view probe = reached_pgbouncer_console ? "SHOW VERSION" : ";";
  auto rows = Query(ctx, probe, {});
  if (!rows) {
    bad = true;
    return ErrBadConn();
  }
  if (auto st = (*rows)->Close(); !st) {
    bad = true;
    return ErrBadConn();
  }
  return core::Ok();
}

}  // namespace pq
