// netsetup.cc: the process-wide network set-up.
#include "xnet/netsetup.h"

#include <memory>

#include "xnet/dial.h"
#include "xnet/envproxy.h"
#include "xnet/proxy/proxy.h"
#include "xnet/transport.h"

namespace xnet {

// Builds the transport options step by step and installs the result as the default transport and
// client. The proxy choice ends up in one of two places: opts.proxy, a function asked with each
// request, or opts.dial, a SOCKS dialer that replaces the plain one. The shared timeout dialer is
// set up first because the proxy dialers build on it.
core::Status NetSetup(std::string_view proxy_choice, bool use_embedded_roots, bool skip_verify) {
  TransportOptions opts;
  opts.dial_timeout = kDialTimeout;
  opts.tls_handshake_timeout = kTLSHandshakeTimeout;
  opts.response_header_timeout = kResponseHeaderTimeout;
  opts.idle_conn_timeout = kIdleConnTimeout;
  opts.tls.skip_verify = skip_verify;

  auto dialer = std::make_shared<TimeoutCapableDialer>(kDialTimeout, &TransportRWTimeout());
  opts.dial = dialer;
  // Proxy dialers built from here on reach their proxies (and bypassed
  // targets) with the same dial timeout.
  proxy::SetDirect(dialer);

  if (proxy_choice.empty()) {
    // No proxy.
  } else if (proxy_choice == "auto") {
    auto d = proxy::FromEnvironment();
    // Getting the direct dialer back means no SOCKS proxy was chosen, so the HTTP variables are
    // consulted. They are read once, here; the lambda shares ownership of the result.
    if (d == proxy::Direct()) {
      auto env = std::make_shared<EnvProxy>(EnvProxyConfig::FromEnvironment());
      opts.proxy = [env](const Request& r) { return env->ProxyFor(r.url); };
    } else {
      opts.dial = d;
    }
  } else {
    auto u = base::ParseURL(proxy_choice);
    if (!u) return u.error();
    if (u->scheme == "http" || u->scheme == "https") {
      // The lambda outlives u, so it captures its own copy.
      base::URL proxy_url = *u;
      opts.proxy = [proxy_url](const Request& r) -> core::Result<std::optional<base::URL>> {
        if (r.url.host.starts_with("169.254.")) return std::optional<base::URL>();
        return std::optional<base::URL>(proxy_url);
      };
    } else if (u->scheme == "socks" || u->scheme == "socks5") {
      auto d = proxy::FromURL(&*u, dialer);
      if (!d) return d.error();
      opts.dial = *d;
    } else {
      return core::Error("unknown scheme " + u->scheme);
    }
  }

  if (use_embedded_roots) opts.tls.roots = RootStore::Embedded();
  // The steps that can fail lie above, so an error return leaves the default transport and client
  // as they were.
  SetDefaultTransport(std::make_shared<Transport>(std::move(opts)));
  Client client;
  client.timeout = kClientTimeout;
  SetDefaultClient(std::move(client));
  return core::Ok();
}

}  // namespace xnet
