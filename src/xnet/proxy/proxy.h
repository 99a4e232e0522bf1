// proxy.h: dialers that reach a target through a proxy (SOCKS5 with optional
// user/password authentication; a per-host dialer that sends some targets
// around the proxy) and the two ways to build one: from a proxy URL and from
// the environment (SOCKS_SERVER, ALL_PROXY, all_proxy, NO_PROXY, no_proxy).
//
//   auto u = xnet::base::ParseURL("socks5://user:pass@proxy:1080");
//   auto d = xnet::proxy::FromURL(&*u, xnet::proxy::Direct());
//   auto conn = (*d)->Dial("tcp", "db.example:5432");
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "xnet/base/conn.h"
#include "xnet/base/ip.h"
#include "xnet/base/url.h"

namespace xnet::proxy {

using Dialer = base::Dialer;
using DialerPtr = std::shared_ptr<Dialer>;
using base::ConnPtr;

// The package's direct dialer: every dialer built here reaches its proxy (and
// every bypassed target) through the value it had when the dialer was built.
// Initially the plain TCP dialer without time limits; the network set-up
// replaces it once, at start, before any task dials.
DialerPtr Direct();
void SetDirect(DialerPtr d);

struct Auth {
  std::string User;
  std::string Password;
};

// A SOCKS5 client (RFC 1928, with the user/password method of RFC 1929).
// Its errors name the proxy address, never the user information.
class Socks5Dialer final : public Dialer {
 public:
  Socks5Dialer(std::string network, std::string addr, std::optional<Auth> auth, DialerPtr forward);
  // Opens the proxy connection through `forward`, asks the proxy to connect
  // to `address` and returns that connection, now carrying the target's
  // stream. network is "tcp", "tcp4" or "tcp6". The context reaches the
  // proxy connection's dial.
  using Dialer::Dial;
  core::Result<ConnPtr> DialContext(const core::Context& ctx, std::string_view network,
                                    std::string_view address) override;

  const std::string& addr() const { return addr_; }
  // Whether the greeting offers user/password authentication (method 2).
  bool OffersPassword() const;

 private:
  std::string user_;
  std::string password_;
  std::string network_;  // always "tcp"
  std::string addr_;     // the proxy's host:port
  DialerPtr forward_;
};

DialerPtr SOCKS5(std::string network, std::string addr, std::optional<Auth> auth, DialerPtr forward);

// Sends targets named in its bypass lists to `bypass` and the rest to `def`.
// The lists are filled before the dialer is shared; Dial only reads them.
class PerHost final : public Dialer {
 public:
  PerHost(DialerPtr def, DialerPtr bypass) : def_(std::move(def)), bypass_(std::move(bypass)) {}

  // A comma-separated list: "10.0.0.0/8" networks, IP addresses, "*.zone"
  // domain suffixes and exact host names; blanks around entries are trimmed,
  // empty entries skipped, entries with "/" that are no network dropped.
  void AddFromString(std::string_view s);
  void AddIP(const base::IP& ip) { bypass_ips_.push_back(ip); }
  void AddNetwork(const base::IPNet& net) { bypass_networks_.push_back(net); }
  // "lan" and ".lan" both become ".lan": the zone itself and every name in it.
  void AddZone(std::string_view zone);
  void AddHost(std::string_view host);

  using Dialer::Dial;
  core::Result<ConnPtr> DialContext(const core::Context& ctx, std::string_view network,
                                    std::string_view address) override;
  // The dialer for a target host (no port).
  const DialerPtr& dialerForRequest(std::string_view host) const;

  const DialerPtr& def() const { return def_; }
  const DialerPtr& bypass() const { return bypass_; }

 private:
  DialerPtr def_;
  DialerPtr bypass_;
  std::vector<base::IPNet> bypass_networks_;
  std::vector<base::IP> bypass_ips_;
  std::vector<std::string> bypass_zones_;
  std::vector<std::string> bypass_hosts_;
};

std::shared_ptr<PerHost> NewPerHost(DialerPtr def, DialerPtr bypass);

// A dialer for a "socks" or "socks5" proxy URL (user information optional;
// the port defaults to 1080, and the URL's host then gains ":1080"). Errors:
// "proxy: invalid URL", "proxy: invalid Host HOST", "proxy: invalid port in
// HOST", "proxy: unknown scheme: SCHEME". A null URL is "proxy: invalid URL".
core::Result<DialerPtr> FromURL(base::URL* u, DialerPtr forward);

// The first of SOCKS_SERVER, ALL_PROXY and all_proxy that names a usable
// SOCKS proxy (a value without "://" is read as socks://VALUE), wrapped in a
// PerHost when NO_PROXY (or no_proxy) lists bypasses; otherwise Direct()
// itself, so callers can tell "no SOCKS proxy" by comparing with Direct().
DialerPtr FromEnvironment();

}  // namespace xnet::proxy
