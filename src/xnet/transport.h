// transport.h: the HTTP transport (HTTP/1.1 over libcurl, with our own proxy
// choice, dialers and trust), the HTTP client with an overall time limit, and
// the process-wide pair that NetSetup installs.
//
// How a client uses it (the service API and security-gateway clients):
//
//   xnet::Client http = xnet::DefaultClient();   // after NetSetup: 60 s limit
//   http.check_redirect = [](const xnet::Response&) {
//     return std::optional(core::Error("api-client does not follow HTTP redirects"));
//   };
//   auto req = xnet::NewRequest(ctx, "POST", url);
//   req->SetBody(gzipped);                        // or req->body + content_length -1
//   req->header.Set("Content-Encoding", "gzip");
//   auto resp = http.Do(std::move(*req));         // error: `Post "URL": cause`
//   if (!resp) ...;
//   (*resp)->status_code; (*resp)->Read(buf, n) ... ; (*resp)->Close();
//
// A Client whose transport is null looks the process-wide transport up at
// every request, so a client made before NetSetup uses what NetSetup installs
// from its first request on. Clients are copied freely and used from any task.
//
// Behaviour of every transport:
// - the proxy of each request comes from the transport's proxy function only;
//   libcurl never reads proxy variables (its proxy and no-proxy settings are
//   set explicitly on every request);
// - every connection, to a proxy or to a target, is opened by the transport's
//   dialer (our TCP dialer with its timeouts, or a SOCKS5 / per-host dialer);
//   libcurl's own resolving, connecting and SOCKS are never used;
// - HTTP/1.1 only; redirects are never followed by the transport;
// - connections are kept for reuse while idle for less than the idle timeout;
//   a request whose kept connection ends without any answer is sent again on
//   a fresh one only when its method only reads (GET, HEAD, OPTIONS, TRACE)
//   or when not a byte of it was written: the server may have acted on any
//   other before it dropped the connection;
//   a kept connection that heard from its server while idle (an end of
//   stream, a TLS close_notify) is not used again;
// - a transfer's phases have their limits: connecting (dial, then proxy
//   tunnel and TLS handshake: dial + TLS handshake timeout), waiting for the
//   answer headers once the request is written (response header timeout);
// - the request's context cancels it at any point, body reading included;
// - a response of another encoding is passed on undecoded unless the transport
//   asked for gzip itself (no Accept-Encoding set by the caller); the gzip
//   (or deflate) body it asked for is undone as it is read, never more than
//   the reader asks for at once, and one that stops before its end block and
//   checksum fails the read with ErrUnexpectedEOF() (one of no bytes reads as
//   an empty body); a transfer coding other than chunked fails an answer
//   that has a body (a HEAD, 204 or 304 answer may name one).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/duration.h"
#include "core/result.h"
#include "xnet/base/conn.h"
#include "xnet/base/url.h"
#include "xnet/http.h"
#include "xnet/trust.h"

namespace xnet {

namespace internal {
class Transfer;
struct SlotPool;
}  // namespace internal

// The proxy for one request: a URL ("http", "https" or "socks5" scheme) or
// none for a direct connection. An error fails the request.
using ProxyFunc = std::function<core::Result<std::optional<base::URL>>(const Request&)>;

struct TlsConfig {
  // Accept any server certificate and any host name.
  bool skip_verify = false;
  // The trusted roots; null: the system's (RootStore::System()).
  std::shared_ptr<RootStore> roots;
};

struct TransportOptions {
  ProxyFunc proxy;                     // null: no proxy
  std::shared_ptr<base::Dialer> dial;  // null: a TCP dialer with dial_timeout
  // Informs the connect limit: dial_timeout + tls_handshake_timeout.
  core::Duration dial_timeout = std::chrono::seconds(30);
  core::Duration tls_handshake_timeout = std::chrono::seconds(15);
  core::Duration response_header_timeout = std::chrono::seconds(30);
  core::Duration idle_conn_timeout = std::chrono::seconds(180);
  TlsConfig tls;
};

// Owned through a shared_ptr, a transport stays alive while answers it gave
// are still open.
class Transport : public std::enable_shared_from_this<Transport> {
 public:
  explicit Transport(TransportOptions opts);
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Sends the request and returns once the answer's status line and headers
  // are in. Any status is an answer; errors are transport failures. Error
  // texts are those of the dialer (dial, proxy, SOCKS5), of TLS verification,
  // "timeout awaiting response headers", the context's error, or libcurl's
  // description for anything else. Timeouts Is core::ErrTimeout().
  core::Result<std::unique_ptr<Response>> RoundTrip(Request req);

  // Run when a client's overall time limit ends a request: logs at WARN
  // "Cancelling request with uri %q", aborts it (a 60 s timer meanwhile
  // reports a stuck cancel when stack dumps are on) and logs at WARN
  // "Request with uri %q successfully cancelled after %v".
  void CancelRequest(const Request& req, const std::function<void()>& abort);

  const TransportOptions& options() const { return opts_; }

 private:
  friend class internal::Transfer;
  TransportOptions opts_;
  std::unique_ptr<internal::SlotPool> pool_;
};

// An HTTP client: a transport and an overall time limit for each request,
// from sending to the end of the body.
struct Client {
  std::shared_ptr<Transport> transport;  // null: DefaultTransport() per request
  core::Duration timeout{0};             // 0: none
  // Looked at for a 301, 302, 303, 307 or 308 answer with a Location: an
  // error fails the request with it (the answer is closed). Without a policy,
  // or when it returns none, the answer is handed back as it is: no client
  // follows redirects.
  std::function<std::optional<core::Error>(const Response&)> check_redirect;

  // Errors read `Method "URL": cause` (Get, Post, ...; the URL without a
  // password), so callers see what failed and why.
  core::Result<std::unique_ptr<Response>> Do(Request req) const;
};

// The process-wide transport: before NetSetup a direct one with the default
// limits and the system's roots.
std::shared_ptr<Transport> DefaultTransport();
void SetDefaultTransport(std::shared_ptr<Transport> t);

// The process-wide default client (a copy): before NetSetup, no time limit.
Client DefaultClient();
void SetDefaultClient(Client c);

// Stack dumps of stuck cancels: off by default.
void SetStackDumps(bool on);
bool StackDumps();

}  // namespace xnet
