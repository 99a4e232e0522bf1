// netsetup.h: NetSetup, which gives the process its network behaviour once,
// at start: the process-wide HTTP transport and default client, the proxy,
// the certificate trust, and the dialer that proxy dialers reach proxies with.
#pragma once

#include <chrono>
#include <string_view>

#include "core/result.h"

namespace xnet {

// Settings of the process-wide transport and client.
inline constexpr auto kDialTimeout = std::chrono::seconds(30);
inline constexpr auto kTLSHandshakeTimeout = std::chrono::seconds(15);
inline constexpr auto kResponseHeaderTimeout = std::chrono::seconds(30);
inline constexpr auto kIdleConnTimeout = std::chrono::seconds(180);
inline constexpr auto kClientTimeout = std::chrono::seconds(60);

// Installs the process-wide transport and default client (see transport.h)
// for a proxy choice:
//   ""           no proxy;
//   "auto"       a SOCKS5 proxy from SOCKS_SERVER, ALL_PROXY or all_proxy
//                (with NO_PROXY bypasses); failing that, the conventional
//                HTTP_PROXY / HTTPS_PROXY / NO_PROXY choice;
//   an http(s) URL   that proxy for every request except to hosts beginning
//                "169.254." (link-local, such as cloud metadata services);
//   a socks(5) URL   every connection through that SOCKS5 proxy.
// With use_embedded_roots the embedded bundle is the only trust; with
// skip_verify no certificate or host name is checked. Call once, before any
// HTTP request and before other tasks dial. Errors (nothing installed): the
// URL parser's (no password in it), "unknown scheme " and the scheme, and
// those of proxy::FromURL; the caller ends the process ("bad proxy:").
core::Status NetSetup(std::string_view proxy_choice, bool use_embedded_roots, bool skip_verify);

}  // namespace xnet
