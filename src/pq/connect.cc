// connect.cc: opening a connection: dial, TLS, start-up, authentication.
#include "pq/connect.h"

#include <algorithm>
#include <charconv>

#include "core/format.h"
#include "core/hash.h"
#include "pq/error.h"
#include "pq/scram/scram.h"
#include "pq/tls.h"
#include "pq/protocol.h"

namespace pq {
namespace {

// Opens a connection in a fixed order: settings are completed and checked, the server is dialled,
// TLS is negotiated unless sslmode is "disable", then the start-up exchange runs until
// ReadyForQuery. Authentication happens inside that exchange, when the server's request arrives in
// the start-up loop. The helpers report a failure by raising, and Connect's RecoverOpen wrapper
// turns that into a returned error. One connect limit spans these steps, first as the dial
// context's timeout and then as a deadline on the stream.
std::string get(const Values& o, std::string_view key) {
  auto it = o.find(key);
  return it == o.end() ? "" : it->second;
}

std::string md5hex(std::string_view s) { return core::HexEncode(core::Md5(s)); }

// The reply to a password message must be AuthenticationOk.
void expectAuthOk(Conn& cn) {
  ReadBuf r;
  char t = cn.Recv(&r);
  if (t != msg::kAuthentication) RaiseErrorf("unexpected password response: %q", t);
  if (r.Int32() != 0) RaiseErrorf("unexpected authentication response: %q", t);
}

void sendPassword(Conn& cn, std::string_view text) {
  WriteBuf w = cn.StartMessage(msg::kPasswordMessage);
  w.String(text);
  cn.Send(w);
}

// Runs the exchange in three client steps: first message, answer to the server's challenge (code
// 11), check of the server's final message (code 12). Unlike the password branches it does not
// read the closing AuthenticationOk: that message reaches the loop in startup, which calls auth
// again with code 0.
void saslAuth(Conn& cn) {
  scram::Client sc(scram::Sha256(), get(cn.opts, "user"), get(cn.opts, "password"));
  sc.SetDeadline(cn.connect_deadline);
  auto check = [&] {
    if (const core::Error* e = sc.Err()) RaiseErrorf("SCRAM-SHA-256 error: %s", e->text());
  };
  sc.Step({});
  check();
  WriteBuf w = cn.StartMessage(msg::kPasswordMessage);
  w.String("SCRAM-SHA-256");
  // The first message names the mechanism and prefixes its data with a length; the second, below,
  // carries the bare data.
  w.Int32(static_cast<int64_t>(sc.Out().size()));
  w.Bytes(sc.Out());
  cn.Send(w);

  ReadBuf r;
  char t = cn.Recv(&r);
  if (t != msg::kAuthentication) RaiseErrorf("unexpected password response: %q", t);
  if (r.Int32() != 11) RaiseErrorf("unexpected authentication response: %q", t);
  sc.Step(r.Rest());
  check();
  w = cn.StartMessage(msg::kPasswordMessage);
  w.Bytes(sc.Out());
  cn.Send(w);

  t = cn.Recv(&r);
  if (t != msg::kAuthentication) RaiseErrorf("unexpected password response: %q", t);
  if (r.Int32() != 12) RaiseErrorf("unexpected authentication response: %q", t);
  sc.Step(r.Rest());
  check();
}

void auth(Conn& cn, ReadBuf r) {
  int32_t code = r.Int32();
  switch (code) {
    case 0:
      return;
    case 3:
      sendPassword(cn, get(cn.opts, "password"));
      expectAuthOk(cn);
      return;
    case 5: {
      std::string_view salt = r.Next(4);
      // The salted form is "md5" + md5hex(md5hex(password + user) + salt). The inner digest goes
      // in as its 32 hex characters, not as 16 raw bytes, and the password comes before the user
      // name.
      std::string inner = md5hex(get(cn.opts, "password") + get(cn.opts, "user"));
      sendPassword(cn, "md5" + md5hex(inner + std::string(salt)));
      expectAuthOk(cn);
      return;
    }
    case 7:
      RaiseErrorf("kerberos error: no GSSAPI provider registered (this client has no Kerberos support; "
             "a Kerberos extension would be needed)");
    case 8:
      RaiseErrorf("GSSAPI protocol error");
    case 10:
      saslAuth(cn);
      return;
    default:
      RaiseErrorf("unknown authentication response: %d", code);
  }
}

// The start-up message and the password message end each text at a NUL, and
// file names end there too: a value holding one would be cut short, or in the
// start-up message read as further parameters of the value's choosing.
core::Status refuseNulBytes(const Values& o) {
  for (const auto& [k, v] : o) {
    if (k.find('\0') != std::string::npos || v.find('\0') != std::string::npos) {
      return core::Errorf("invalid value for parameter %s: it holds a NUL byte", k.substr(0, k.find('\0')));
    }
  }
  return core::Ok();
}

void startup(Conn& cn) {
  WriteBuf w = cn.StartMessage(0);
  // The protocol version, major number in the high 16 bits: 3 * 65536 = 196608 is version 3.0.
  w.Int32(196608);
  for (const auto& [k, v] : cn.opts) {
    // Settings meant for the client alone stay out of the message, since the server would take
    // each pair as a parameter of its own.
    if (IsDriverSetting(k)) continue;
    w.String(k == "dbname" ? "database" : k);
    w.String(v);
  }
  w.String("");
  if (auto st = cn.SendStartupPacket(w); !st) RaiseNetwork(st.error());

  for (;;) {
    ReadBuf r;
    char t = cn.Recv(&r);
    switch (t) {
      case msg::kBackendKeyData:
        cn.ProcessBackendKeyData(r);
        break;
      case msg::kParameterStatus: {
        // Reading advances a ReadBuf, so the name and value are looked at through a copy and r
        // still starts at the name for ProcessParameterStatus.
        ReadBuf peek = r;
        if (peek.String() == "server_version") {
          // A PgBouncer's own console names itself in its version.
          cn.SetReachedPgBouncerConsole(peek.String().find("bouncer") != std::string_view::npos);
        }
        cn.ProcessParameterStatus(r);
        break;
      }
      case msg::kAuthentication:
        auth(cn, r);
        break;
      case msg::kReadyForQuery:
        cn.ProcessReadyForQuery(r);
        return;
      default:
        RaiseErrorf("unknown response for startup: %q", t);
    }
  }
}

}  // namespace

core::Result<std::optional<core::Duration>> ConnectTimeout(const Values& o) {
  auto it = o.find("connect_timeout");
  if (it == o.end() || it->second == "0") return std::optional<core::Duration>();
  std::string_view s = it->second;
  std::string_view digits = s;
  bool neg = false;
  // The sign is taken off by hand because from_chars does not accept a leading '+'.
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  int64_t secs = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), secs);
  // Requiring the parse to end at the last character refuses trailing text: "10s" stops at the 's'
  // and is invalid syntax, not 10 seconds.
  if (digits.empty() || ec != std::errc() || p != digits.data() + digits.size()) {
    const char* why = ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax";
    return core::Error(core::Sprintf("invalid value for parameter connect_timeout: parsing %q: %s", s, why));
  }
  // Seconds past about 292 years do not fit the nanoseconds of a limit, and a
  // wrapped limit lies in the past or anywhere: a huge value stays a huge limit.
  constexpr int64_t kMaxSecs = int64_t{100} * 366 * 24 * 3600;
  // The cap is 3,162,240,000 seconds, about 3.2e18 nanoseconds, which fits below the signed 64-bit
  // maximum of about 9.2e18.
  secs = std::min(secs, kMaxSecs);
  if (neg) secs = -secs;
  return std::optional<core::Duration>(std::chrono::seconds(secs));
}

