// addr.cc: address, address-and-port and binding parsers.
#include "xnet/addr.h"

#include <netdb.h>
#include <sys/socket.h>

#include "core/split.h"
#include "xnet/base/hostport.h"
#include "xnet/base/tcp.h"

namespace xnet {
namespace {

// Turns address texts into canonical IP, IP-and-port and bind texts. GetIP does the parsing for
// GetIPStr and getIPandPort; the latter returns an IPPort whose empty ip means the text was
// refused. GetIPandPortStr and GetBindStr format that pair, and GetOrResolveBindStr asks the
// system resolver when GetBindStr yields nothing.
struct IPPort {
  std::optional<base::IP> ip;
  uint16_t port = 0;
};

// Tries the bracketed form, then address:port, then 0:port, then a bare IPv6 address with the port
// after its last colon. With zero_addr the minimum length drops to 3 so that "0:1" gets through.
IPPort getIPandPort(std::string_view s, bool zero_addr) {
  if (!(s.size() >= 4 || (s.size() == 3 && zero_addr))) return {};
  if (s[0] == '[') {
    auto parts = core::Split(s.substr(1), "]:");
    if (parts.size() != 2 || parts[0].size() < 2 || parts[1].empty()) return {};
    auto port = base::ParsePort(parts[1]);
    if (!port) return {};
    auto ip = GetIP(parts[0]);
    if (!ip) return {};
    return {ip, *port};
  }
  auto parts = core::Split(s, ":");
  if (parts.size() == 2 && parts[0].size() >= 7 && !parts[1].empty()) {
    auto port = base::ParsePort(parts[1]);
    auto ip = GetIP(parts[0]);
    if (!port || !ip) return {};
    return {ip, *port};
  }
  if (parts.size() == 2 && zero_addr && parts[0] == "0" && !parts[1].empty()) {
    auto port = base::ParsePort(parts[1]);
    if (!port) return {};
    return {base::ParseIP("::"), *port};
  }
  // Several colons without brackets: "fe80::1:443" gives fe80::1 and port 443, while "fe80::1:ab"
  // is refused because a port must be decimal.
  if (parts.size() > 2) {
    auto port = base::ParsePort(parts.back());
    if (!port) return {};
    auto ip = GetIP(s.substr(0, s.rfind(':')));
    if (!ip) return {};
    return {ip, *port};
  }
  return {};
}

std::string bindText(const std::string& ip_text, uint16_t port) {
  if (ip_text.find(':') == std::string::npos) return ip_text + ":" + std::to_string(port);
  return "[" + ip_text + "]:" + std::to_string(port);
}

}  // namespace

std::optional<base::IP> GetIP(std::string_view s) {
  if (s.size() < 2) return std::nullopt;
  if (s[0] == '[') {
    if (s.back() != ']') return std::nullopt;
    s = s.substr(1, s.size() - 2);
  }
  auto ip = base::ParseIP(s);
  if (!ip) return std::nullopt;
  // Reducing mapped addresses to 4 bytes lets GetBindStr choose the unbracketed form by size
  // alone.
  if (auto v4 = ip->To4()) return v4;
  return ip;
}

std::string GetIPStr(std::string_view s) {
  auto ip = GetIP(s);
  return ip ? ip->String() : std::string();
}

std::pair<std::string, uint16_t> GetIPandPortStr(std::string_view s) {
  auto r = getIPandPort(s, /*zero_addr=*/false);
  if (!r.ip) return {"", 0};
  return {r.ip->String(), r.port};
}

std::string GetBindStr(std::string_view s) {
  auto r = getIPandPort(s, /*zero_addr=*/true);
  if (!r.ip) return "";
  std::string text = r.ip->String();
  if (r.ip->size() == 4) return text + ":" + std::to_string(r.port);
  return "[" + text + "]:" + std::to_string(r.port);
}

std::pair<std::string, uint16_t> SplitHostAndPort(std::string_view s) {
  if (s.find_first_of(" ,@!") != std::string_view::npos) return {"", 0};
  size_t colon = s.rfind(':');
  if (colon == std::string_view::npos || colon == 0 || colon == s.size() - 1) return {"", 0};
  std::string_view host = s.substr(0, colon);
  if (host.starts_with('[')) host.remove_prefix(1);
  if (host.ends_with(']')) host.remove_suffix(1);
  if (host.empty() || host.find_first_of("[]") != std::string_view::npos) return {"", 0};
  auto port = base::ParsePort(s.substr(colon + 1));
  if (!port) return {"", 0};
  return {std::string(host), *port};
}

std::optional<std::vector<std::string>> GetOrResolveBindStr(std::string_view s) {
  if (std::string b = GetBindStr(s); !b.empty()) return std::vector<std::string>{b};
  auto [host, port] = SplitHostAndPort(s);
  if (host.empty()) return std::nullopt;
  addrinfo hints{};
  // Without a socket type getaddrinfo may list an address once per type, which would repeat bind
  // texts in the result.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  // No service name is passed, so the port from SplitHostAndPort is joined to each address below.
  if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0) return std::nullopt;
  std::vector<std::string> out;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    std::string sa = base::SockaddrText(ai->ai_addr, ai->ai_addrlen);
    // An entry without a usable text is skipped, not treated as a failure; the loop has no early
    // return, so the resolver's list is still freed.
    if (sa.empty()) continue;
    auto hp = base::SplitHostPort(sa);
    if (!hp) continue;
    std::string ip_text = GetIPStr(hp->first);
    if (ip_text.empty()) continue;
    out.push_back(bindText(ip_text, port));
  }
  freeaddrinfo(res);
  return out;
}

}  // namespace xnet
