// connect_test.cc: opening connections against the scripted backend: the
// start-up message, each authentication request, refused TLS, sslmodes, the
// dialer registry and the connect limit.
#include "pq/connect.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "core/hash.h"
#include "pq/error.h"
#include "pq/fakebackend.h"
#include "pq/fixture.h"

namespace pq {
namespace {

using pqtest::FakeBackend;
using pqtest::Session;

// Opens a connection from a DSN with a fresh default dialer, which still honours dialers
// registered for a network, as the tests with RegisterDialer rely on.
core::Result<std::unique_ptr<Conn>> open(const std::string& dsn) { return DialOpen(NewDefaultDialer(), dsn); }

TEST(ConnectTest, StartupSendsServerSettingsOnly) {
  // The flag is global, so it is set here to keep the expected parameters independent of whatever
  // ran before.
  PgBouncerMode = false;
  auto fb = FakeBackend::Listen();
  std::vector<std::pair<std::string, std::string>> params;
  fb->Run([&](Session& s) {
    params = s.Startup({{"server_version", "15.3"}, {"TimeZone", "UTC"}}).StartupParams();
    s.Expect('X');
  });
  auto cn = open(fb->Dsn("password=secret application_name=app statement_timeout=10000 connect_timeout=5"));
  ASSERT_TRUE(cn.ok()) << cn.error().text();
  // The script names neither number; they come from the backend's own Startup helper.
  EXPECT_EQ((*cn)->ProcessID(), 4242);
  EXPECT_EQ((*cn)->SecretKey(), 777);
  EXPECT_EQ((*cn)->TransactionStatus(), 'I');
  // Only a three-part version is taken (servers since 10 send two parts).
  EXPECT_EQ((*cn)->parameter_status.server_version, 0);
  ASSERT_NE((*cn)->parameter_status.current_location, nullptr);
  EXPECT_FALSE((*cn)->ReachedPgBouncerConsole());
  (void)(*cn)->Close();
  EXPECT_EQ(fb->Wait(), "");
  // The script fills params on the server's side, so they are read only after Wait. Comparing the
  // whole map, in which order does not matter, also proves that password, connect_timeout and the
  // other client-side settings were not sent.
  std::map<std::string, std::string> got(params.begin(), params.end());
  EXPECT_EQ(got, (std::map<std::string, std::string>{{"application_name", "app"},
                                                     {"client_encoding", "UTF8"},
                                                     {"database", "d"},
                                                     {"datestyle", "ISO, MDY"},
                                                     {"extra_float_digits", "2"},
                                                     {"statement_timeout", "10000"},
                                                     {"user", "u"}}));
}

TEST(ConnectTest, PgBouncerConsoleIsRecognisedByItsVersion) {
  auto fb = FakeBackend::Listen();
  fb->Run([&](Session& s) {
    // The version has three numeric parts, but it is the "/bouncer" after them that marks the
    // console.
    s.Startup({{"server_version", "1.18.0/bouncer"}});
    s.Expect('X');
  });
  auto cn = open(fb->Dsn());
  ASSERT_TRUE(cn.ok()) << cn.error().text();
  EXPECT_TRUE((*cn)->ReachedPgBouncerConsole());
  (void)(*cn)->Close();
  EXPECT_EQ(fb->Wait(), "");
}

// One authentication exchange: the server's script, the settings added to the DSN, and the
// outcome. The expected error is compared as a prefix.
struct AuthCase {
  const char* name;
  std::function<void(Session&)> script;
  std::string dsn_extra;
  std::string want_err;  // empty: the connection opens
};

TEST(ConnectTest, Authentication) {
  std::string md5_sent;
  // The shortest successful ending. The 'X' it waits for comes from the Close in the loop below,
  // so only cases that expect an open connection may use it.
  auto ok_tail = [](Session& s) {
    s.Send(pqtest::AuthOk() + pqtest::BackendKeyData(1, 2) + pqtest::ReadyForQuery('I'));
    s.Expect('X');
  };
  // A server's side of SCRAM up to its final message: it extends the
  // client's nonce and takes the client's proof without checking it.
  auto scramUpToFinal = [](Session& s) {
    s.ReadStartup();
    s.Send(pqtest::AuthSASL());
    std::string first = s.Expect('p').body;
    // The nonce is the last field of the client's first message, so everything after the three
    // characters \",r=\" belongs to it.
    std::string nonce = first.substr(first.find(",r=") + 3);
    // The server's nonce must begin with the client's, so "srv" is appended to it; a different
    // beginning is refused, as the bad server-first case shows.
    s.Send(pqtest::AuthSASLContinue("r=" + nonce + "srv,s=" + core::Base64Encode("saltsalt") + ",i=4096"));
    s.Expect('p');
  };
  std::vector<AuthCase> cases = {
      {"cleartext",
       [&](Session& s) {
         s.ReadStartup();
         s.Send(pqtest::AuthCleartext());
         auto m = s.Expect('p');
         // The password travels with its terminating NUL, hence three bytes for "pw".
         EXPECT_EQ(m.body, std::string("pw\0", 3));
         ok_tail(s);
       },
       "password=pw", ""},
      {"cleartext without password",
       [&](Session& s) {
         s.ReadStartup();
         s.Send(pqtest::AuthCleartext());
         // With no password set the client still answers, with an empty string that is just its
         // NUL.
         EXPECT_EQ(s.Expect('p').body, std::string("\0", 1));
         ok_tail(s);
       },
       "", ""},
      {"md5",
       [&](Session& s) {
         s.ReadStartup();
         s.Send(pqtest::AuthMD5("abcd"));
         // Kept for the end of the test, where the expected digest is computed step by step.
         md5_sent = s.Expect('p').Text();
         ok_tail(s);
       },
       "password=pw", ""},
      {"cleartext answered with md5",
       [&](Session& s) {
         s.ReadStartup();
         s.Send(pqtest::AuthCleartext());
         s.Expect('p');
         // A second authentication request in place of the OK is refused, so a server cannot
         // collect the password in several forms during one attempt.
         s.Send(pqtest::AuthMD5("abcd"));
       },
       "password=pw", "pq: unexpected authentication response: 'R'"},
      {"cleartext answered with another message",
       [&](Session& s) {
         s.ReadStartup();
         s.Send(pqtest::AuthCleartext());
         s.Expect('p');
         // Differs from the case above in the message type: anything other than 'R' is reported as
         // an unexpected password response.
         s.Send(pqtest::ReadyForQuery('I'));
       },
       "password=pw", "pq: unexpected password response: 'Z'"},
      {"wrong password",
       [&](Session& s) {
         s.ReadStartup();
         s.Send(pqtest::AuthCleartext());
         s.Expect('p');
         s.Send(pqtest::ErrorResponse({{'S', "FATAL"},
                                       {'C', "28P01"},
                                       {'M', "password authentication failed for user \"u\""}}));
       },
       "password=pw", "pq: password authentication failed for user \"u\""},
      {"gssapi",
       [&](Session& s) {
         s.ReadStartup();
         s.Send(pqtest::AuthCode(7));
       },
       "", "pq: kerberos error: no GSSAPI provider registered"},
      {"gssapi continue",
       [&](Session& s) {
         s.ReadStartup();
         // The continuation arrives without the opening request before it, so there is no exchange
         // it could belong to.
         s.Send(pqtest::AuthCode(8));
       },
       "", "pq: GSSAPI protocol error"},
      {"unknown code",
       [&](Session& s) {
         s.ReadStartup();
         s.Send(pqtest::AuthCode(99));
       },
       "", "pq: unknown authentication response: 99"},
      {"unknown startup message",
       [&](Session& s) {
         s.ReadStartup();
         s.Send(pqtest::Msg('X', ""));
       },
       "", "pq: unknown response for startup: 'X'"},
      {"short authentication request",
       [&](Session& s) {
         s.ReadStartup();
         // The request code takes four bytes and only two are sent; the reader must stop at the
         // end of the body.
         s.Send(pqtest::Msg('R', std::string("\0\0", 2)));
       },
       "", "pq: invalid message format; message body too short"},
      {"md5 without salt",
       [&](Session& s) {
         s.ReadStartup();
         // The code is complete, but only two of the four salt bytes follow it.
         s.Send(pqtest::AuthCode(5, "ab"));
       },
       "password=pw", "pq: invalid message format; message body too short"},
      {"sasl: bad server-first",
       [&](Session& s) {
         s.ReadStartup();
         s.Send(pqtest::AuthSASL());
         auto m = s.Expect('p');
         // The mechanism name has 13 characters and ends with a NUL, which makes 14.
         EXPECT_TRUE(m.body.starts_with(std::string("SCRAM-SHA-256\0", 14)));
         s.Send(pqtest::AuthSASLContinue("r=other,s=abcd,i=4096"));
       },
       "password=pw", "pq: SCRAM-SHA-256 error: server SCRAM-SHA-256 nonce is not prefixed by client nonce"},
      {"sasl: final instead of continue",
       [&](Session& s) {
         s.ReadStartup();
         s.Send(pqtest::AuthSASL());
         s.Expect('p');
         // Both messages are of type 'R' and differ only in the code inside, so the client must
         // check the code to notice that a step was skipped.
         s.Send(pqtest::AuthSASLFinal("v=x"));
       },
       "password=pw", "pq: unexpected authentication response: 'R'"},
      // The server proves it knows the password only with its final
      // signature: one that skips it, or signs wrongly, is refused.
      {"sasl: ok instead of final",
       [&](Session& s) { scramUpToFinal(s); s.Send(pqtest::AuthOk() + pqtest::ReadyForQuery('I')); },
       "password=pw", "pq: unexpected authentication response: 'R'"},
      {"sasl: server that does not know the password",
       [&](Session& s) {
         scramUpToFinal(s);
         // Thirty-two bytes is the size of a SHA-256 result, so the signature has the right form
         // and can fail only on its value.
         s.Send(pqtest::AuthSASLFinal("v=" + core::Base64Encode(std::string(32, 'x'))));
       },
       "password=pw", "pq: SCRAM-SHA-256 error: cannot authenticate SCRAM-SHA-256 server signature"},
      {"error after startup",
       [&](Session& s) {
         s.ReadStartup();
         s.Send(pqtest::ErrorResponse({{'S', "FATAL"}, {'C', "3D000"}, {'M', "database \"d\" does not exist"}}));
       },
       "", "pq: database \"d\" does not exist"},
  };
  for (auto& c : cases) {
    auto fb = FakeBackend::Listen();
    fb->Run(c.script);
    auto cn = open(fb->Dsn(c.dsn_extra));
    if (c.want_err.empty()) {
      ASSERT_TRUE(cn.ok()) << c.name << ": " << cn.error().text();
      (void)(*cn)->Close();
    } else {
      ASSERT_FALSE(cn.ok()) << c.name;
      EXPECT_TRUE(cn.error().text().starts_with(c.want_err)) << c.name << ": " << cn.error().text();
    }
    EXPECT_EQ(fb->Wait(), "") << c.name;
  }
  // The answer is "md5" followed by hex(md5(hex(md5(password + user)) + salt)). With password
  // "pw", user "u" and salt "abcd" the inner input is "pwu", with no separator.
  std::string inner = core::HexEncode(core::Md5("pwu"));
  EXPECT_EQ(md5_sent, "md5" + core::HexEncode(core::Md5(inner + "abcd")));
}

TEST(ConnectTest, ServerErrorDuringStartupKeepsItsRecord) {
  auto fb = FakeBackend::Listen();
  fb->Run([](Session& s) {
    s.ReadStartup();
    s.Send(pqtest::ErrorResponse({{'S', "FATAL"},
                                  {'C', "08P01"},
                                  {'M', "unsupported startup parameter: extra_float_digits"}}));
  });
  auto cn = open(fb->Dsn());
  ASSERT_FALSE(cn.ok());
  // The server's record must still be reachable through the error that DialOpen returns, so
  // callers can look at its fields; the generic code() has to agree with it.
  const Error* pe = cn.error().As<Error>();
  ASSERT_NE(pe, nullptr);
  EXPECT_EQ(pe->Code.str(), "08P01");
  EXPECT_EQ(cn.error().code(), "08P01");
  EXPECT_EQ(fb->Wait(), "");
}

TEST(ConnectTest, SSLModes) {
  {
    // The default mode needs TLS: a server that says no fails the attempt.
    auto fb = FakeBackend::Listen();
    fb->Run([](Session& s) {
      auto m = s.ReadStartup();
      // 80877103 is the protocol's SSLRequest code, 1234 * 65536 + 5679. It arrives in place of a
      // start-up message because the client asks for TLS first.
      EXPECT_EQ(m.Code(), 80877103);
      // The answer to an SSL request is one bare byte, not a framed message.
      s.Send("N");
    });
    // Written out by hand so that no sslmode is given; the DSN from the backend turns TLS off.
    std::string dsn = "host=127.0.0.1 port=" + std::to_string(fb->port()) + " user=u";
    auto cn = open(dsn);
    ASSERT_FALSE(cn.ok());
    EXPECT_EQ(cn.error().text(), "pq: SSL is not enabled on the server");
    EXPECT_TRUE(cn.error().Is(ErrSSLNotSupported()));
    EXPECT_EQ(fb->Wait(), "");
  }
  // The underscore in verify_full matters: the accepted spelling has a hyphen, and near misses
  // must not fall back to a weaker mode.
  for (std::string mode : {"prefer", "allow", "verify_full"}) {
    // The mode is examined after dialling: the server sees a connection that
    // closes without a word.
    auto fb = FakeBackend::Listen();
    fb->Run([](Session& s) { s.WaitClose(); });
    auto cn = open("host=127.0.0.1 port=" + std::to_string(fb->port()) + " user=u sslmode=" + mode);
    ASSERT_FALSE(cn.ok());
    EXPECT_EQ(cn.error().text(),
              "pq: unsupported sslmode \"" + mode +
                  "\"; only \"require\" (default), \"verify-full\", \"verify-ca\", and \"disable\" supported");
    EXPECT_EQ(fb->Wait(), "") << mode;
  }
  {
    // disable: no SSL request, and no certificate file is looked at.
    auto fb = FakeBackend::Listen();
    fb->Run([](Session& s) {
      // 196608 is 3 * 65536, protocol version 3.0: the first thing sent is the real start-up
      // message.
      EXPECT_EQ(s.Startup().Code(), 196608);
      s.Expect('X');
    });
    // The named files do not exist, so an attempt to load either one would make the connection
    // fail.
    auto cn = open(fb->Dsn("sslcert=/nonexistent/dir/c.crt sslrootcert=/nonexistent/ca.crt"));
    ASSERT_TRUE(cn.ok()) << cn.error().text();
    (void)(*cn)->Close();
    EXPECT_EQ(fb->Wait(), "");
  }
}

// Counts dials with and without a limit; the limit is what the context's
// deadline leaves, read at once.
class CountingDialer : public Dialer {
 public:
  core::Result<NetConnPtr> DialContext(const core::Context& ctx, std::string_view network,
                                       std::string_view address) override {
    if (auto d = ctx.Deadline()) {
      ++timed;
      // Taken on entry, before the dial itself uses up any of the limit.
      last_timeout = *d - std::chrono::steady_clock::now();
    } else {
      ++plain;
    }
    // Dials a real socket after counting, so the rest of the start-up runs against the scripted
    // server.
    return DialSocket(ctx, network, address);
  }
  std::atomic<int> plain{0}, timed{0};
  core::Duration last_timeout{};
};

TEST(ConnectTest, RegisteredDialerIsUsed) {
  auto d = std::make_shared<CountingDialer>();
  // The registration holds for the whole process until ResetDialersForTest, which later tests need
  // so that their dials do not land in this counter.
  RegisterDialer("tcp", d);
  for (std::string extra : {"", "connect_timeout=7"}) {
    auto fb = FakeBackend::Listen();
    fb->Run([](Session& s) {
      s.Startup();
      s.Expect('X');
    });
    auto cn = open(fb->Dsn(extra));
    ASSERT_TRUE(cn.ok()) << cn.error().text();
    (void)(*cn)->Close();
    EXPECT_EQ(fb->Wait(), "");
  }
  ResetDialersForTest();
  // Each pass of the loop dials once: the DSN without a limit counts as plain, the one with
  // connect_timeout=7 as timed.
  EXPECT_EQ(d->plain.load(), 1);
  EXPECT_EQ(d->timed.load(), 1);
  // Some time has passed since the deadline was set, so at most seven seconds remain; the lower
  // bound allows a slow machine one second.
  EXPECT_LE(d->last_timeout, std::chrono::seconds(7));
  EXPECT_GT(d->last_timeout, std::chrono::seconds(6));
}

TEST(ConnectTest, UnixSocketIsNeverDialledThroughTheTcpRegistration) {
  PQTEST_NEED_FIXTURE();
  auto d = std::make_shared<CountingDialer>();
  RegisterDialer("tcp", d);
  // A host that is a directory selects the Unix socket. The dialer is registered for "tcp" only,
  // so both of its counters must stay at zero.
  auto cn = open("host=" + pqtest::Env("RR_PG_SOCKET_DIR") + " port=" + pqtest::Env("RR_PG_PORT") +
                 " user=" + pqtest::Env("RR_PG_SUPERUSER") + " dbname=" + pqtest::Env("RR_PG_DATABASE"));
  // Done before the assertions, so a failed connection does not leave the dialer registered for
  // the tests that follow.
  ResetDialersForTest();
  ASSERT_TRUE(cn.ok()) << cn.error().text();
  EXPECT_EQ(d->plain.load() + d->timed.load(), 0);
  (void)(*cn)->Close();
}

TEST(ConnectTest, ConnectTimeoutLimitsAServerThatNeverAnswers) {
  auto fb = FakeBackend::Listen();
  fb->Run([](Session& s) {
    // The dial succeeds and the start-up message is taken, so the limit has to strike while the
    // client waits for a reply.
    s.ReadStartup();
    s.WaitClose();
  });
  auto start = std::chrono::steady_clock::now();
  auto cn = open(fb->Dsn("connect_timeout=2"));
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(cn.ok());
  EXPECT_NE(cn.error().text().find("i/o timeout"), std::string::npos) << cn.error().text();
  EXPECT_TRUE(cn.error().Is(core::ErrTimeout()));
  // The lower bound shows the limit was really waited for, with 100 ms of tolerance; the upper one
  // leaves room for a busy machine.
  EXPECT_GE(took, std::chrono::milliseconds(1900));
  EXPECT_LT(took, std::chrono::seconds(6));
  EXPECT_EQ(fb->Wait(), "");
}

// A stream that records the deadlines it is given, over a real socket.
class DeadlineRecorder : public core::NetConn {
 public:
  explicit DeadlineRecorder(NetConnPtr inner) : inner_(std::move(inner)) {}
  core::Result<size_t> Read(char* p, size_t n) override { return inner_->Read(p, n); }
  core::Status Write(const char* p, size_t n) override { return inner_->Write(p, n); }
  core::Status Close() override { return inner_->Close(); }
  void SetReadDeadline(std::optional<core::SteadyTime> d) override {
    // Keeps only the latest value. A nullopt passed in clears the deadline, and that is what the
    // test below looks for; the call is forwarded so that the real socket behaves the same.
    read = d;
    inner_->SetReadDeadline(d);
  }
  void SetWriteDeadline(std::optional<core::SteadyTime> d) override {
    write = d;
    inner_->SetWriteDeadline(d);
  }
  int Fd() const override { return inner_->Fd(); }
  std::optional<core::SteadyTime> read, write;

