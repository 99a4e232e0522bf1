// hostport.h: splitting and joining "host:port" address texts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/result.h"

namespace xnet::base {

// Splits "host:port", "[v6]:port" or "[host]:port" into host (brackets
// removed) and port text; the port is not checked. Errors read
// "address X: missing port in address", "... too many colons in address",
// "... missing ']' in address", "... unexpected '[' in address" and
// "... unexpected ']' in address".
core::Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport);

// "host:port", with brackets around a host that holds a colon.
std::string JoinHostPort(std::string_view host, std::string_view port);

// Reads a port text of decimal digits only; none for an empty text or a value
// over 65535.
std::optional<uint16_t> ParsePort(std::string_view s);

}  // namespace xnet::base
