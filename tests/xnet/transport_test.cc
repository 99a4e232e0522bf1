// transport_test.cc: the process-wide HTTP transport against local test
// servers: trust, reuse, bodies, encodings, redirects and time limits.
#include "xnet/transport.h"

#include <fcntl.h>
#include <poll.h>
#include <openssl/ssl.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "core/ascii.h"
#include "core/finally.h"
#include "core/latch.h"
#include "xnet/base/tcp.h"
#include "xnet/netsetup.h"
#include "xnet/testutil/httpserver.h"
#include "xnet/testutil/logcapture.h"
#include "xnet/testutil/loopback.h"
#include "xnet/testutil/pki.h"

namespace xnet {

testutil::PKI g_pki;

namespace {

using namespace std::chrono_literals;
using testutil::HttpServer;
using testutil::LogCapture;
using testutil::ScriptServer;

// The test CA is trusted the way an operator would: SSL_CERT_FILE, read when
// the system store is first loaded.
class PKIEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    g_pki = testutil::FindOrMakePKI();
    ASSERT_TRUE(g_pki.ok) << "no test CA (RR_TLS_DIR or the openssl command)";
    setenv("SSL_CERT_FILE", g_pki.ca.c_str(), 1);
  }
};
const auto* g_env = ::testing::AddGlobalTestEnvironment(new PKIEnvironment);

core::Result<std::unique_ptr<Response>> get(const std::string& url, Header h = {}) {
  auto req = NewRequest(core::Context::Background(), "GET", url);
  if (!req) return req.error();
  req->header = std::move(h);
  return DefaultClient().Do(std::move(*req));
}

std::string body(Response& r) {
  auto b = r.ReadAll(64 << 20);
  EXPECT_TRUE(b) << b.error().text();
  return b ? *b : "";
}

// The request's line and fields as a script server reads them, a byte at a
// time so that nothing of a body is taken with them.
std::string readRequestHead(int fd) {
  std::string req;
  char c;
  while (req.find("\r\n\r\n") == std::string::npos && read(fd, &c, 1) == 1) req += c;
  return req;
}

// One exchange with a server that reads the request's head and writes
// `answer` as it stands; `r` is the answer as the client read it. The server
// lives as long as this does, so the body can still be read.
struct RawExchange {
  explicit RawExchange(std::string answer, const std::string& method = "GET")
      : r(send(srv, std::move(answer), method)) {}
  ~RawExchange() {
    if (r) (*r)->Close();
    srv.Join();
  }
  testutil::ScriptServer srv;
  core::Result<std::unique_ptr<Response>> r;

 private:
  static core::Result<std::unique_ptr<Response>> send(testutil::ScriptServer& srv, std::string answer,
                                                      const std::string& method) {
    srv.Serve([answer = std::move(answer)](int fd) {
      (void)readRequestHead(fd);
      testutil::WriteAll(fd, answer);
    });
    auto req = NewRequest(core::Context::Background(), method, "http://" + srv.addr() + "/");
    if (!req) return req.error();
    return DefaultClient().Do(std::move(*req));
  }
};

std::string gzip(const std::string& in) {
  z_stream z{};
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + 15, 8, Z_DEFAULT_STRATEGY);
  std::string out(in.size() + 128, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

class TransportTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(NetSetup("", false, false)); }
};

TEST_F(TransportTest, HttpsWithTheTestCAFromSSLCertFile) {
  HttpServer s(g_pki.cert, g_pki.key);
  std::string seen_version, seen_accept, seen_encoding;
  s.srv().Get("/hello", [&](const httplib::Request& req, httplib::Response& res) {
    seen_version = req.version;
    seen_accept = req.get_header_value("Accept");
    seen_encoding = req.get_header_value("Accept-Encoding");
    res.set_content("hello", "text/plain");
  });
  s.Start();
  auto r = get(s.URL("/hello"));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ((*r)->status, "200 OK");
  EXPECT_EQ((*r)->status_code, 200);
  EXPECT_EQ((*r)->proto, "HTTP/1.1");
  EXPECT_EQ((*r)->header.Get("content-type"), "text/plain");
  // The server compressed the text because the transport asked for gzip.
  EXPECT_TRUE((*r)->uncompressed);
  EXPECT_EQ((*r)->content_length, -1);
  EXPECT_EQ(body(**r), "hello");
  EXPECT_EQ(seen_version, "HTTP/1.1");
  EXPECT_EQ(seen_accept, "") << "nothing the caller did not ask for";
  EXPECT_EQ(seen_encoding, "gzip");
}

TEST_F(TransportTest, TrustModes) {
  HttpServer s(g_pki.cert, g_pki.key);
  s.srv().Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
  s.Start();
  // The embedded bundle alone does not know the test CA.
  ASSERT_TRUE(NetSetup("", true, false));
  auto r = get(s.URL("/"));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("certificate"), std::string::npos) << r.error().text();
  EXPECT_TRUE(r.error().text().starts_with("Get \"" + s.URL("/") + "\": ")) << r.error().text();
  // Skipping verification accepts it, also with the embedded bundle.
  ASSERT_TRUE(NetSetup("", true, true));
  r = get(s.URL("/"));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(body(**r), "ok");
  // A name the certificate does not carry fails verification...
  ASSERT_TRUE(NetSetup("", false, false));
  r = get(s.URL("/", "127.0.0.1"));
  ASSERT_FALSE(r);
  // ...and passes without it.
  ASSERT_TRUE(NetSetup("", false, true));
  r = get(s.URL("/", "127.0.0.1"));
  ASSERT_TRUE(r) << r.error().text();
}