 private:
  NetConnPtr inner_;
};

// The connect limit covers dialling, TLS and start-up only: once connected,
// a slow query must not hit it. Read from the deadlines the stream was given
// last, so no test has to wait for a limit to pass.
TEST(ConnectTest, ConnectTimeoutIsClearedAfterStartup) {
  struct Recording : Dialer {
    using Dialer::Dial;
    core::Result<NetConnPtr> DialContext(const core::Context& ctx, std::string_view network,
                                         std::string_view address) override {
      auto c = DialSocket(ctx, network, address);
      if (!c) return c.error();
      auto rec = std::make_unique<DeadlineRecorder>(std::move(*c));
      // A borrowed pointer: ownership moves on to the connection, so last may be used only while
      // that connection exists. The test reads it before closing.
      last = rec.get();
      return NetConnPtr(std::move(rec));
    }
    DeadlineRecorder* last = nullptr;
  };
  auto fb = FakeBackend::Listen();
  fb->Run([](Session& s) {
    s.Startup();
    s.Expect('Q');
    s.Send(pqtest::EmptyQueryResponse() + pqtest::ReadyForQuery('I'));
    s.Expect('X');
  });
  auto dialer = std::make_shared<Recording>();
  auto cn = DialOpen(dialer, fb->Dsn("connect_timeout=1"));
  ASSERT_TRUE(cn.ok()) << cn.error().text();
  ASSERT_NE(dialer->last, nullptr);
  // Null means no deadline at all, not merely a later one.
  EXPECT_EQ(dialer->last->read, std::nullopt) << "the connect limit outlived the start-up";
  EXPECT_EQ(dialer->last->write, std::nullopt);
  // The empty query is answered with EmptyQueryResponse, which Exec must accept as a success.
  auto r = (*cn)->Exec(core::Context::Background(), "", {});
  EXPECT_TRUE(r.ok()) << r.error().text();
  (void)(*cn)->Close();
  EXPECT_EQ(fb->Wait(), "");
}

TEST(ConnectTest, BadConnectTimeout) {
  // Nothing has to listen on port 1: both errors name the setting and not the dial, so the values
  // are refused without a server.
  auto cn = open("host=127.0.0.1 port=1 user=u connect_timeout=abc");
  ASSERT_FALSE(cn.ok());
  EXPECT_TRUE(cn.error().text().starts_with("invalid value for parameter connect_timeout: ")) << cn.error().text();
  auto flags = open("host=127.0.0.1 port=1 user=u binary_parameters=maybe");
  ASSERT_FALSE(flags.ok());
  EXPECT_EQ(flags.error().text(), "unrecognized value \"maybe\" for binary_parameters");
}

// A limit of hundreds of years is as good as none; its nanoseconds once
// wrapped, and the attempt failed at once as if the limit had passed.
TEST(ConnectTest, HugeConnectTimeoutIsALongLimit) {
  // The first is the largest signed 64-bit number, the second carries a plus sign, and 9300000000
  // seconds lies just above the roughly 9223372036 that fit into 64-bit nanoseconds.
  for (std::string v : {"9223372036854775807", "+99999999999", "9300000000"}) {
    SCOPED_TRACE(v);
    auto limit = ConnectTimeout(Values{{"connect_timeout", v}});
    ASSERT_TRUE(limit.ok()) << limit.error().text();
    ASSERT_TRUE(limit->has_value());
    EXPECT_GT(**limit, std::chrono::hours(24 * 365 * 50));
    auto fb = FakeBackend::Listen();
    fb->Run([](Session& s) {
      s.Startup();
      s.Expect('X');
    });
    // The parsed limit being right is not enough: adding it to the current time could overflow as
    // well, so a real connection is opened under it.
    auto cn = open(fb->Dsn("connect_timeout=" + v));
    ASSERT_TRUE(cn.ok()) << cn.error().text();
    (void)(*cn)->Close();
    EXPECT_EQ(fb->Wait(), "");
  }
  auto neg = ConnectTimeout(Values{{"connect_timeout", "-9223372036854775807"}});
  ASSERT_TRUE(neg.ok() && neg->has_value());
  // A huge negative value must stay negative; wrapped round, it would pass for a long limit.
  EXPECT_LT(**neg, core::Duration::zero());
}

// A NUL inside a value would end it early in the start-up message, and what
// follows would be read as parameters of the value's choosing.
TEST(ConnectTest, ValueWithANulByteIsRefusedBeforeDialling) {
  auto fb = FakeBackend::Listen();
  const std::string dsn = fb->Dsn("connect_timeout=2");  // nothing is run: no connection may come
  for (const char* key : {"user", "password", "dbname", "application_name"}) {
    auto c = NewConnector(dsn);
    ASSERT_TRUE(c.ok()) << c.error().text();
    // Read as a start-up message, this would be the value "u" followed by a parameter named
    // options with a value of its own.
    static constexpr char kForged[] = "u\0options\0-c default_transaction_read_only=off";
    // The value goes into the options directly, past the DSN parser. The explicit length keeps the
    // inner NULs, and the - 1 drops the one the literal ends with.
    c->opts[key] = std::string(kForged, sizeof kForged - 1);
    auto cn = c->Connect(core::Context::Background());
    ASSERT_FALSE(cn.ok()) << key;
    EXPECT_EQ(cn.error().text(), std::string("invalid value for parameter ") + key + ": it holds a NUL byte");
  }
}

TEST(ConnectTest, DialFailureIsTheDialersError) {
  auto fb = FakeBackend::Listen();
  // The listener first obtains a port and is then destroyed, which leaves a port number that
  // refuses connections.
  uint16_t port = fb->port();
  fb.reset();  // nothing listens there now
  auto cn = open("host=127.0.0.1 port=" + std::to_string(port) + " user=u sslmode=disable");
  ASSERT_FALSE(cn.ok());
  // The first letter is left out so that both spellings of the system's message match.
  EXPECT_NE(cn.error().text().find("onnection refused"), std::string::npos) << cn.error().text();
}

}  // namespace
}  // namespace pq

