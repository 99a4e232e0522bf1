// fake_service.cc: the scripted test server: one thread accepts, one thread
// per connection reads requests (keep-alive), records them and answers.
#include "testlib/fakeservice/fake_service.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "testlib/fakeservice/test_ca.h"

namespace testlib::fakeservice {
namespace {

// Runs a small HTTP/1.1 server, plain or TLS, on a loopback port for tests. Start prepares the
// sockets and launches acceptLoop, which gives an accepted connection its own thread in serve;
// there a request is parsed, recorded, matched with a scripted answer and replied to until the
// connection ends. The test's calls and these threads meet in Impl under mu, and cv announces new
// requests, closed connections and the stop. Shutdown has a fixed order: mark stopping, wake the
// blocked threads, join the acceptor, then join the workers.
constexpr size_t kMaxHeaderBytes = 64 << 10;
// Applied to the body as sent and again to what gunzip unpacks from it.
constexpr size_t kMaxBodyBytes = 64 << 20;
constexpr size_t kMaxConnections = 64;

// Turns "x-aws-EC2-token" into "X-Aws-Ec2-Token". Names are stored and looked up in this form, so
// plain string comparison ignores case.
std::string canonical(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

std::string lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// Appends to out, so the caller clears it first; after a failure out may hold the part unpacked so
// far.
bool gunzip(const std::string& in, std::string* out) {
  z_stream z{};
  // In zlib, 15 asks for the largest window and the added 16 accepts a gzip wrapper only, not a
  // zlib one.
  if (inflateInit2(&z, 15 + 16) != Z_OK) return false;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  char buf[16384];
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    // Truncated input ends here as well: with nothing left to read, inflate reports Z_BUF_ERROR
    // instead of looping.
    if (rc != Z_OK && rc != Z_STREAM_END) break;
    out->append(buf, sizeof buf - z.avail_out);
    if (out->size() > kMaxBodyBytes) break;
  }
  inflateEnd(&z);
  // Bytes left after the gzip trailer make the body invalid.
  return rc == Z_STREAM_END && z.avail_in == 0;
}

// One accepted connection, plain or TLS, with a read buffer.
class Conn {
 public:
  // Takes ownership of both handles; SSL_set_fd does not close the descriptor, so the destructor
  // does it after SSL_free.
  Conn(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
  ~Conn() {
    if (ssl_ != nullptr) SSL_free(ssl_);
    ::close(fd_);
  }

  bool Handshake() { return ssl_ == nullptr || SSL_accept(ssl_) == 1; }

  // A line without its CRLF; false at the end of input or past `max` bytes.
  bool ReadLine(std::string* line, size_t max) {
    while (true) {
      size_t nl = buf_.find('\n');
      if (nl != std::string::npos) {
        *line = buf_.substr(0, nl);
        if (!line->empty() && line->back() == '\r') line->pop_back();
        // Whatever follows the line stays in buf_ for the next header, the body or the next
        // request.
        buf_.erase(0, nl + 1);
        return true;
      }
      if (buf_.size() > max || !fill()) return false;
    }
  }

  bool ReadExactly(size_t n, std::string* out) {
    while (buf_.size() < n) {
      if (!fill()) return false;
    }
    // Appends rather than assigns, which lets the chunks of one body gather in the same string.
    out->append(buf_, 0, n);
    buf_.erase(0, n);
    return true;
  }

  bool Write(std::string_view data) {
    while (!data.empty()) {
      // A plain socket may take only part of the data, hence the loop; MSG_NOSIGNAL turns a
      // vanished peer into an error return.
      int n = ssl_ != nullptr ? SSL_write(ssl_, data.data(), static_cast<int>(data.size()))
                              : static_cast<int>(::send(fd_, data.data(), data.size(), MSG_NOSIGNAL));
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Shuts the connection down but keeps the descriptor open until destruction, so its number
  // cannot be reused while open_fds still lists it.
  void Close() {
    if (ssl_ != nullptr) SSL_shutdown(ssl_);
    ::shutdown(fd_, SHUT_RDWR);
  }

  int fd() const { return fd_; }

 private:
  bool fill() {
    char tmp[16384];
    int n = ssl_ != nullptr ? SSL_read(ssl_, tmp, sizeof tmp)
                            : static_cast<int>(::recv(fd_, tmp, sizeof tmp, 0));
    // End of input, an error and the shutdown made by ~FakeService all end the read the same way.
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }

  int fd_;
  SSL* ssl_;
  std::string buf_;
};

struct RouteKey {
  std::string method, path;
  bool operator<(const RouteKey& o) const {
    return std::tie(method, path) < std::tie(o.method, o.path);
  }
};

}  // namespace

// State shared by the test's thread, the acceptor and the workers. The fields before acceptor are
// set in Start before any thread runs and then only read; those after cv are guarded by mu once
// threads exist.
struct FakeService::Impl {
  Options options;
  TestCerts certs;
  std::string ca_file;
  SSL_CTX* ctx = nullptr;
  int listen_fd = -1;
  // A byte written to wake[1] makes the poll in acceptLoop return.
  int wake[2] = {-1, -1};
  uint16_t port = 0;
  std::thread acceptor;

  mutable std::mutex mu;
  mutable std::condition_variable cv;  // new requests; stop
  bool stopping = false;
  std::vector<Recorded> requests;
  std::deque<Answer> queue;
  std::map<RouteKey, Answer> routes;
  FakeService::Handler handler;
  Answer fallback;
  std::set<int> open_fds;
  // Finished threads stay here until the destructor joins them.
  std::vector<std::thread> workers;
  size_t active = 0;
  // Only grows; Reset leaves it alone.
  size_t closed = 0;

  // Also runs when Start fails halfway, so each resource is released only if it was obtained.
  ~Impl() {
    if (ctx != nullptr) SSL_CTX_free(ctx);
    if (listen_fd >= 0) ::close(listen_fd);
    for (int fd : wake) {
      if (fd >= 0) ::close(fd);
    }
    if (!ca_file.empty()) std::remove(ca_file.c_str());
  }

  void acceptLoop();
  void serve(std::unique_ptr<Conn> conn);
  bool readRequest(Conn& c, Recorded* r, bool* keep_alive);
  Answer choose(const Recorded& r);
  bool answer(Conn& c, const Recorded& r, const Answer& a);
};

void FakeService::Impl::acceptLoop() {
  while (true) {
    pollfd fds[2] = {{listen_fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    // Tested before accept, so a stop wins over a waiting connection.
    if (fds[1].revents != 0) return;
    int fd = ::accept(listen_fd, nullptr, nullptr);
    if (fd < 0) continue;
    // Held from the stopping test until the worker is stored: the destructor then either finds the
    // descriptor in open_fds or this loop sees stopping.
    std::unique_lock<std::mutex> lock(mu);
    if (stopping || active >= kMaxConnections) {
      ::close(fd);
      continue;
    }
    SSL* ssl = nullptr;
    if (ctx != nullptr) {
      ssl = SSL_new(ctx);
      SSL_set_fd(ssl, fd);
    }
    open_fds.insert(fd);
    ++active;
    auto conn = std::make_unique<Conn>(fd, ssl);
    // The lambda is mutable because it moves the connection out of its own capture.
    workers.emplace_back([this, c = std::move(conn)]() mutable { serve(std::move(c)); });
  }
}

void FakeService::Impl::serve(std::unique_ptr<Conn> conn) {
  // Done on the worker, so a client slow in its TLS handshake does not hold up other connections.
  if (conn->Handshake()) {
    while (true) {
      Recorded r;
      bool keep_alive = true;
      if (!readRequest(*conn, &r, &keep_alive)) break;
      {
        std::lock_guard<std::mutex> lock(mu);
        // Recorded before an answer is chosen, so a handler already finds its own request in
        // Requests(), and WaitForRequests may return before the reply is sent.
        requests.push_back(r);
      }
      cv.notify_all();
      // A body the service cannot read is refused before any script sees
      // it, as the service refuses it.
      Answer a = r.body_error.empty() ? choose(r) : Answer::Json(400, R"({"error":"bad body encoding"})");
      if (!answer(*conn, r, a) || !keep_alive) break;
    }
  }
  conn->Close();
  std::lock_guard<std::mutex> lock(mu);
  // Erased before conn is destroyed and the descriptor closed; otherwise the destructor could shut
  // down an unrelated socket that got the same number.
  open_fds.erase(conn->fd());
  --active;
  ++closed;
  cv.notify_all();
}

// False means end of input or broken syntax, and serve then closes without a reply. An unreadable
// body encoding returns true with body_error set, so it is recorded and answered with 400.
bool FakeService::Impl::readRequest(Conn& c, Recorded* r, bool* keep_alive) {
  std::string line;
  do {
    if (!c.ReadLine(&line, kMaxHeaderBytes)) return false;
  } while (line.empty());  // blank lines between requests are allowed
  // Splitting at the first and last space turns "GET /a?x=1 HTTP/1.1" into GET and /a?x=1; a line
  // with a single space is refused.
  size_t sp1 = line.find(' ');
  size_t sp2 = line.rfind(' ');
  if (sp1 == std::string::npos || sp2 == sp1) return false;
  r->method = line.substr(0, sp1);
  r->target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  size_t q = r->target.find('?');
  r->path = r->target.substr(0, q);
  r->query = q == std::string::npos ? "" : r->target.substr(q + 1);
  size_t header_bytes = 0;
  int64_t length = -1;
  bool expect_continue = false;
  while (true) {
    if (!c.ReadLine(&line, kMaxHeaderBytes)) return false;
    // ReadLine limits one line at a time, so the sum is needed to bound the header block.
    header_bytes += line.size();
    if (header_bytes > kMaxHeaderBytes) return false;
    if (line.empty()) break;
    size_t colon = line.find(':');
    if (colon == std::string::npos) return false;
    std::string name = canonical(line.substr(0, colon));
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(" \t"));
    // For a blank value find_last_not_of gives npos, and npos + 1 wraps to 0, which erases nothing
    // harmful from the already empty string.
    value.erase(value.find_last_not_of(" \t") + 1);
    if (name == "Content-Length") length = std::strtoll(value.c_str(), nullptr, 10);
    if (name == "Transfer-Encoding" && lower(value) == "chunked") r->chunked = true;
    if (name == "Connection" && lower(value) == "close") *keep_alive = false;
    if (name == "Expect" && lower(value) == "100-continue") expect_continue = true;
    r->headers.emplace_back(std::move(name), std::move(value));
  }
  // Sent before the body is read, because the client may hold the body back until it sees this.
  if (expect_continue && !c.Write("HTTP/1.1 100 Continue\r\n\r\n")) return false;
  if (r->chunked) {
    while (true) {
      if (!c.ReadLine(&line, 1024)) return false;
      // Parsing stops at the first character that is not hex, so "1a;x=y" gives 26 and a chunk
      // extension is ignored.
      size_t n = std::strtoull(line.c_str(), nullptr, 16);
      // n is tested alone first so that the sum cannot wrap around.
      if (n > kMaxBodyBytes || r->raw_body.size() + n > kMaxBodyBytes) return false;
      if (n == 0) {
        do {  // trailer fields, then the blank line
          if (!c.ReadLine(&line, kMaxHeaderBytes)) return false;
        } while (!line.empty());
        break;
      }
      // The second read consumes the line end that follows the chunk's data.
      if (!c.ReadExactly(n, &r->raw_body) || !c.ReadLine(&line, 2)) return false;
    }
  } else if (length > 0) {
    if (static_cast<uint64_t>(length) > kMaxBodyBytes) return false;
    if (!c.ReadExactly(static_cast<size_t>(length), &r->raw_body)) return false;
  }
  r->body = r->raw_body;
  std::string coding = lower(r->Header("Content-Encoding"));
  if (coding == "gzip") {
    r->body.clear();
    if (!gunzip(r->raw_body, &r->body)) r->body_error = "invalid gzip data";
  } else if (!coding.empty() && coding != "identity") {
    r->body_error = "unknown content coding " + coding;
  }
  // Header() returns just the first match, so repeated fields are counted separately.
  size_t codings = 0;
  for (const auto& h : r->headers) codings += h.first == "Content-Encoding" ? 1 : 0;
  if (codings > 1) r->body_error = "Content-Encoding given more than once";
  return true;
}

Answer FakeService::Impl::choose(const Recorded& r) {
  FakeService::Handler h;
  {
    std::lock_guard<std::mutex> lock(mu);
    // Copied under mu and called without it, so a handler may call Enqueue or Requests without
    // deadlock and a slow one does not block other threads.
    h = handler;
  }
  if (h) {
    // An empty result means the handler declines, and the scripted answers below get their turn.
    if (auto a = h(r)) return std::move(*a);
  }
  std::lock_guard<std::mutex> lock(mu);
  if (!queue.empty()) {
    // A queued answer goes before any route and is used once; a route stays and matches method and
    // path without the query.
    Answer a = std::move(queue.front());
    queue.pop_front();
    return a;
  }
  if (auto it = routes.find(RouteKey{r.method, r.path}); it != routes.end()) return it->second;
  return fallback;
}

// Returns whether the connection can carry another request.
bool FakeService::Impl::answer(Conn& c, const Recorded& r, const Answer& a) {
  if (a.delay.count() > 0) {
    std::unique_lock<std::mutex> lock(mu);
    // Waiting on cv instead of sleeping lets the destructor cut a long delay short.
    if (cv.wait_for(lock, a.delay, [&] { return stopping; })) return false;
  }
  // Comes after the delay, so an answer can both wait and then close without sending a byte.
  if (a.drop) return false;
  std::string reason = a.reason.empty() ? std::string(ReasonPhrase(a.status)) : a.reason;
  std::string out = "HTTP/1.1 " + std::to_string(a.status) + " " + reason + "\r\n";
  for (const auto& [k, v] : a.headers) out += k + ": " + v + "\r\n";
  // HTTP gives these statuses no body, so no framing header is written for them either.
  bool no_body = a.status == 204 || a.status == 304 || (a.status >= 100 && a.status < 200);
  // A HEAD reply keeps the framing headers of the full answer but leaves the body out.
  bool head = r.method == "HEAD";
  bool close_after = a.close;
  if (!no_body) {
    switch (a.framing) {
      case Answer::Framing::kLength: {
        int64_t n = a.declared_length.value_or(static_cast<int64_t>(a.body.size()));
        out += "Content-Length: " + std::to_string(n) + "\r\n";
        if (a.declared_length && *a.declared_length != static_cast<int64_t>(a.body.size())) {
          // With 10 bytes sent and 20 declared, the client cannot tell where a next reply would
          // begin, so the connection must end.
          close_after = true;
        }
        break;
      }
      case Answer::Framing::kChunked:
        out += "Transfer-Encoding: chunked\r\n";
        break;
      case Answer::Framing::kClose:
        close_after = true;
        break;
    }
  }
  if (close_after) out += "Connection: close\r\n";
  out += "\r\n";
  if (!no_body && !head) {
    if (a.framing == Answer::Framing::kChunked) {
      // An empty body gets no chunk of its own, since a chunk of size 0 is already the end mark.
      if (!a.body.empty()) {
        char size[32];
        // The body goes out as one chunk with its size in hex: 26 bytes are announced as "1a".
        std::snprintf(size, sizeof size, "%zx\r\n", a.body.size());
        out += size + a.body + "\r\n";
      }
      out += "0\r\n\r\n";
    } else {
      out += a.body;
    }
  }
  if (!c.Write(out)) return false;
  // hang_up closes too, but unlike close it is not announced in a Connection header.
  return !close_after && !a.hang_up;
}

core::Result<std::unique_ptr<FakeService>> FakeService::Start(Options options) {
  // A client that hangs up while we write must end that connection, not the
  // test process: TLS writes go through write(2), which raises SIGPIPE.
  ::signal(SIGPIPE, SIG_IGN);
  auto impl = std::make_unique<Impl>();
  impl->options = options;
  impl->fallback = Answer::Status(200);
  if (options.tls) {
    auto certs = MakeTestCerts();
    if (!certs) return certs.error();
    impl->certs = std::move(*certs);
    char path[] = "/tmp/fake-service-ca-XXXXXX";
    int fd = ::mkstemp(path);
    if (fd < 0) return core::ErrnoError("fake service: CA file", errno);
    bool written = ::write(fd, impl->certs.ca_pem.data(), impl->certs.ca_pem.size()) ==
                   static_cast<ssize_t>(impl->certs.ca_pem.size());
    ::close(fd);
    if (!written) return core::Error("fake service: cannot write the CA file");
    impl->ca_file = path;

    impl->ctx = SSL_CTX_new(TLS_server_method());
    BIO* cb = BIO_new_mem_buf(impl->certs.cert_pem.data(), static_cast<int>(impl->certs.cert_pem.size()));
    X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
    BIO_free(cb);
    BIO* kb = BIO_new_mem_buf(impl->certs.key_pem.data(), static_cast<int>(impl->certs.key_pem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
    BIO_free(kb);
    bool ok = cert != nullptr && key != nullptr && SSL_CTX_use_certificate(impl->ctx, cert) == 1 &&
              SSL_CTX_use_PrivateKey(impl->ctx, key) == 1;
    // The context holds its own references after a successful use, and both free functions accept
    // null, so this suits success and failure alike.
    X509_free(cert);
    EVP_PKEY_free(key);
    if (!ok) return core::Error("fake service: cannot load the test certificate");
  }

  impl->listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (impl->listen_fd < 0) return core::ErrnoError("fake service: socket", errno);
  int one = 1;
  ::setsockopt(impl->listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(impl->listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(impl->listen_fd, 64) != 0) {
    return core::ErrnoError("fake service: listen", errno);
  }
  // The address was bound with port 0, so the port the kernel chose has to be read back.
  socklen_t len = sizeof addr;
  ::getsockname(impl->listen_fd, reinterpret_cast<sockaddr*>(&addr), &len);
  impl->port = ntohs(addr.sin_port);
  if (::pipe2(impl->wake, O_CLOEXEC) != 0) return core::ErrnoError("fake service: pipe", errno);
  Impl* raw = impl.get();
  // Started last: an early return with a running thread would destroy a joinable std::thread and
  // end the process. The raw pointer stays valid as the unique_ptr moves into the FakeService.
  impl->acceptor = std::thread([raw] { raw->acceptLoop(); });
  return std::unique_ptr<FakeService>(new FakeService(std::move(impl)));
}

FakeService::FakeService(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

FakeService::~FakeService() {
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->stopping = true;
    for (int fd : impl_->open_fds) ::shutdown(fd, SHUT_RDWR);  // wakes blocked reads
  }
  // Wakes workers that sit in an answer's delay.
  impl_->cv.notify_all();
  char b = 0;
  while (::write(impl_->wake[1], &b, 1) < 0 && errno == EINTR) {
  }
  // Joined before the workers, since after this no new worker can be added.
  impl_->acceptor.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    // Taken out so the joins run without mu, which each worker needs in order to finish.
    workers.swap(impl_->workers);
  }
  for (auto& t : workers) t.join();
}

uint16_t FakeService::port() const { return impl_->port; }

std::string FakeService::HostPort() const { return "127.0.0.1:" + std::to_string(impl_->port); }

std::string FakeService::BaseUrl() const {
  return std::string(impl_->options.tls ? "https://" : "http://") + HostPort() + "/api";
}

// Empty when the service runs without TLS.
const std::string& FakeService::CaFile() const { return impl_->ca_file; }
const std::string& FakeService::CaPem() const { return impl_->certs.ca_pem; }

void FakeService::SetHandler(Handler h) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->handler = std::move(h);
}

void FakeService::Enqueue(Answer a) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->queue.push_back(std::move(a));
}

void FakeService::Route(std::string method, std::string path, Answer a) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->routes[RouteKey{std::move(method), std::move(path)}] = std::move(a);
}

void FakeService::SetDefault(Answer a) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->fallback = std::move(a);
}

std::vector<Recorded> FakeService::Requests() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->requests;
}

size_t FakeService::RequestCount() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->requests.size();
}

bool FakeService::WaitForRequests(size_t n, core::Duration timeout) const {
  std::unique_lock<std::mutex> lock(impl_->mu);
  // Counts the requests recorded since the last Reset; false means the timeout passed first.
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->requests.size() >= n; });
}