TEST_F(TransportTest, KeptAliveConnectionIsReused) {
  HttpServer s(g_pki.cert, g_pki.key);
  std::vector<int> ports;
  s.srv().Get("/", [&](const httplib::Request& req, httplib::Response& res) {
    ports.push_back(req.remote_port);
    res.set_content("x", "text/plain");
  });
  s.Start();
  for (int i = 0; i < 3; ++i) {
    auto r = get(s.URL("/"));
    ASSERT_TRUE(r) << r.error().text();
    body(**r);
  }
  ASSERT_EQ(ports.size(), 3u);
  EXPECT_EQ(ports[0], ports[1]);
  EXPECT_EQ(ports[1], ports[2]);
}

TEST_F(TransportTest, BodiesAndHeadersGoOutAsGiven) {
  HttpServer s;
  struct Seen {
    std::string method, body, type, encoding, length, te, expect, custom;
  };
  std::vector<Seen> seen;
  auto record = [&](const httplib::Request& req, httplib::Response& res) {
    seen.push_back({req.method, req.body, req.get_header_value("Content-Type"),
                    req.get_header_value("Content-Encoding"), req.get_header_value("Content-Length"),
                    req.get_header_value("Transfer-Encoding"), req.get_header_value("Expect"),
                    req.get_header_value("X-Qv-Test")});
    res.set_content("{}", "application/json");
  };
  s.srv().Post("/p", record);
  s.srv().Put("/p", record);
  s.srv().Delete("/p", record);
  s.Start();

  // Unknown length: chunked.
  struct Chunks : BodySource {
    core::Result<size_t> Read(char* p, size_t n) override {
      if (left == 0) return size_t{0};
      size_t k = std::min<size_t>({n, 1000, left});
      std::fill(p, p + k, 'c');
      left -= k;
      return k;
    }
    size_t left = 10'000;
  };
  auto chunked = NewRequest(core::Context::Background(), "POST", s.URL("/p"));
  chunked->body = std::make_shared<Chunks>();
  chunked->content_length = -1;
  auto cr = DefaultClient().Do(std::move(*chunked));
  ASSERT_TRUE(cr) << cr.error().text();
  EXPECT_EQ((*cr)->status_code, 200) << "chunked";
  body(**cr);

  // Large enough that a client might ask for 100-continue; gzipped as the
  // API client sends its bodies (the server undoes it).
  std::string big(3 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7919 % 251);
  std::string zipped = gzip(big);
  for (const char* method : {"POST", "PUT", "DELETE"}) {
    auto req = NewRequest(core::Context::Background(), method, s.URL("/p"));
    ASSERT_TRUE(req);
    req->SetBody(zipped);
    req->header.Set("content-type", "application/json");
    req->header.Set("content-encoding", "gzip");
    req->header.Set("x-qv-test", "1");
    auto r = DefaultClient().Do(std::move(*req));
    ASSERT_TRUE(r) << method << ": " << r.error().text();
    EXPECT_EQ((*r)->status_code, 200) << method;
    body(**r);
  }
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].body, std::string(10'000, 'c'));
  EXPECT_EQ(seen[0].te, "chunked");
  EXPECT_EQ(seen[0].type, "") << "no default content type is added";
  for (int i = 1; i < 4; ++i) {
    EXPECT_TRUE(seen[i].body == big) << seen[i].method;
    EXPECT_EQ(seen[i].type, "application/json");
    EXPECT_EQ(seen[i].encoding, "gzip");
    EXPECT_EQ(seen[i].length, std::to_string(zipped.size()));
    EXPECT_EQ(seen[i].expect, "");
    EXPECT_EQ(seen[i].custom, "1");
  }
  EXPECT_EQ(seen[1].method, "POST");
  EXPECT_EQ(seen[2].method, "PUT");
  EXPECT_EQ(seen[3].method, "DELETE");
}

// Field values come from outside (a session token from the environment or a
// metadata answer, a bearer token): one holding a line break would end its
// line and add fields of its own, or end the head early. Such a request is
// refused before anything is sent; names must be tokens for the same reason.
TEST_F(TransportTest, FieldsThatWouldSplitTheHeadAreRefused) {
  struct Case {
    std::string name, value;
  };
  const Case cases[] = {
      {"X-Amz-Security-Token", "abc\r\nX-Injected: 1"},
      {"Authorization", "Bearer abc\nX-Injected: 1"},
      {"Authorization", "Bearer abc\rX-Injected: 1"},
      {"X-Qv-Test", std::string("abc\0X-Injected: 1", 18)},
      {"X-Qv\r\nX-Injected", "1"},
      {"X-Qv: 1\r\nX-Injected", "1"},
      {"", "1"},
  };
  std::atomic<int> accepted{0};
  ScriptServer srv;
  srv.Serve([&](int fd) {
    ++accepted;
    (void)readRequestHead(fd);
    testutil::WriteAll(fd, "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n");
  });
  for (const Case& c : cases) {
    SCOPED_TRACE(core::Quote(c.name + ": " + c.value));
    auto req = NewRequest(core::Context::Background(), "GET", "http://" + srv.addr() + "/h");
    ASSERT_TRUE(req);
    req->header.Set(c.name, c.value);
    auto r = DefaultClient().Do(std::move(*req));
    ASSERT_FALSE(r) << "sent";
    EXPECT_NE(r.error().text().find("net/http: invalid header field"), std::string::npos) << r.error().text();
  }
  EXPECT_EQ(accepted.load(), 0);
  // Values with blanks and tabs, and every other printable byte, still go out.
  auto req = NewRequest(core::Context::Background(), "GET", "http://" + srv.addr() + "/h");
  req->header.Set("X-Qv-Test", "a b\tc\"d'e;f");
  auto r = DefaultClient().Do(std::move(*req));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ((*r)->status_code, 204);
}

