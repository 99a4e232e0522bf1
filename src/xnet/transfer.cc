// transfer.cc: one HTTP exchange over libcurl with our own connections, proxy
// choice, trust and time limits.
#include "xnet/transfer.h"

#include <openssl/ssl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <optional>
#include <cstring>
#include <functional>
#include <tuple>

#include "core/ascii.h"
#include "core/format.h"
#include "core/split.h"
#include "xnet/base/hostport.h"
#include "xnet/base/ip.h"
#include "xnet/base/tcp.h"
#include "xnet/proxy/proxy.h"

namespace xnet::internal {
namespace {

// An answer whose length cannot be trusted is refused before its body is
// read: a length that overflows would be taken as "unknown", and two different
// lengths let whoever chooses between them cut the body short (the classic
// smuggling shape). Equal repeats are harmless and allowed.
core::Status checkContentLength(const Header& h) {
  std::optional<std::string> first;
  for (const std::string& v : h.Values("Content-Length")) {
    std::string_view t = v;
    while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
    while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
    int64_t n = 0;
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
    if (t.empty() || t.find_first_not_of("0123456789") != std::string_view::npos || ec != std::errc() ||
        p != t.data() + t.size()) {
      return core::Error(core::Sprintf("net/http: malformed answer: bad Content-Length %q", core::Clip(v)));
    }
    if (first && *first != t) {
      return core::Error(core::Sprintf(
          "net/http: malformed answer: more than one Content-Length: %q and %q", *first, t));
    }
    first = std::string(t);
  }
  return core::Ok();
}

using std::chrono::steady_clock;

// The answer body waits here until the reader takes it; beyond this libcurl
// is paused, so a slow reader never makes the buffer grow.
constexpr size_t kBodyBuffer = 64 * 1024;
// Answer headers beyond this fail the request: a hostile server cannot make
// us buffer without end.
constexpr size_t kMaxHeaderBytes = 1 << 20;
// A context's latch wakes condition variables, not sockets: libcurl's wait is
// cut into slices this long so a cancellation is seen within one.
constexpr auto kContextSlice = std::chrono::milliseconds(100);

std::string defaultPort(std::string_view scheme) { return scheme == "https" ? "443" : "80"; }

// "host:port" of a URL, with the scheme's port when it names none.
std::string hostPort(const base::URL& u) {
  std::string port = u.Port();
  if (port.empty()) port = defaultPort(u.scheme);
  return base::JoinHostPort(u.Hostname(), port);
}

std::string_view trimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// Whether any Transfer-Encoding field names the chunked coding: the body is
// then read chunk by chunk to its last chunk, whatever a Content-Length says.
bool chunked(const Header& h) {
  for (const std::string& v : h.Values("Transfer-Encoding")) {
    for (std::string_view coding : core::Split(v, ",")) {
      if (core::EqualFoldAscii(trimOWS(coding), "chunked")) return true;
    }
  }
  return false;
}

// The answer's bytes are taken as sent (the gzip the transport asks for is
// undone by Read): a transfer coding other than chunked would reach the reader
// still applied, with nothing to tell it so. None is ever asked for.
core::Status checkTransferEncoding(const Header& h) {
  for (const std::string& v : h.Values("Transfer-Encoding")) {
    for (std::string_view coding : core::Split(v, ",")) {
      if (!core::EqualFoldAscii(trimOWS(coding), "chunked")) {
        return core::Error(
            core::Sprintf("net/http: malformed answer: unsupported transfer encoding %q", core::Clip(v)));
      }
    }
  }
  return core::Ok();
}

// The one content coding the body carries, or "" when it carries none or
// several. Every Content-Encoding field counts, each a list: two fields of
// "gzip" are gzip applied twice, as much as one field "gzip, gzip" is, and
// undoing one of them would hand the reader compressed bytes as plain ones.
std::string soleCoding(const Header& h) {
  std::string one;
  int n = 0;
  for (const std::string& v : h.Values("Content-Encoding")) {
    for (std::string_view coding : core::Split(v, ",")) {
      coding = trimOWS(coding);
      if (coding.empty()) continue;
      if (++n > 1) return "";
      one = std::string(coding);
    }
  }
  return one;
}

}  // namespace

struct Callbacks {
  static curl_socket_t openSocket(void* ud, curlsocktype purpose, curl_sockaddr*) {
    auto* t = static_cast<Transfer*>(ud);
    if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
    // The dial, a SOCKS5 proxy's handshake included, runs inside this
    // callback, where libcurl's limits cannot end it: it gets the request's
    // context and the client's time limit, so a proxy that takes the
    // connection and says nothing holds a request no longer than its own
    // deadline (the handshake's 30 s otherwise).
    core::Context ctx = t->req_.ctx;
    std::function<void()> cancel;
    if (t->req_.client_deadline) std::tie(ctx, cancel) = core::WithDeadline(ctx, *t->req_.client_deadline);
    auto c = t->dialer_->DialContext(ctx, "tcp", t->dial_addr_);
    if (cancel) cancel();
    if (!c) {
      t->dial_error_ = c.error();
      return CURL_SOCKET_BAD;
    }
    int fd = (*c)->ReleaseFd();
    if (fd < 0) {
      (void)(*c)->Close();
      t->dial_error_ = core::Error("dial " + t->dial_addr_ +
                                   ": the connection factory gave a connection without a socket");
      return CURL_SOCKET_BAD;
    }
    t->dial_error_.reset();
    t->slot_->sockets.insert(fd);
    return fd;
  }

