// envproxy.cc: proxy choice from the conventional environment variables.
#include "xnet/envproxy.h"

#include <cstdlib>

#include "core/ascii.h"
#include "core/format.h"
#include "core/split.h"
#include "xnet/base/hostport.h"

namespace xnet {
namespace {

// Turns the proxy variables into a decision for each request. FromEnvironment takes a snapshot of
// them, where an empty upper-case variable counts as unset and gives way to the lower-case one.
// The EnvProxy constructor parses that snapshot once into proxy URLs and bypass lists, keeping
// parse errors instead of reporting them. ProxyFor then picks the proxy by request scheme, hands
// out a kept error if there is one, and asks UseProxy whether the target is bypassed. Both are
// const and work on the parsed state alone.
std::string getenvFirst(const char* upper, const char* lower) {
  const char* v = std::getenv(upper);
  if (v == nullptr || *v == '\0') v = std::getenv(lower);
  return v != nullptr ? std::string(v) : std::string();
}

std::string lowerCase(std::string_view s) { return core::AsciiLowerCopy(s); }

std::string_view trimSpace(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// A proxy value: a URL of a proxy scheme, or host[:port] read as http://.
core::Result<std::optional<base::URL>> parseProxy(const std::string& value) {
  if (value.empty()) return std::optional<base::URL>();
  auto u = base::ParseURL(value);
  if (!u || (u->scheme != "http" && u->scheme != "https" && u->scheme != "socks5")) {
    if (auto v = base::ParseURL("http://" + value); v) return std::optional<base::URL>(*v);
  }
  if (!u) {
    return core::Error("invalid proxy address " + core::Quote(base::RedactURLText(value)) + ": " +
                       u.error().text());
  }
  return std::optional<base::URL>(*u);
}

}  // namespace

EnvProxyConfig EnvProxyConfig::FromEnvironment() {
  EnvProxyConfig c;
  c.http_proxy = getenvFirst("HTTP_PROXY", "http_proxy");
  c.https_proxy = getenvFirst("HTTPS_PROXY", "https_proxy");
  c.no_proxy = getenvFirst("NO_PROXY", "no_proxy");
  c.cgi = std::getenv("REQUEST_METHOD") != nullptr;
  return c;
}

// A bad value is stored per scheme, so a malformed HTTPS_PROXY fails https requests while http
// ones still work.
EnvProxy::EnvProxy(const EnvProxyConfig& cfg) : cgi_(cfg.cgi) {
  if (auto p = parseProxy(cfg.http_proxy)) {
    http_ = *p;
  } else {
    http_error_ = p.error();
  }
  if (auto p = parseProxy(cfg.https_proxy)) {
    https_ = *p;
  } else {
    https_error_ = p.error();
  }
  for (std::string_view field : core::Split(cfg.no_proxy, ",")) {
    std::string entry = lowerCase(trimSpace(field));
    if (entry.empty()) continue;
    if (entry == "*") {
      all_ = true;
      break;
    }
    // The order matters: networks first, then a port is split off, then addresses, and what
    // remains is taken as a name.
    if (auto net = base::ParseCIDR(entry)) {
      nets_.push_back(*net);
      continue;
    }
    std::string host = entry, port;
    if (auto hp = base::SplitHostPort(entry); hp) {
      host = hp->first;
      port = hp->second;
    } else if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
      // "[fd00::7]" has no port to split, so its brackets are taken off here to let ParseIP see
      // "fd00::7".
      host = host.substr(1, host.size() - 2);
    }
    if (auto ip = base::ParseIP(host)) {
      ips_.push_back({*ip, port});
      continue;
    }
    // "*.lan" becomes ".lan" and matches only names below it. "lan" is also stored as ".lan", but
    // with match_host set. The leading dot keeps "wlan" from matching either.
    if (host.starts_with("*.")) host.erase(0, 1);
    // "*." would leave a lone ".", a suffix of every host written with a trailing dot.
    if (host.empty() || host == ".") continue;
    bool match_host = host[0] != '.';
    if (match_host) host.insert(0, ".");
    domains_.push_back({host, port, match_host});
  }
}

bool EnvProxy::UseProxy(std::string_view host_in, std::string_view port) const {
  std::string host = lowerCase(host_in);
  if (host == "localhost") return false;
  auto ip = base::ParseIP(host);
  if (ip && ip->IsLoopback()) return false;
  if (all_) return false;
  // Only a literal address is tested against networks and addresses; a host name is not resolved
  // for it.
  if (ip) {
    for (const auto& n : nets_) {
      if (n.Contains(*ip)) return false;
    }
    for (const auto& m : ips_) {
      if (m.ip.Equal(*ip) && (m.port.empty() || m.port == port)) return false;
    }
  }
  for (const auto& d : domains_) {
    if (host.ends_with(d.suffix) || (d.match_host && host == std::string_view(d.suffix).substr(1))) {
      // A port mismatch does not end the search, as a later entry may still match.
      if (d.port.empty() || d.port == port) return false;
    }
  }
  return true;
}

core::Result<std::optional<base::URL>> EnvProxy::ProxyFor(const base::URL& req) const {
  const std::optional<base::URL>* proxy = nullptr;
  if (req.scheme == "https") {
    if (https_error_) return *https_error_;
    proxy = &https_;
  } else if (req.scheme == "http") {
    if (http_error_) return *http_error_;
    proxy = &http_;
    // This comes before the bypass check, so in a CGI environment even a bypassed http target gets
    // the error.
    if (http_ && cgi_) {
      return core::Error("refusing to use HTTP_PROXY value in CGI environment");
    }
  }
  if (proxy == nullptr || !*proxy) return std::optional<base::URL>();
  std::string port = req.Port();
  if (port.empty()) port = req.scheme == "https" ? "443" : "80";
  if (!UseProxy(req.Hostname(), port)) return std::optional<base::URL>();
  return *proxy;
}

}  // namespace xnet