TEST_F(TransportTest, GetWithABodySendsIt) {
  // The API client sends "{}" compressed as the body of some GETs.
  ScriptServer srv;
  std::string head, got;
  srv.Serve([&](int fd) {
    char c;
    while (head.find("\r\n\r\n") == std::string::npos && read(fd, &c, 1) == 1) head += c;
    got = testutil::ReadExact(fd, 5);
    testutil::WriteAll(fd, "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n");
  });
  auto req = NewRequest(core::Context::Background(), "GET", "http://" + srv.addr() + "/g");
  req->SetBody("{\"a\"}");
  auto r = DefaultClient().Do(std::move(*req));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ((*r)->status_code, 204);
  EXPECT_EQ((*r)->content_length, 0);
  srv.Join();
  EXPECT_TRUE(head.starts_with("GET /g HTTP/1.1\r\n")) << head;
  EXPECT_NE(head.find("Content-Length: 5\r\n"), std::string::npos) << head;
  EXPECT_EQ(got, "{\"a\"}");
}

TEST_F(TransportTest, LargeAnswerStreamsThroughTheBoundedBuffer) {
  HttpServer s;
  std::string big(8 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  s.srv().Get("/big", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(big, "application/octet-stream");
  });
  s.Start();
  Header h;
  h.Set("Accept-Encoding", "identity");
  auto r = get(s.URL("/big"), h);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ((*r)->content_length, static_cast<int64_t>(big.size()));
  std::string got;
  char buf[1000];
  for (;;) {
    auto n = (*r)->Read(buf, sizeof buf);
    if (!n) {
      EXPECT_TRUE(n.error().Is(core::ErrEOF())) << n.error().text();
      break;
    }
    got.append(buf, *n);
  }
  EXPECT_EQ(got, big);
  auto after = (*r)->Read(buf, sizeof buf);
  EXPECT_TRUE(after.error().Is(core::ErrEOF()));
  (*r)->Close();
  EXPECT_FALSE((*r)->Read(buf, sizeof buf)) << "read after Close";
}

TEST_F(TransportTest, GzipIsUndoneOnlyWhenTheTransportAskedForIt) {
  const std::string plain = "{\"compressed\":true}";
  const std::string zipped = gzip(plain);
  std::string accept;
  auto serve = [&](ScriptServer& srv) {
    srv.Serve([&](int fd) {
      std::string req = readRequestHead(fd);
      size_t a = req.find("Accept-Encoding: ");
      accept = a == std::string::npos ? "" : req.substr(a + 17, req.find("\r\n", a) - a - 17);
      testutil::WriteAll(fd, "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " +
                                 std::to_string(zipped.size()) + "\r\nConnection: close\r\n\r\n" + zipped);
    });
  };
  ScriptServer srv;
  serve(srv);
  auto r = get("http://" + srv.addr() + "/gz");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(accept, "gzip");
  EXPECT_TRUE((*r)->uncompressed);
  EXPECT_EQ((*r)->header.Get("Content-Encoding"), "");
  EXPECT_EQ((*r)->header.Get("Content-Length"), "");
  EXPECT_EQ((*r)->content_length, -1);
  EXPECT_EQ(body(**r), plain);
  srv.Join();

  // The caller asked for gzip itself: the bytes come as they were sent.
  serve(srv);
  Header h;
  h.Set("Accept-Encoding", "gzip");
  r = get("http://" + srv.addr() + "/gz", h);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_FALSE((*r)->uncompressed);
  EXPECT_EQ((*r)->header.Get("Content-Encoding"), "gzip");
  EXPECT_EQ((*r)->content_length, static_cast<int64_t>(zipped.size()));
  EXPECT_TRUE(body(**r) == zipped);
}

TEST_F(TransportTest, RedirectsAreNeverFollowed) {
  HttpServer s;
  std::atomic<int> target_hits{0};
  s.srv().Get("/moved", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("/target", 302);
  });
  s.srv().Get("/target", [&](const httplib::Request&, httplib::Response& res) {
    ++target_hits;
    res.set_content("t", "text/plain");
  });
  s.Start();
  auto r = get(s.URL("/moved"));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ((*r)->status_code, 302);
  body(**r);

  Client c = DefaultClient();
  c.check_redirect = [](const Response&) {
    return std::optional(core::Error("api-client does not follow HTTP redirects"));
  };
  auto req = NewRequest(core::Context::Background(), "GET", s.URL("/moved"));
  auto refused = c.Do(std::move(*req));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "Get \"" + s.URL("/moved") + "\": api-client does not follow HTTP redirects");
  EXPECT_EQ(target_hits.load(), 0);
}

TEST_F(TransportTest, ResponseHeaderTimeout) {
  ScriptServer silent;
  silent.Serve([](int fd) {
    testutil::ReadExact(fd, 20);  // the request line, then nothing
    testutil::HoldUntilHangUp(fd);
  });
  TransportOptions o;
  o.response_header_timeout = 300ms;
  Client c{std::make_shared<Transport>(o), 0s, nullptr};
  auto req = NewRequest(core::Context::Background(), "GET", "http://" + silent.addr() + "/");
  auto r = c.Do(std::move(*req));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(core::ErrTimeout())) << r.error().text();
  EXPECT_EQ(r.error().text(),
            "Get \"http://" + silent.addr() + "/\": net/http: timeout awaiting response headers");
}