  // Also for connections that outlive the transfer that opened them: the
  // data is the slot, which holds them until it is destroyed.
  static int closeSocket(void* ud, curl_socket_t fd) {
    static_cast<Slot*>(ud)->sockets.erase(fd);
    return ::close(fd);
  }

  // The socket comes connected (and tunnelled, through a SOCKS5 proxy).
  static int sockOpt(void*, curl_socket_t, curlsocktype) { return CURL_SOCKOPT_ALREADY_CONNECTED; }

  static size_t onHeader(char* p, size_t size, size_t n, void* ud) {
    auto* t = static_cast<Transfer*>(ud);
    size_t len = size * n;
    t->header_bytes_ += len;
    if (t->header_bytes_ > kMaxHeaderBytes) {
      t->abort_error_ = core::Error(
          core::Sprintf("server response headers exceeded %d bytes; aborted", kMaxHeaderBytes));
      return 0;
    }
    // Lines after the fields are a chunked body's trailer: not the answer's
    // fields, though libcurl hands them here, often in the same read as the
    // fields when the answer is short (a trailing Content-Encoding would then
    // have the plain body inflated).
    if (t->headers_done_) return len;
    std::string_view line(p, len);
    if (line.starts_with("HTTP/")) {
      // A new status line: an interim (1xx) answer's fields are forgotten.
      t->header_ = Header();
      t->field_.reset();
      std::string_view l = trimOWS(line);
      size_t sp = l.find(' ');
      t->proto_ = std::string(l.substr(0, sp));
      std::string_view rest = sp == std::string_view::npos ? std::string_view() : trimOWS(l.substr(sp + 1));
      t->status_ = std::string(rest);
      t->status_code_ = 0;
      for (size_t i = 0; i < rest.size() && i < 3; ++i) {
        if (rest[i] < '0' || rest[i] > '9') break;
        t->status_code_ = t->status_code_ * 10 + (rest[i] - '0');
      }
      return len;
    }
    // Only an empty line ends the fields; one of blanks continues a field.
    if (line == "\r\n" || line == "\n") {
      t->flushField();
      if (t->status_code_ >= 200) t->headers_done_ = true;
      return len;
    }
    std::string_view l = trimOWS(line);
    if (line.front() == ' ' || line.front() == '\t') {
      // A folded line (obs-fold) continues the value before it: libcurl reads
      // it so, and taking it as a field of its own would invent one (a
      // Content-Length, a Location) out of another field's value.
      if (t->field_ && !l.empty()) {
        if (!t->field_->second.empty()) t->field_->second += ' ';
        t->field_->second += l;
      }
      return len;
    }
    t->flushField();
    size_t colon = l.find(':');
    if (colon == std::string_view::npos) return len;
    t->field_.emplace(std::string(l.substr(0, colon)), std::string(trimOWS(l.substr(colon + 1))));
    return len;
  }

