// envproxy.h: the conventional proxy choice from HTTP_PROXY, HTTPS_PROXY and
// NO_PROXY (or their lower-case forms), decided by our own code so the HTTP
// library never reads proxy variables itself.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "xnet/base/ip.h"
#include "xnet/base/url.h"

namespace xnet {

struct EnvProxyConfig {
  std::string http_proxy;   // for http:// requests
  std::string https_proxy;  // for https:// requests
  std::string no_proxy;     // comma-separated bypass list
  bool cgi = false;         // REQUEST_METHOD set: HTTP_PROXY may come from a client header

  // HTTP_PROXY / http_proxy, HTTPS_PROXY / https_proxy, NO_PROXY / no_proxy
  // (the upper-case name first), REQUEST_METHOD.
  static EnvProxyConfig FromEnvironment();
};

// Decides the proxy of each request from an EnvProxyConfig:
// - the proxy for the request's scheme, none when unset; a value that is no
//   http, https or socks5 URL is read as http://VALUE;
// - in a CGI environment HTTP_PROXY is refused (an error), since a client's
//   "Proxy:" header arrives there under that name;
// - "localhost" and loopback addresses always go direct;
// - NO_PROXY entries bypass: "*" everything; "10.0.0.0/8" addresses in the
//   network; "10.1.2.3", "[fd00::7]" or "[::1]:8080" that address (on that
//   port); "lan" (optionally with ":port") that name and every name under
//   it; "*.lan" and ".lan" only the names under it. Names compare without
//   letter case.
class EnvProxy {
 public:
  explicit EnvProxy(const EnvProxyConfig& cfg);

  // The proxy URL for the request URL, or none for a direct connection.
  core::Result<std::optional<base::URL>> ProxyFor(const base::URL& req) const;
  // Whether a target "host:port" (port may be empty) is to be proxied at all.
  bool UseProxy(std::string_view host, std::string_view port) const;

 private:
  struct DomainMatch {
    std::string suffix;  // begins with "."
    std::string port;    // empty: any port
    bool match_host;     // also the name itself (entry written without a leading ".")
  };
  struct IPMatch {
    base::IP ip;
    std::string port;
  };

  std::optional<base::URL> http_;
  std::optional<base::URL> https_;
  std::optional<core::Error> http_error_;
  std::optional<core::Error> https_error_;
  bool cgi_ = false;
  bool all_ = false;  // "*"
  std::vector<base::IPNet> nets_;
  std::vector<IPMatch> ips_;
  std::vector<DomainMatch> domains_;
};

}  // namespace xnet