// A request whose body is empty (an in-memory body of no bytes, as a PUT
// without payload carries) is written without its body ever being read; the
// wait for its answer headers used to have no limit then.
TEST_F(TransportTest, ResponseHeaderTimeoutAfterAnyBody) {
  const struct {
    std::string method;
    std::optional<std::string> body;
  } cases[] = {{"GET", std::nullopt}, {"PUT", ""}, {"POST", ""}, {"POST", "{}"}};
  for (const auto& c : cases) {
    ScriptServer silent;
    silent.Serve([](int fd) {
      // Reads the request and never answers; ends when the client hangs up.
      testutil::HoldUntilHangUp(fd);
    });
    TransportOptions o;
    o.response_header_timeout = 300ms;
    Client cl{std::make_shared<Transport>(o), 0s, nullptr};
    auto req = NewRequest(core::Context::Background(), c.method, "http://" + silent.addr() + "/");
    if (c.body) req->SetBody(*c.body);
    auto r = cl.Do(std::move(*req));
    ASSERT_FALSE(r) << c.method;
    EXPECT_TRUE(r.error().Is(core::ErrTimeout())) << c.method << ": " << r.error().text();
    EXPECT_TRUE(r.error().text().ends_with("net/http: timeout awaiting response headers"))
        << c.method << ": " << r.error().text();
  }
}

TEST_F(TransportTest, ClientTimeoutCancelsAndLogs) {
  ScriptServer silent;
  silent.Serve([](int fd) {
    testutil::ReadExact(fd, 20);
    testutil::HoldUntilHangUp(fd);
  });
  LogCapture logs(3);
  Client c = DefaultClient();
  c.timeout = 300ms;
  auto req = NewRequest(core::Context::Background(), "GET", "http://" + silent.addr() + "/slow?x=1");
  auto r = c.Do(std::move(*req));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(core::ErrDeadlineExceeded())) << r.error().text();
  EXPECT_NE(r.error().text().find("client timeout exceeded while awaiting headers"), std::string::npos);
  auto lines = logs.Lines();
  ASSERT_EQ(lines.size(), 2u) << logs.Text();
  EXPECT_EQ(lines[0], "[WARN] Cancelling request with uri \"/slow?x=1\"");
  EXPECT_TRUE(lines[1].starts_with("[WARN] Request with uri \"/slow?x=1\" successfully cancelled after "))
      << lines[1];
}

TEST_F(TransportTest, ContextCancelsWhileTheBodyIsRead) {
  ScriptServer stalling;
  stalling.Serve([](int fd) {
    testutil::ReadExact(fd, 20);
    testutil::WriteAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npart");
    // The rest never comes, nor the end of the stream: only the
    // cancellation can end the read below.
    testutil::HoldUntilHangUp(fd);
  });
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  auto req = NewRequest(ctx, "GET", "http://" + stalling.addr() + "/");
  auto r = DefaultClient().Do(std::move(*req));
  ASSERT_TRUE(r) << r.error().text();
  char buf[16];
  auto n = (*r)->Read(buf, sizeof buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "part");
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(200ms);
    cancel();
  });
  auto rest = (*r)->Read(buf, sizeof buf);
  canceller.join();
  ASSERT_FALSE(rest);
  EXPECT_TRUE(rest.error().Is(core::ErrCanceled())) << rest.error().text();
}

TEST_F(TransportTest, DialErrorsComeBackWithTheirText) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  std::string addr = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  close(fd);
  auto r = get("http://" + addr + "/");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("Get \"http://" + addr + "/\": dial tcp " + addr +
                                           ": connect: "))
      << r.error().text();
}

TEST_F(TransportTest, EmbeddedBundleParsesOnce) {
  auto a = RootStore::Embedded();
  auto b = RootStore::Embedded();
  EXPECT_EQ(a, b);
  EXPECT_GE(a->count(), 100);
}

}  // namespace
}  // namespace xnet

namespace xnet {
namespace {

// A length that overflows was taken as "unknown" and two different lengths
// were accepted (the body then cut at the smaller); both are malformed.
TEST(TransportContentLengthTest, UntrustworthyLengthsAreRefused) {
  const struct {
    std::string fields;
    bool ok;
  } cases[] = {
      {"Content-Length: 99999999999999999999\r\n", false},
      {"Content-Length: 9223372036854775808\r\n", false},
      {"Content-Length: 4\r\nContent-Length: 2\r\n", false},
      {"Content-Length: 4\r\nContent-Length: 4\r\n", true},
      {"Content-Length: 4\r\n", true},
  };
  for (const auto& c : cases) {
    RawExchange x("HTTP/1.1 200 OK\r\n" + c.fields + "Connection: close\r\n\r\nbody");
    auto& r = x.r;
    EXPECT_EQ(r.ok(), c.ok) << c.fields << (r ? "" : r.error().text());
    if (r) (void)(*r)->ReadAll(64);
  }
}

}  // namespace
}  // namespace xnet