  static size_t onWrite(char* p, size_t size, size_t n, void* ud) {
    auto* t = static_cast<Transfer*>(ud);
    size_t len = size * n;
    if (t->buf_off_ == t->buf_.size()) {
      t->buf_.clear();
      t->buf_off_ = 0;
    }
    if (t->buf_.size() - t->buf_off_ >= kBodyBuffer) {
      t->paused_ = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    t->buf_.append(p, len);
    return len;
  }

  static size_t onRead(char* p, size_t size, size_t n, void* ud) {
    auto* t = static_cast<Transfer*>(ud);
    size_t want = size * n;
    if (t->req_.content_length >= 0) {
      want = static_cast<size_t>(
          std::min<int64_t>(static_cast<int64_t>(want), t->req_.content_length - t->body_read_));
      if (want == 0) {
        t->body_done_ = true;
        return 0;
      }
    }
    auto r = t->req_.body->Read(p, want);
    if (!r) {
      t->body_error_ = r.error();
      return CURL_READFUNC_ABORT;
    }
    t->body_read_ += static_cast<int64_t>(*r);
    if (*r == 0 || (t->req_.content_length >= 0 && t->body_read_ >= t->req_.content_length)) {
      t->body_done_ = true;
    }
    return *r;
  }

  static int onSeek(void* ud, curl_off_t offset, int origin) {
    auto* t = static_cast<Transfer*>(ud);
    if (offset != 0 || origin != SEEK_SET || !t->req_.body->Rewind()) return CURL_SEEKFUNC_CANTSEEK;
    t->body_read_ = 0;
    t->body_done_ = false;
    return CURL_SEEKFUNC_OK;
  }

  // Runs before each attempt to send the request. libcurl sends a request
  // again on a fresh connection when a kept one ended without any answer,
  // and it cannot tell a server that closed an idle connection from one that
  // took the request, acted on it and then dropped the connection: a
  // delivery to the service would arrive twice. Only requests that may be
  // repeated get a second attempt, and those of which no byte went out (the
  // kept connection failed the first write): that is no repeat. For the
  // others the failure is the answer, and the caller decides whether to try
  // again later.
  static int onPrereq(void* ud, char*, char*, int, int) {
    auto* t = static_cast<Transfer*>(ud);
    if (t->attempts_++ == 0 || t->repeatable() || !t->anyByteSent()) return CURL_PREREQFUNC_OK;
    t->abort_error_ = core::Error("net/http: server closed the connection before sending an answer");
    return CURL_PREREQFUNC_ABORT;
  }

  // Puts the transport's roots into each TLS context libcurl makes, so one
  // parsed store serves every connection.
  static CURLcode sslCtx(CURL*, void* ssl_ctx, void* ud) {
    auto* roots = static_cast<RootStore*>(ud);
    SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), roots->store());
    return CURLE_OK;
  }
};

Slot::Slot() : multi(curl_multi_init()), easy(curl_easy_init()) {
  // Two kept connections per slot: the target, and a proxy when one is used.
  curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, 2L);
}

Slot::~Slot() {
  curl_easy_cleanup(easy);
  curl_multi_cleanup(multi);
}

bool Slot::HeardWhileIdle() const {
  std::vector<pollfd> fds;
  for (int fd : sockets) fds.push_back({fd, POLLIN, 0});
  if (fds.empty() || ::poll(fds.data(), fds.size(), /*timeout=*/0) <= 0) return false;
  return std::any_of(fds.begin(), fds.end(), [](const pollfd& p) { return p.revents != 0; });
}

std::unique_ptr<Slot> SlotPool::Get(const std::string& key, core::Duration idle_timeout) {
  std::vector<std::unique_ptr<Slot>> stale;
  std::unique_ptr<Slot> found;
  {
    std::lock_guard lk(mu);
    auto now = steady_clock::now();
    for (auto& s : idle) {
      if (now - s->idle_since >= idle_timeout) stale.push_back(std::move(s));
    }
    std::erase(idle, nullptr);
    auto it = std::find_if(idle.begin(), idle.end(), [&](const auto& s) { return s->key == key; });
    if (it == idle.end() && !idle.empty()) it = idle.begin();
    if (it != idle.end()) {
      found = std::move(*it);
      idle.erase(it);
    }
  }
  // Stale slots close their connections outside the lock.
  stale.clear();
  if (!found) found = std::make_unique<Slot>();
  return found;
}