namespace pq {
namespace {

// A server on the path (sslmode=require proves nobody's identity) answers the
// SCRAM exchange with an iteration count of 2^31-1: the client must refuse it
// at once instead of computing for an hour.
TEST(ConnectTest, HostileScramIterationCountIsRefused) {
  auto fb = FakeBackend::Listen();
  fb->Run([](Session& s) {
    s.ReadStartup();
    s.Send(pqtest::AuthSASL());
    auto m = s.Expect('p');
    std::string nonce = m.body.substr(m.body.find(",r=") + 3);
    // The nonce is extended correctly, so the exchange is sound up to the iteration count and that
    // alone can cause the refusal.
    s.Send(pqtest::AuthSASLContinue("r=" + nonce + "srv,s=c2FsdHNhbHQ=,i=2147483647"));
    // The server sends nothing more: the client has to give up and hang up by itself.
    s.WaitClose();
  });
  auto cn = open(fb->Dsn("password=pw"));
  ASSERT_FALSE(cn.ok());
  EXPECT_EQ(cn.error().text(),
            "pq: SCRAM-SHA-256 error: server asked for 2147483647 SCRAM-SHA-256 iterations; more than "
            "1000000 are refused");
  EXPECT_EQ(fb->Wait(), "");
}

// A huge ErrorResponse must not be copied into every layer of the error: its
// fields are cut to a readable length with the full size noted.
TEST(ConnectTest, HugeServerErrorIsClipped) {
  auto fb = FakeBackend::Listen();
  fb->Run([](Session& s) {
    s.ReadStartup();
    // 4 << 20 is 4194304 bytes, the size that the shortened text must still report.
    s.Send(pqtest::ErrorResponse({{'S', "FATAL"}, {'C', "08P01"}, {'M', std::string(4 << 20, 'm')}}));
  });
  auto cn = open(fb->Dsn());
  ASSERT_FALSE(cn.ok());
  // The bound covers the whole text, including whatever the layers above put around the server's
  // message.
  EXPECT_LT(cn.error().text().size(), 2048u);
  EXPECT_TRUE(cn.error().text().ends_with("... (4194304 bytes)")) << cn.error().text().substr(0, 80);
  // Shortening the message must not cost the error its code.
  EXPECT_EQ(cn.error().code(), "08P01");
  EXPECT_EQ(fb->Wait(), "");
}

}  // namespace
}  // namespace pq