namespace xnet {
namespace {

// A chunked body is read to its last chunk whatever a Content-Length beside
// it says; the answer used to declare that length anyway, so a reader that
// trusts a declared 0 skipped the body and one that trusts a larger length
// found it short.
TEST(TransportContentLengthTest, ChunkedCodingOverridesTheDeclaredLength) {
  const struct {
    std::string fields;
    std::string body;  // as sent
    int64_t length;    // as declared to the reader
    std::string read;
  } cases[] = {
      {"Content-Length: 0\r\nTransfer-Encoding: chunked\r\n", "5\r\nabcde\r\n0\r\n\r\n", -1, "abcde"},
      {"Transfer-Encoding: Chunked\r\nContent-Length: 40\r\n", "3\r\nabc\r\n0\r\n\r\n", -1, "abc"},
      {"Transfer-Encoding: chunked\r\n", "2\r\nok\r\n0\r\n\r\n", -1, "ok"},
      {"Content-Length: 2\r\n", "ok", 2, "ok"},
  };
  for (const auto& c : cases) {
    RawExchange x("HTTP/1.1 200 OK\r\n" + c.fields + "\r\n" + c.body);
    auto& r = x.r;
    ASSERT_TRUE(r) << c.fields << r.error().text();
    EXPECT_EQ((*r)->content_length, c.length) << c.fields;
    if (c.length < 0) {
      EXPECT_FALSE((*r)->header.Has("Content-Length")) << c.fields;
    }
    auto b = (*r)->ReadAll(64);
    ASSERT_TRUE(b) << c.fields << b.error().text();
    EXPECT_EQ(*b, c.read) << c.fields;
    (*r)->Close();
  }
}

}  // namespace
}  // namespace xnet