void SlotPool::Put(std::unique_ptr<Slot> slot) {
  slot->idle_since = steady_clock::now();
  std::unique_ptr<Slot> drop;
  std::lock_guard lk(mu);
  if (idle.size() >= kMaxIdle) {
    drop = std::move(idle.front());
    idle.erase(idle.begin());
  }
  idle.push_back(std::move(slot));
}

Transfer::Transfer(Transport* transport, Request req)
    : transport_(transport), keep_(transport->weak_from_this().lock()), req_(std::move(req)) {}

Transfer::~Transfer() { Close(); }

core::Status Transfer::setUp(const std::optional<base::URL>& proxy) {
  curl_easy_reset(slot_->easy);
  bool ok = setUpBasics();
  auto routed = setUpRoute(proxy);
  if (!routed) return routed.error();
  ok &= *routed;
  ok &= setUpTrust(proxy);
  ok &= setUpCallbacks();
  ok &= setUpMethod();
  ok &= setUpHeaders();
  if (!ok) return core::Error("http: cannot set up the request handle");
  return core::Ok();
}

bool Transfer::setUpBasics() {
  url_text_ = req_.url.String();
  bool ok = true;
  ok &= set(CURLOPT_URL, url_text_.c_str());
  ok &= set(CURLOPT_PROTOCOLS_STR, "http,https");
  ok &= set(CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1));
  ok &= set(CURLOPT_FOLLOWLOCATION, 0L);
  ok &= set(CURLOPT_NOSIGNAL, 1L);
  ok &= set(CURLOPT_ERRORBUFFER, errbuf_);
  ok &= set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  return ok;
}

// Where the socket goes: the HTTP proxy, or the target through the
// transport's dialer (which may tunnel through SOCKS5 itself), or the target
// through a SOCKS5 proxy that the proxy function named.
core::Result<bool> Transfer::setUpRoute(const std::optional<base::URL>& proxy) {
  const TransportOptions& o = transport_->opts_;
  bool ok = true;
  std::string curl_host;  // the name libcurl would resolve
  std::string proxy_text;
  dialer_ = o.dial;
  if (proxy && (proxy->scheme == "http" || proxy->scheme == "https")) {
    std::string port = proxy->Port();
    if (port.empty()) port = defaultPort(proxy->scheme);
    dial_addr_ = base::JoinHostPort(proxy->Hostname(), port);
    curl_host = proxy->Hostname() + ":" + port;
    proxy_text = proxy->scheme + "://" + dial_addr_;
    if (proxy->user) {
      ok &= set(CURLOPT_PROXYUSERNAME, proxy->user->username.c_str());
      ok &= set(CURLOPT_PROXYPASSWORD, proxy->user->password.c_str());
      ok &= set(CURLOPT_PROXYAUTH, long(CURLAUTH_BASIC));
    }
  } else {
    if (proxy) {
      base::URL u = *proxy;
      auto d = proxy::FromURL(&u, o.dial);
      if (!d) return d.error();
      dialer_ = *d;
    }
    dial_addr_ = hostPort(req_.url);
    std::string port = req_.url.Port();
    if (port.empty()) port = defaultPort(req_.url.scheme);
    curl_host = req_.url.Hostname() + ":" + port;
  }
  // libcurl never reads proxy variables: its proxy is always set here.
  ok &= set(CURLOPT_PROXY, proxy_text.c_str());
  ok &= set(CURLOPT_NOPROXY, "");
  // Our dialer resolves names itself (a SOCKS5 proxy resolves them remotely),
  // so libcurl gets a stand-in address for its one connect attempt, which
  // the open-socket callback ignores.
  std::string host_only = curl_host.substr(0, curl_host.rfind(':'));
  if (!base::ParseIP(host_only) && !(host_only.starts_with('[') && host_only.ends_with(']'))) {
    resolve_list_ = curl_slist_append(resolve_list_, (curl_host + ":127.0.0.1").c_str());
    ok &= set(CURLOPT_RESOLVE, resolve_list_);
  }
  ok &= set(CURLOPT_OPENSOCKETFUNCTION, &Callbacks::openSocket);
  ok &= set(CURLOPT_OPENSOCKETDATA, static_cast<void*>(this));
  ok &= set(CURLOPT_SOCKOPTFUNCTION, &Callbacks::sockOpt);
  ok &= set(CURLOPT_CLOSESOCKETFUNCTION, &Callbacks::closeSocket);
  ok &= set(CURLOPT_CLOSESOCKETDATA, static_cast<void*>(slot_.get()));
  ok &= set(CURLOPT_CONNECTTIMEOUT_MS,
            long(std::chrono::duration_cast<std::chrono::milliseconds>(o.dial_timeout +
                                                                       o.tls_handshake_timeout)
                     .count()));
  ok &= set(CURLOPT_MAXAGE_CONN,
            long(std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::seconds>(
                                          o.idle_conn_timeout)
                                          .count())));
  return ok;
}

