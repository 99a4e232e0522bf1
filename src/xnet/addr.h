// addr.h: checking and canonicalising IP addresses, address-and-port texts and
// listen bindings. The parsers never report errors, only absent results.
//
// Canonical texts: dotted decimal for IPv4 (IPv4-mapped IPv6 addresses too);
// the shortest lower-case hexadecimal form with "::" for other IPv6 addresses.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "xnet/base/ip.h"

namespace xnet {

// The address of an IP text ("10.0.0.1", "::1", "[::1]"): 4 bytes for IPv4
// and IPv4-mapped addresses, 16 for the rest; none for texts shorter than 2
// characters, an unclosed bracket or anything not an address.
std::optional<base::IP> GetIP(std::string_view s);

// GetIP's address as canonical text; empty when there is none.
std::string GetIPStr(std::string_view s);

// "addr:port" or "[v6]:port" (a bare IPv6 address gives up its last group as
// the port): the canonical address text and the port, or {"", 0}. Host names
// are not resolved.
std::pair<std::string, uint16_t> GetIPandPortStr(std::string_view s);

// As GetIPandPortStr, also taking "0:PORT" as the IPv6 unspecified address;
// the result is "a.b.c.d:port" or "[v6]:port", or empty. "0:5432" gives
// "[::]:5432"; "[::ffff:10.0.0.1]:80" gives "10.0.0.1:80".
std::string GetBindStr(std::string_view s);

// "host:port" (host possibly in brackets) when the host is non-empty and the
// port valid and the text holds no blank, comma, "@" or "!"; else {"", 0}.
std::pair<std::string, uint16_t> SplitHostAndPort(std::string_view s);

// GetBindStr's text as a one-element list; otherwise the host of
// SplitHostAndPort looked up with the system resolver (no time limit), one
// bind text per address in the resolver's order. None when the text does not
// split or the lookup fails; the list may be empty.
std::optional<std::vector<std::string>> GetOrResolveBindStr(std::string_view s);

}  // namespace xnet