namespace xnet {
namespace {

// Accepts connections until stopped and runs the script on each, numbered
// from 0, on one thread: a server whose connections can be told apart.
class ConnServer {
 public:
  explicit ConnServer(std::function<void(int index, int fd)> script) : script_(std::move(script)) {
    fd_ = testutil::ListenOnLoopback(&port_);
    thread_ = std::thread([this] {
      for (int i = 0;; ++i) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0 || stop_) {
          if (c >= 0) ::close(c);
          return;
        }
        script_(i, c);
        ::close(c);
      }
    });
  }
  ~ConnServer() {
    // A connection of our own wakes the accept.
    stop_ = true;
    int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port_));
    ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
    thread_.join();
    ::close(c);
    ::close(fd_);
  }
  std::string URL(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  // The same server for a script that speaks TLS, under the test
  // certificate's name.
  std::string TlsURL(const std::string& path) const {
    return "https://localhost:" + std::to_string(port_) + path;
  }

 private:
  std::function<void(int, int)> script_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// One request off the connection: "METHOD body", or empty at its end.
std::string readRequest(int fd) {
  std::string head = readRequestHead(fd);
  if (head.find("\r\n\r\n") == std::string::npos) return "";
  size_t n = 0;
  std::string lower = head;
  for (char& ch : lower) ch = core::AsciiLower(ch);
  if (size_t at = lower.find("\r\ncontent-length:"); at != std::string::npos) {
    n = std::stoul(head.substr(at + 17));
  }
  return head.substr(0, head.find(' ')) + " " + testutil::ReadExact(fd, n);
}

constexpr std::string_view kKeepAliveOk = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
constexpr std::string_view kClosingOk = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";

core::Result<std::unique_ptr<Response>> send(const Client& c, const std::string& method,
                                             const std::string& url, std::optional<std::string> body) {
  auto req = NewRequest(core::Context::Background(), method, url);
  if (!req) return req.error();
  if (body) req->SetBody(*body);
  return c.Do(std::move(*req));
}

// POSTs `text` and expects the answer "ok".
void postOk(const Client& cl, const std::string& url, const std::string& text) {
  auto r = send(cl, "POST", url, text);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(body(**r), "ok");
  (*r)->Close();
}

// A server that takes a request on a kept connection and then drops the
// connection without answering may well have acted on it. libcurl sent such
// a request again on a fresh connection of its own accord, so a delivery the
// service had applied (metrics, samples, events) arrived twice. Only requests
// that may be repeated go out again; the others fail, and their callers
// decide about a later try.
TEST_F(TransportTest, KeptConnectionDroppedBeforeTheAnswerResendsOnlyRepeatableRequests) {
  const struct {
    std::string method;
    std::optional<std::string> body;
    bool resent;
  } cases[] = {
      {"POST", "second", false},
      {"POST", std::nullopt, false},
      {"PUT", "second", false},
      {"PATCH", "second", false},
      {"DELETE", std::nullopt, false},
      {"GET", std::nullopt, true},
      {"HEAD", std::nullopt, true},
  };
  for (const auto& c : cases) {
    std::mutex mu;
    std::vector<std::string> seen;  // guarded by mu
    ConnServer srv([&](int index, int fd) {
      for (int n = 0;; ++n) {
        std::string r = readRequest(fd);
        if (r.empty()) return;
        {
          std::lock_guard lk(mu);
          seen.push_back(std::to_string(index) + " " + r);
        }
        if (index == 0 && n == 1) return;  // taken, then dropped unanswered
        testutil::WriteAll(fd, std::string(index == 0 ? kKeepAliveOk : kClosingOk));
      }
    });
    Client cl{std::make_shared<Transport>(TransportOptions{}), 0s, nullptr};
    ASSERT_NO_FATAL_FAILURE(postOk(cl, srv.URL("/"), "first"));

    auto second = send(cl, c.method, srv.URL("/"), c.body);
    std::string tail = " " + c.body.value_or("");
    std::vector<std::string> want = {"0 POST first", "0 " + c.method + tail};
    if (c.resent) {
      ASSERT_TRUE(second) << c.method << ": " << second.error().text();
      EXPECT_EQ((*second)->status_code, 200) << c.method;
      (*second)->Close();
      want.push_back("1 " + c.method + tail);
    } else {
      ASSERT_FALSE(second) << c.method << ": sent again and answered";
      EXPECT_NE(second.error().text().find("server closed the connection before sending an answer"),
                std::string::npos)
          << second.error().text();
    }
    std::lock_guard lk(mu);
    EXPECT_EQ(seen, want) << c.method;
  }
}

// A kept connection that the server closed while it was idle is not used
// again: the next request goes out once, on a fresh connection, and
// succeeds.
TEST_F(TransportTest, KeptConnectionClosedWhileIdleGivesWayToAFreshOne) {
  std::mutex mu;
  std::vector<std::string> seen;  // guarded by mu
  core::Latch closed;
  ConnServer srv([&](int index, int fd) {
    std::string r = readRequest(fd);
    if (r.empty()) return;
    {
      std::lock_guard lk(mu);
      seen.push_back(std::to_string(index) + " " + r);
    }
    testutil::WriteAll(fd, std::string(kKeepAliveOk));
    if (index == 0) {
      // Ends the connection after answering, as an idle limit would.
      ::shutdown(fd, SHUT_RDWR);
      closed.Set();
    }
  });
  Client cl{std::make_shared<Transport>(TransportOptions{}), 0s, nullptr};
  ASSERT_NO_FATAL_FAILURE(postOk(cl, srv.URL("/"), "first"));
  closed.Wait();
  ASSERT_NO_FATAL_FAILURE(postOk(cl, srv.URL("/"), "second"));
  std::lock_guard lk(mu);
  EXPECT_EQ(seen, (std::vector<std::string>{"0 POST first", "1 POST second"}));
}

// One request off a TLS connection, as readRequest: "METHOD body".
std::string readTlsRequest(SSL* ssl) {
  std::string in;
  char buf[4096];
  size_t end = std::string::npos;
  size_t want = 0;
  for (;;) {
    if (end == std::string::npos && (end = in.find("\r\n\r\n")) != std::string::npos) {
      std::string lower = in.substr(0, end);
      for (char& ch : lower) ch = core::AsciiLower(ch);
      if (size_t at = lower.find("\r\ncontent-length:"); at != std::string::npos) {
        want = std::stoul(lower.substr(at + 17));
      }
    }
    if (end != std::string::npos && in.size() >= end + 4 + want) break;
    int n = SSL_read(ssl, buf, sizeof buf);
    if (n <= 0) return "";
    in.append(buf, static_cast<size_t>(n));
  }
  return in.substr(0, in.find(' ')) + " " + in.substr(end + 4, want);
}

// Dials TCP and keeps a second descriptor of each socket, through which the
// test can act on the transport's side of a connection.
class WatchedDialer : public core::Dialer {
 public:
  ~WatchedDialer() override {
    for (int fd : fds_) ::close(fd);
  }
  core::Result<core::NetConnPtr> DialContext(const core::Context& ctx, std::string_view network,
                                             std::string_view address) override {
    auto c = tcp_.DialContext(ctx, network, address);
    if (c) {
      std::lock_guard lk(mu_);
      fds_.push_back(::fcntl((*c)->Fd(), F_DUPFD_CLOEXEC, 0));
    }
    return c;
  }
  int Fd(size_t i) {
    std::lock_guard lk(mu_);
    return i < fds_.size() ? fds_[i] : -1;
  }

 private:
  base::TcpDialer tcp_;
  std::mutex mu_;
  std::vector<int> fds_;  // guarded by mu_
};

// A TLS server ends an idle kept connection with a close_notify, which
// libcurl takes for a live connection: a request sent on it would fail once
// written, and a delivery may not go out a second time. The slot holding
// such a connection is replaced, so the request goes out once, on a fresh
// connection, and succeeds.
TEST_F(TransportTest, KeptTlsConnectionEndedWithCloseNotifyGivesWayToAFreshOne) {
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_server_method()),
                                                         &SSL_CTX_free);
  ASSERT_NE(ctx, nullptr);
  ASSERT_EQ(SSL_CTX_use_certificate_chain_file(ctx.get(), g_pki.cert.c_str()), 1);
  ASSERT_EQ(SSL_CTX_use_PrivateKey_file(ctx.get(), g_pki.key.c_str(), SSL_FILETYPE_PEM), 1);
  std::mutex mu;
  std::vector<std::string> seen;  // guarded by mu
  core::Latch closed;
  {
    ConnServer srv([&](int index, int fd) {
      SSL* ssl = SSL_new(ctx.get());
      SSL_set_fd(ssl, fd);
      if (SSL_accept(ssl) == 1) {
        std::string r = readTlsRequest(ssl);
        if (!r.empty()) {
          {
            std::lock_guard lk(mu);
            seen.push_back(std::to_string(index) + " " + r);
          }
          SSL_write(ssl, kKeepAliveOk.data(), static_cast<int>(kKeepAliveOk.size()));
          // The idle limit of the server: a close_notify, then the end.
          if (index == 0) SSL_shutdown(ssl);
        }
      }
      SSL_free(ssl);
      if (index == 0) closed.Set();
    });
    auto dialer = std::make_shared<WatchedDialer>();
    TransportOptions o;
    o.dial = dialer;
    Client cl{std::make_shared<Transport>(std::move(o)), 0s, nullptr};
    ASSERT_NO_FATAL_FAILURE(postOk(cl, srv.TlsURL("/"), "first"));
    closed.Wait();
    // The close_notify has left the server, but on a loaded host loopback
    // delivery can lag behind it; the case is a kept connection whose end
    // has reached the client, so wait until its socket has heard it.
    pollfd heard{dialer->Fd(0), POLLIN, 0};
    ASSERT_EQ(::poll(&heard, 1, 30'000), 1);
    ASSERT_NO_FATAL_FAILURE(postOk(cl, srv.TlsURL("/"), "second"));
  }
  std::lock_guard lk(mu);
  EXPECT_EQ(seen, (std::vector<std::string>{"0 POST first", "1 POST second"}));
}

// A kept connection that fails the very first write of the next request
// has carried none of it: sending the request on a fresh connection is no
// repeat, whatever its method. Here the transport's own side stops sending
// while idle, so that the write fails with nothing for the transport to hear
// first (on TCP, a reset that arrives just after the idle check does the
// same).
TEST_F(TransportTest, RequestThatNeverLeftAKeptConnectionGoesOutOnAFreshOne) {
  std::mutex mu;
  std::vector<std::string> seen;  // guarded by mu
  int held = -1;                  // guarded by mu: the first connection, kept open (no end of stream)
  core::Finally close_held{[&] {
    std::lock_guard lk(mu);
    if (held >= 0) ::close(held);
  }};
  ConnServer srv([&](int index, int fd) {
    std::string r = readRequest(fd);
    if (r.empty()) return;
    {
      std::lock_guard lk(mu);
      seen.push_back(std::to_string(index) + " " + r);
      if (index == 0) held = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    }
    testutil::WriteAll(fd, std::string(index == 0 ? kKeepAliveOk : kClosingOk));
  });
  auto dialer = std::make_shared<WatchedDialer>();
  TransportOptions o;
  o.dial = dialer;
  Client cl{std::make_shared<Transport>(std::move(o)), 0s, nullptr};
  ASSERT_NO_FATAL_FAILURE(postOk(cl, srv.URL("/"), "first"));
  ASSERT_EQ(::shutdown(dialer->Fd(0), SHUT_WR), 0);  // the next write fails
  ASSERT_NO_FATAL_FAILURE(postOk(cl, srv.URL("/"), "second"));
  std::lock_guard lk(mu);
  EXPECT_EQ(seen, (std::vector<std::string>{"0 POST first", "1 POST second"}));
}

}  // namespace
}  // namespace xnet