// Trust: never libcurl's own default locations.
bool Transfer::setUpTrust(const std::optional<base::URL>& proxy) {
  const TransportOptions& o = transport_->opts_;
  bool ok = true;
  ok &= set(CURLOPT_CAINFO, static_cast<char*>(nullptr));
  ok &= set(CURLOPT_CAPATH, static_cast<char*>(nullptr));
  ok &= set(CURLOPT_PROXY_CAINFO, static_cast<char*>(nullptr));
  ok &= set(CURLOPT_PROXY_CAPATH, static_cast<char*>(nullptr));
  long verify = o.tls.skip_verify ? 0L : 1L;
  ok &= set(CURLOPT_SSL_VERIFYPEER, verify);
  ok &= set(CURLOPT_SSL_VERIFYHOST, verify * 2);
  ok &= set(CURLOPT_PROXY_SSL_VERIFYPEER, verify);
  ok &= set(CURLOPT_PROXY_SSL_VERIFYHOST, verify * 2);
  // TLS 1.2 at least, to targets and to HTTPS proxies, skipped checks or not:
  // libcurl's default leaves the floor to the system's OpenSSL settings, and
  // some still allow TLS 1.0, whose weaknesses a man in the middle can use.
  ok &= set(CURLOPT_SSLVERSION, long(CURL_SSLVERSION_TLSv1_2));
  ok &= set(CURLOPT_PROXY_SSLVERSION, long(CURL_SSLVERSION_TLSv1_2));
  // The system store is loaded on first use: a process that speaks only
  // plain HTTP never reads it.
  if (req_.url.scheme == "https" || (proxy && proxy->scheme == "https")) {
    // Held by the transfer: the system's store can be replaced (one read
    // short of descriptors is read again) while this one is in use.
    roots_ = o.tls.roots ? o.tls.roots : RootStore::System();
    ok &= set(CURLOPT_SSL_CTX_FUNCTION, &Callbacks::sslCtx);
    ok &= set(CURLOPT_SSL_CTX_DATA, static_cast<void*>(roots_.get()));
  }
  return ok;
}

bool Transfer::setUpCallbacks() {
  bool ok = true;
  ok &= set(CURLOPT_HEADERFUNCTION, &Callbacks::onHeader);
  ok &= set(CURLOPT_HEADERDATA, static_cast<void*>(this));
  ok &= set(CURLOPT_WRITEFUNCTION, &Callbacks::onWrite);
  ok &= set(CURLOPT_WRITEDATA, static_cast<void*>(this));
  ok &= set(CURLOPT_PREREQFUNCTION, &Callbacks::onPrereq);
  ok &= set(CURLOPT_PREREQDATA, static_cast<void*>(this));
  return ok;
}

bool Transfer::setUpMethod() {
  const std::string& m = req_.method;
  bool ok = true;
  if (req_.body) {
    ok &= set(CURLOPT_POST, 1L);
    ok &= set(CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(req_.content_length));
    ok &= set(CURLOPT_READFUNCTION, &Callbacks::onRead);
    ok &= set(CURLOPT_READDATA, static_cast<void*>(this));
    ok &= set(CURLOPT_SEEKFUNCTION, &Callbacks::onSeek);
    ok &= set(CURLOPT_SEEKDATA, static_cast<void*>(this));
    if (m != "POST") ok &= set(CURLOPT_CUSTOMREQUEST, m.c_str());
  } else if (m == "HEAD") {
    ok &= set(CURLOPT_NOBODY, 1L);
  } else if (m == "POST" || m == "PUT" || m == "PATCH") {
    ok &= set(CURLOPT_POST, 1L);
    ok &= set(CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(0));
    ok &= set(CURLOPT_POSTFIELDS, "");
    if (m != "POST") ok &= set(CURLOPT_CUSTOMREQUEST, m.c_str());
  } else {
    ok &= set(CURLOPT_HTTPGET, 1L);
    if (m != "GET") ok &= set(CURLOPT_CUSTOMREQUEST, m.c_str());
  }
  return ok;
}