size_t FakeService::ClosedConnections() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->closed;
}

bool FakeService::WaitForClosed(size_t n, core::Duration timeout) const {
  std::unique_lock<std::mutex> lock(impl_->mu);
  // n is a total since Start, including connections whose handshake failed but not those turned
  // away at the limit.
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->closed >= n; });
}

// Clears scripts and records but keeps connections open, so a client may go on with its connection
// against the new script.
void FakeService::Reset() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->requests.clear();
  impl_->queue.clear();
  impl_->routes.clear();
  impl_->handler = nullptr;
  impl_->fallback = Answer::Status(200);
}

// Gives the first match and an empty string when there is none; HasHeader tells an absent field
// from an empty one.
std::string Recorded::Header(std::string_view name) const {
  std::string want = canonical(name);
  for (const auto& [k, v] : headers) {
    if (k == want) return v;
  }
  return {};
}

bool Recorded::HasHeader(std::string_view name) const {
  std::string want = canonical(name);
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return h.first == want; });
}

core::Json Recorded::BodyJson() const {
  // A body that does not parse gives a default Json rather than an error.
  auto j = core::ParseJson(body);
  return j ? *j : core::Json();
}

Answer Answer::Status(int status, std::string reason) {
  Answer a;
  a.status = status;
  a.reason = std::move(reason);
  return a;
}

Answer Answer::Drop() {
  Answer a;
  a.drop = true;
  return a;
}

Answer Answer::Json(int status, std::string body) {
  Answer a;
  a.status = status;
  a.body = std::move(body);
  a.headers.emplace_back("Content-Type", "application/json");
  return a;
}

// An unlisted status gives an empty phrase, which answer writes as a status line ending in a space
// after the code.
std::string_view ReasonPhrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 409: return "Conflict";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

}  // namespace testlib::fakeservice