namespace xnet {
namespace {

// libcurl undid the gzip the transport asked for and took a stream that
// stopped early (no end block, no checksum) for a whole one: a body cut short
// inside its framing, or an HTTP/1.0 body cut by a dropped connection, read
// as a good, shorter body. A bomb was inflated into libcurl's pause buffer,
// tens of megabytes at a time, whatever the reader took.
TEST(TransportGzipTest, CompressedBodiesAreCheckedToTheirEnd) {
  const std::string plain = "{\"hosts\":[\"a\",\"b\"],\"n\":12345}";
  const std::string zipped = gzip(plain);
  auto framed = [](const std::string& b) {
    return "Content-Length: " + std::to_string(b.size()) + "\r\n\r\n" + b;
  };
  const struct {
    std::string answer;
    bool whole;  // read to a clean end with the plain text (twice for two members)
    bool truncated;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\n" + framed(zipped), true, false},
      {"HTTP/1.1 200 OK\r\nContent-Encoding: x-gzip\r\n" + framed(zipped + zipped), true, false},
      {"HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\n" + framed(zipped.substr(0, zipped.size() - 4)), false,
       true},
      {"HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\n" + framed(zipped.substr(0, zipped.size() / 2)), false,
       true},
      {"HTTP/1.0 200 OK\r\nContent-Encoding: gzip\r\n\r\n" + zipped.substr(0, zipped.size() - 8), false, true},
      {"HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\n" + framed("not gzip at all"), false, false},
      {"HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\n" + framed(zipped + "junk"), false, false},
  };
  for (const auto& c : cases) {
    RawExchange x(c.answer);
    auto& r = x.r;
    ASSERT_TRUE(r) << c.answer << r.error().text();
    EXPECT_TRUE((*r)->uncompressed);
    auto b = (*r)->ReadAll(1 << 20);
    EXPECT_EQ(b.ok(), c.whole) << c.answer;
    if (b) {
      EXPECT_TRUE(*b == plain || *b == plain + plain) << *b;
    } else {
      EXPECT_EQ(b.error().Is(ErrUnexpectedEOF()), c.truncated) << b.error().text();
    }
    (*r)->Close();
  }
}

// An answer marked gzip with no body bytes at all (servers mark empty 200s
// and errors so) is an empty body, as it was when libcurl undid the coding;
// it was taken for a stream cut short, and a call whose answer carries no
// value failed.
TEST(TransportGzipTest, EmptyCompressedBodiesAreEmpty) {
  for (std::string framing : {"Content-Length: 0\r\n\r\n", "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
                              "Connection: close\r\n\r\n"}) {
    for (std::string status : {"200 OK", "500 Internal Server Error"}) {
      RawExchange x("HTTP/1.1 " + status + "\r\nContent-Encoding: gzip\r\n" + framing);
      auto& r = x.r;
      ASSERT_TRUE(r) << framing << r.error().text();
      EXPECT_TRUE((*r)->uncompressed);
      auto b = (*r)->ReadAll(1 << 20);
      ASSERT_TRUE(b.ok()) << status << " " << framing << b.error().text();
      EXPECT_EQ(*b, "");
      (*r)->Close();
    }
  }
}

// Only a body with one coding, gzip (in any case, blanks around it), is
// undone. Two Content-Encoding fields of gzip are gzip applied twice: the
// first field alone was read, one layer undone, and the reader got the
// inner gzip bytes as the plain body with nothing to tell it so.
TEST(TransportGzipTest, OnlyASoleGzipCodingIsUndone) {
  const std::string plain = "{\"n\":1}";
  const std::string twice = gzip(gzip(plain));
  const struct {
    std::string fields;
    bool undone;  // else the body comes as sent, its fields kept
  } cases[] = {
      {"Content-Encoding: GZIP\r\n", true},
      {"Content-Encoding:  gzip \r\n", true},
      {"Content-Encoding: gzip\r\nContent-Encoding: gzip\r\n", false},
      {"Content-Encoding: gzip, gzip\r\n", false},
      {"Content-Encoding: gzip\r\nContent-Encoding: br\r\n", false},
      {"Content-Encoding: identity\r\n", false},
  };
  for (const auto& c : cases) {
    const std::string sent = c.undone ? gzip(plain) : twice;
    RawExchange x("HTTP/1.1 200 OK\r\n" + c.fields + "Content-Length: " + std::to_string(sent.size()) +
                  "\r\n\r\n" + sent);
    auto& r = x.r;
    ASSERT_TRUE(r) << c.fields << r.error().text();
    EXPECT_EQ((*r)->uncompressed, c.undone) << c.fields;
    EXPECT_EQ((*r)->header.Has("Content-Encoding"), !c.undone) << c.fields;
    EXPECT_TRUE(body(**r) == (c.undone ? plain : sent)) << c.fields;
    (*r)->Close();
  }
}

// A transfer coding other than chunked reached the reader still applied. An
// answer without a body may name the coding a GET's body would have had (a
// HEAD, a 204 or 304): nothing reaches a reader, and such an answer (the
// service ping is a HEAD) was refused.
TEST(TransportGzipTest, TransferCodingsOtherThanChunkedAreRefusedOnBodies) {
  const struct {
    std::string method, status, te, body;
    bool refused;
  } cases[] = {
      {"GET", "200 OK", "gzip, chunked", "2\r\nok\r\n0\r\n\r\n", true},
      {"GET", "200 OK", "foo", "2\r\nok\r\n0\r\n\r\n", true},
      {"HEAD", "200 OK", "gzip, chunked", "", false},
      {"GET", "304 Not Modified", "gzip, chunked", "", false},
      {"GET", "204 No Content", "foo", "", false},
  };
  for (const auto& c : cases) {
    RawExchange x("HTTP/1.1 " + c.status + "\r\nTransfer-Encoding: " + c.te + "\r\n\r\n" + c.body, c.method);
    auto& r = x.r;
    EXPECT_EQ(!r, c.refused) << c.method << " " << c.status << " " << c.te;
    if (r) {
      EXPECT_EQ(body(**r), "");
      (*r)->Close();
    }
  }
}

}  // namespace
}  // namespace xnet