// The caller's header fields, in order; libcurl's own additions that the
// caller did not ask for are removed.
bool Transfer::setUpHeaders() {
  const std::string& m = req_.method;
  bool ok = true;
  for (const auto& [name, value] : req_.header.Fields()) {
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    header_list_ = curl_slist_append(header_list_, line.c_str());
  }
  header_list_ = curl_slist_append(header_list_, "Expect:");
  if (!req_.header.Has("Accept")) header_list_ = curl_slist_append(header_list_, "Accept:");
  if (!req_.header.Has("Content-Type")) {
    header_list_ = curl_slist_append(header_list_, "Content-Type:");
  }
  if (!req_.header.Has("Accept-Encoding") && m != "HEAD" && !req_.header.Has("Range")) {
    asked_gzip_ = true;
    header_list_ = curl_slist_append(header_list_, "Accept-Encoding: gzip");
  }
  ok &= set(CURLOPT_HTTPHEADER, header_list_);
  // The answer's bytes come as sent; Read undoes the gzip asked for here.
  ok &= set(CURLOPT_HTTP_CONTENT_DECODING, 0L);
  return ok;
}

core::Status Transfer::Start() {
  const TransportOptions& o = transport_->opts_;
  std::optional<base::URL> proxy;
  if (o.proxy) {
    auto p = o.proxy(req_);
    if (!p) return p.error();
    proxy = *p;
  }
  std::string key = req_.url.scheme + "://" + hostPort(req_.url);
  if (proxy) key += "|" + proxy->Redacted();
  slot_ = transport_->pool_->Get(key, o.idle_conn_timeout);
  // A request sent on a connection the server has already closed fails once
  // it is written, and only reads may be sent again then: such a slot goes,
  // its connections with it.
  if (slot_->HeardWhileIdle()) slot_ = std::make_unique<Slot>();
  slot_->key = key;
  if (auto st = setUp(proxy); !st) return st;
  if (curl_multi_add_handle(slot_->multi, slot_->easy) != CURLM_OK) {
    return core::Error("http: cannot start the transfer");
  }
  added_ = true;
  if (auto st = pump([this] { return headers_done_; }); !st) return st;
  if (!headers_done_) {
    if (done_ && result_ != CURLE_OK) return transferError();
    return core::Error("net/http: server closed the connection before sending an answer");
  }
  if (auto st = checkContentLength(header_); !st) {
    abortTransfer();
    return st;
  }
  // An answer without a body may name the coding a GET's would have had
  // (RFC 9112, 6.1): no byte of it reaches a reader.
  const bool bodyless = req_.method == "HEAD" || status_code_ == 204 || status_code_ == 304;
  if (auto st = bodyless ? core::Ok() : checkTransferEncoding(header_); !st) {
    abortTransfer();
    return st;
  }
  return core::Ok();
}

void Transfer::FillResponse(Response& r) {
  r.proto = proto_;
  r.status = status_;
  r.status_code = status_code_;
  r.request = &req_;
  r.header = header_;
  int64_t len = -1;
  std::string cl = r.header.Get("Content-Length");
  if (!cl.empty() && cl.size() < 19 && cl.find_first_not_of("0123456789") == std::string::npos) {
    len = std::stoll(cl);
  }
  if (chunked(r.header)) {
    // The body's length is known only at its end; a Content-Length beside
    // the chunked coding is ignored, as it is when the body is read, so no
    // reader trusts a length the body does not have (an answer claiming 0
    // would have its body skipped).
    r.header.Del("Content-Length");
    len = -1;
  }
  bool bodyless = status_code_ == 204 || status_code_ == 304;
  if (bodyless) len = 0;
  std::string coding = soleCoding(r.header);
  bool zipped = core::EqualFoldAscii(coding, "gzip") || core::EqualFoldAscii(coding, "x-gzip") ||
                core::EqualFoldAscii(coding, "deflate");
  if (asked_gzip_ && !bodyless && zipped) {
    // Read undoes the encoding we asked for: the fields describe bytes the
    // reader never sees. Another coding comes as it was sent, its field kept.
    // 32 + 15: a gzip or a zlib wrapper, whichever the stream starts with.
    auto* z = new z_stream{};
    if (inflateInit2(z, 32 + 15) != Z_OK) {
      delete z;
    } else {
      inflater_.reset(z);
      r.header.Del("Content-Encoding");
      r.header.Del("Content-Length");
      r.uncompressed = true;
      len = -1;
    }
  }
  r.content_length = len;
}

