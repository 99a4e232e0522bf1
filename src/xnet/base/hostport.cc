// hostport.cc: "host:port" splitting and joining.
#include "xnet/base/hostport.h"

#include <optional>

namespace xnet::base {
namespace {

// Splits and joins host-and-port texts and reads port numbers. SplitHostPort works from the last
// colon, treats a leading bracket as a separate case and reports refusals through addrError, which
// quotes the whole input; it returns the port as text, which ParsePort can turn into a number.
core::Error addrError(std::string_view addr, std::string_view why) {
  std::string t = "address ";
  t.append(addr).append(": ").append(why);
  return core::Error(std::move(t));
}

}  // namespace

core::Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hp) {
  constexpr std::string_view kMissingPort = "missing port in address";
  constexpr std::string_view kTooManyColons = "too many colons in address";
  size_t colon = hp.rfind(':');
  if (colon == std::string_view::npos) return addrError(hp, kMissingPort);
  std::string_view host;
  size_t skip_open = 0, skip_close = 0;
  // Indexing is valid here because a colon was found, so the text is not empty.
  if (hp[0] == '[') {
    size_t end = hp.find(']');
    if (end == std::string_view::npos) return addrError(hp, "missing ']' in address");
    if (end + 1 == hp.size()) return addrError(hp, kMissingPort);
    // The last colon must directly follow the bracket: "[::1]:80:90" has too many colons,
    // "[::1]x:80" has no port.
    if (end + 1 != colon) {
      if (hp[end + 1] == ':') return addrError(hp, kTooManyColons);
      return addrError(hp, kMissingPort);
    }
    host = hp.substr(1, end - 1);
    skip_open = 1;
    skip_close = end + 1;
  } else {
    host = hp.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return addrError(hp, kTooManyColons);
  }
  // Only the brackets already consumed are exempt: for "[::1]:80" the searches start at indexes 1
  // and 5. Without brackets both cover the whole text, port included.
  if (hp.substr(skip_open).find('[') != std::string_view::npos) {
    return addrError(hp, "unexpected '[' in address");
  }
  if (hp.substr(skip_close).find(']') != std::string_view::npos) {
    return addrError(hp, "unexpected ']' in address");
  }
  return std::make_pair(std::string(host), std::string(hp.substr(colon + 1)));
}

// The host must come without brackets, since one holding a colon gets them here: "::1" and "80"
// give "[::1]:80".
std::string JoinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  out.reserve(host.size() + port.size() + 3);
  if (host.find(':') != std::string_view::npos) {
    out.push_back('[');
    out.append(host);
    out.push_back(']');
  } else {
    out.append(host);
  }
  out.push_back(':');
  out.append(port);
  return out;
}

std::optional<uint16_t> ParsePort(std::string_view s) {
  if (s.empty()) return std::nullopt;
  uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint32_t>(c - '0');
    // Checking after each digit keeps v at 655359 or less before the test, so long inputs cannot
    // wrap around. Leading zeros pass: "0080" is 80.
    if (v > 65535) return std::nullopt;
  }
  return static_cast<uint16_t>(v);
}

}  // namespace xnet::base