namespace xnet {
namespace {

// A folded line (obs-fold) continues the field before it, as libcurl reads
// it; it was taken for a field of its own, so an answer could carry a
// Content-Length or Location that no field of it had, and a line of blanks
// ended the fields early.
TEST(TransportHeaderTest, FoldedLinesContinueTheFieldBeforeThem) {
  const struct {
    std::string fields;
    std::string name;
    std::string value;  // of `name`
    int64_t length;
  } cases[] = {
      {"X-Note: a\r\n Content-Length: 0\r\nContent-Length: 2\r\n", "X-Note", "a Content-Length: 0", 2},
      {"X-Note: a\r\n\tLocation: http://elsewhere/\r\nContent-Length: 2\r\n", "Location", "", 2},
      {"X-Note: a\r\n   b  \r\n\tc\r\nContent-Length: 2\r\n", "X-Note", "a b c", 2},
      {"X-Note: a\r\n \r\nContent-Length: 2\r\n", "X-Note", "a", 2},
  };
  for (const auto& c : cases) {
    RawExchange x("HTTP/1.1 200 OK\r\n" + c.fields + "Connection: close\r\n\r\nok");
    auto& r = x.r;
    ASSERT_TRUE(r) << c.fields << r.error().text();
    EXPECT_EQ((*r)->header.Get(c.name), c.value) << c.fields;
    EXPECT_EQ((*r)->content_length, c.length) << c.fields;
    EXPECT_EQ((*r)->header.Values("Content-Length").size(), 1u) << c.fields;
    EXPECT_EQ(body(**r), "ok");
  }
}

}  // namespace
}  // namespace xnet

namespace xnet {
namespace {

// libcurl hands a chunked body's trailer to the header callback; when the
// whole answer came in one read the trailer was taken for answer fields.
TEST(TransportHeaderTest, TrailerFieldsAreNotAnswerFields) {
  RawExchange x(
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nX-Kind: field\r\n\r\n"
      "5\r\nabcde\r\n0\r\nX-Kind: trailer\r\nContent-Encoding: gzip\r\n"
      "Location: http://elsewhere/\r\n\r\n");
  auto& r = x.r;
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ((*r)->header.Values("X-Kind"), std::vector<std::string>{"field"});
  EXPECT_FALSE((*r)->header.Has("Content-Encoding"));
  EXPECT_FALSE((*r)->header.Has("Location"));
  EXPECT_FALSE((*r)->uncompressed);
  EXPECT_EQ(body(**r), "abcde");
}

}  // namespace
}  // namespace xnet