void Transfer::flushField() {
  if (!field_) return;
  header_.Add(field_->first, field_->second);
  field_.reset();
}

bool Transfer::repeatable() const {
  const std::string& m = req_.method;
  return m == "GET" || m == "HEAD" || m == "OPTIONS" || m == "TRACE";
}

bool Transfer::anyByteSent() const {
  // The bytes of the request's line and fields written so far, over every
  // attempt, and the body bytes handed to libcurl (sent or about to be).
  long head = 0;
  if (curl_easy_getinfo(slot_->easy, CURLINFO_REQUEST_SIZE, &head) != CURLE_OK) return true;
  return head != 0 || body_read_ != 0;
}

void Transfer::checkDone() {
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(slot_->multi, &left)) {
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == slot_->easy) {
      done_ = true;
      result_ = msg->data.result;
    }
  }
}

void Transfer::noteWritten() {
  if (written_at_) return;
  curl_off_t pre = 0;
  if (curl_easy_getinfo(slot_->easy, CURLINFO_PRETRANSFER_TIME_T, &pre) != CURLE_OK || pre <= 0) {
    return;
  }
  // A body of no bytes is never asked for, so it is done once the request
  // goes out; waiting for its read would leave the answer unlimited.
  if (req_.body && req_.content_length != 0 && !body_done_) return;
  written_at_ = steady_clock::now();
}

void Transfer::abortTransfer() {
  if (added_) {
    // Removing an unfinished transfer closes its connection.
    curl_multi_remove_handle(slot_->multi, slot_->easy);
    added_ = false;
  }
  done_ = true;
}

template <typename Pred>
core::Status Transfer::pump(Pred ready) {
  const TransportOptions& o = transport_->opts_;
  while (!ready() && !done_) {
    auto now = steady_clock::now();
    if (auto err = req_.ctx.Err()) {
      abort_error_ = *err;
      abortTransfer();
      return *err;
    }
    if (!headers_done_ && written_at_ && now >= *written_at_ + o.response_header_timeout) {
      abort_error_ = core::ErrTimeout().WrapAs("net/http: timeout awaiting response headers");
      abortTransfer();
      return *abort_error_;
    }
    if (req_.client_deadline && now >= *req_.client_deadline) {
      bool awaiting = !headers_done_;
      transport_->CancelRequest(req_, [this] { abortTransfer(); });
      abort_error_ = core::ErrDeadlineExceeded().WrapAs(
          awaiting ? "context deadline exceeded (client timeout exceeded while awaiting headers)"
                   : "context deadline exceeded (client timeout exceeded while reading body)");
      return *abort_error_;
    }
    int running = 0;
    curl_multi_perform(slot_->multi, &running);
    checkDone();
    if (ready() || done_) break;
    noteWritten();

    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(kContextSlice);
    auto until = [&](core::SteadyTime t) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(t - steady_clock::now());
      wait = std::clamp(left, std::chrono::milliseconds(0), wait);
    };
    if (!headers_done_ && written_at_) until(*written_at_ + o.response_header_timeout);
    if (req_.client_deadline) until(*req_.client_deadline);
    curl_multi_poll(slot_->multi, nullptr, 0, static_cast<int>(wait.count()), nullptr);
  }
  return core::Ok();
}

core::Error Transfer::transferError() const {
  if (abort_error_) return *abort_error_;
  if (body_error_) return *body_error_;
  if (dial_error_ && (result_ == CURLE_COULDNT_CONNECT || result_ == CURLE_COULDNT_RESOLVE_HOST ||
                      result_ == CURLE_COULDNT_RESOLVE_PROXY)) {
    return *dial_error_;
  }
  std::string text = errbuf_[0] != '\0' ? std::string(errbuf_) : curl_easy_strerror(result_);
  if (result_ == CURLE_OPERATION_TIMEDOUT) return core::ErrTimeout().WrapAs(text);
  return core::Error(text);
}