core::Result<NetConnPtr> DialConn(const core::Context& ctx, const std::shared_ptr<Dialer>& dialer,
                                  const Values& o) {
  NetAddress addr = Network(o);
  auto limit = ConnectTimeout(o);
  if (!limit) return limit.error();
  std::optional<core::SteadyTime> deadline;
  // Fixed before dialling, so time spent on the dial is taken from what TLS and start-up have
  // left.
  if (*limit) deadline = std::chrono::steady_clock::now() + **limit;

  if (!dialer) return core::Error("no dialer");
  core::Result<NetConnPtr> c = core::Error("no dialer");
  if (*limit) {
    auto [lctx, cancel] = core::WithTimeout(ctx, **limit);
    c = dialer->DialContext(lctx, addr.network, addr.address);
    cancel();
  } else {
    c = dialer->DialContext(ctx, addr.network, addr.address);
  }
  if (!c) return c.error();
  if (deadline) (*c)->SetDeadline(deadline);
  return c;
}

core::Result<std::unique_ptr<Conn>> Connector::Connect(const core::Context& ctx) {
  return RecoverOpen([&]() -> core::Result<std::unique_ptr<Conn>> {
    auto cn = std::make_unique<Conn>(nullptr, opts, dialer);
    if (auto st = cn->HandleDriverSettings(); !st) return st.error();
    HandlePgpass(&cn->opts, Environ());
    // Runs after HandlePgpass so that it sees the settings in their final form, and before the
    // dial so that a refused value costs no connection.
    if (auto st = refuseNulBytes(cn->opts); !st) return st.error();

    auto limit = ConnectTimeout(cn->opts);
    // A bad limit is passed over here because DialConn parses the same settings next and returns
    // the error.
    if (limit && *limit) cn->connect_deadline = std::chrono::steady_clock::now() + **limit;
    auto c = DialConn(ctx, dialer, cn->opts);
    if (!c) return c.error();
    // The mode is examined once the server was reached, so a bad mode shows
    // the same way whatever the network does.
    if (auto st = CheckSSLMode(cn->opts); !st) {
      (void)(*c)->Close();
      return st.error();
    }
    if (get(cn->opts, "sslmode") != "disable") {
      // The move hands the stream over, so this failure path has no stream of its own to close.
      auto tls = NegotiateTLS(std::move(*c), cn->opts);
      if (!tls) return tls.error();
      cn->c = std::move(*tls);
    } else {
      cn->c = std::move(*c);
    }

    try {
      startup(*cn);
    } catch (...) {
      (void)cn->c->Close();
      // Rethrown once the stream is closed, so that RecoverOpen still sees the original failure.
      throw;
    }
    // The limit covers opening only; left in place, the deadline would cut off later queries on a
    // healthy connection.
    if (cn->connect_deadline) cn->c->SetDeadline(std::nullopt);
    cn->connect_deadline.reset();
    return cn;
  });
}

core::Result<std::unique_ptr<Conn>> DialOpen(std::shared_ptr<Dialer> dialer, std::string_view dsn) {
  auto c = NewConnector(dsn);
  if (!c) return c.error();
  c->dialer = std::move(dialer);
  return c->Connect(core::Context::Background());
}

}  // namespace pq