core::Result<size_t> Transfer::inflateInto(char* p, size_t n) {
  z_stream* z = inflater_.get();
  if (inflate_end_) {
    // More bytes after a complete gzip member: another member (RFC 1952
    // allows several), or bytes that are not gzip, which fail below.
    if (inflateReset(z) != Z_OK) return core::Error("gzip: cannot restart the decompressor");
    inflate_end_ = false;
  }
  size_t in = buf_.size() - buf_off_;
  inflate_fed_ = true;
  z->next_in = reinterpret_cast<Bytef*>(buf_.data() + buf_off_);
  z->avail_in = static_cast<uInt>(std::min<size_t>(in, UINT32_MAX));
  z->next_out = reinterpret_cast<Bytef*>(p);
  z->avail_out = static_cast<uInt>(std::min<size_t>(n, UINT32_MAX));
  int rc = inflate(z, Z_NO_FLUSH);
  buf_off_ += std::min<size_t>(in, UINT32_MAX) - z->avail_in;
  size_t out = std::min<size_t>(n, UINT32_MAX) - z->avail_out;
  if (rc == Z_STREAM_END) {
    inflate_end_ = true;
  } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
    return core::Error(core::Sprintf("gzip: invalid answer body: %s",
                                     z->msg != nullptr ? z->msg : "corrupt input"));
  }
  return out;
}

core::Result<size_t> Transfer::Read(char* p, size_t n) {
  if (!slot_) return core::ErrClosed().WrapAs("http: read on closed response body");
  if (n == 0) return size_t{0};
  for (;;) {
    if (buf_off_ < buf_.size()) {
      if (inflater_) {
        // Each call takes input or gives output, so this ends; the reader's
        // n bounds what one compressed byte can turn into.
        auto k = inflateInto(p, n);
        if (!k || *k > 0) return k;
        continue;
      }
      size_t k = std::min(n, buf_.size() - buf_off_);
      std::memcpy(p, buf_.data() + buf_off_, k);
      buf_off_ += k;
      return k;
    }
    if (done_) {
      if (abort_error_) return *abort_error_;
      if (result_ != CURLE_OK) return transferError();
      // A compressed body that stops before its end block and checksum was
      // cut short, however its length was framed. One of no bytes at all is
      // an empty body: servers mark those too (a 200 or an error with
      // Content-Length: 0), and an empty answer is no failure.
      if (inflater_ && inflate_fed_ && !inflate_end_) return ErrUnexpectedEOF();
      return core::ErrEOF();
    }
    if (paused_) {
      paused_ = false;
      // May hand over the held-back data at once, through onWrite.
      curl_easy_pause(slot_->easy, CURLPAUSE_CONT);
      if (buf_off_ < buf_.size()) continue;
    }
    if (auto st = pump([this] { return buf_off_ < buf_.size(); }); !st) return st.error();
  }
}

void Transfer::Close() {
  if (!slot_) return;
  if (added_) {
    curl_multi_remove_handle(slot_->multi, slot_->easy);
    added_ = false;
  }
  // The easy handle points at our lists and buffers: detach before freeing.
  curl_easy_reset(slot_->easy);
  curl_slist_free_all(header_list_);
  curl_slist_free_all(resolve_list_);
  header_list_ = resolve_list_ = nullptr;
  transport_->pool_->Put(std::move(slot_));
}

}  // namespace xnet::internal

namespace xnet {

const core::Error& ErrUnexpectedEOF() {
  static const core::Error e = core::Error::Sentinel("unexpected EOF");
  return e;
}

Response::Response(std::unique_ptr<internal::Transfer> t) : t_(std::move(t)) {}
Response::~Response() { Close(); }

core::Result<size_t> Response::Read(char* p, size_t n) {
  if (!t_) return core::ErrClosed().WrapAs("http: read on closed response body");
  return t_->Read(p, n);
}

core::Result<std::string> Response::ReadAll(size_t max) {
  std::string out;
  char buf[16384];
  for (;;) {
    auto r = Read(buf, sizeof buf);
    if (!r) {
      if (r.error().Is(core::ErrEOF())) return out;
      return r.error();
    }
    if (out.size() + *r > max) return core::Error(core::Sprintf("http: body over %d bytes", max));
    out.append(buf, *r);
  }
}

void Response::Close() {
  if (t_) t_->Close();
}

}  // namespace xnet
