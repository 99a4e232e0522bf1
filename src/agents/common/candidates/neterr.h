// neterr.h: the kinds of network failure a driver reports from a connection
// attempt, so that the candidate list can drop later candidates that would
// fail for the same reason (an unknown host name, a refused port).
//
//   auto conn = dial(...);
//   if (!conn) err = candidates::FromDialError(conn.error(), "127.0.0.1:5433");
//   candidates::PruneEndpoints(list, i, err);
//
// The kinds are payloads on core::Error (found with As<>, through wraps):
//   NetOpError  a network operation (dial, read, ...) failed; its cause, when
//               known, says why (a DnsError, a system error, ...);
//   DnsError    a host name could not be resolved;
//   UrlError    an HTTP request to a URL failed; its cause says why.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace agents::common::candidates {

struct NetOpError : core::ErrorPayload {
  std::string op;    // "dial", "read", ...
  std::string addr;  // the address the operation was for
  std::optional<core::Error> cause;
};

struct DnsError : core::ErrorPayload {
  std::string name;  // the host name looked up
};

struct UrlError : core::ErrorPayload {
  std::string op;  // the request method
  std::string url;
  std::optional<core::Error> cause;
};

// "<op> <addr>: <cause>" ("<op> <addr>" without a cause).
core::Error MakeNetOpError(std::string op, std::string addr, std::optional<core::Error> cause);
// "lookup <name>: <why>".
core::Error MakeDnsError(std::string name, std::string_view why);
// "<op> \"<url>\": <cause>".
core::Error MakeUrlError(std::string op, std::string url, core::Error cause);

// A dial failure of the socket layer as a NetOpError("dial", addr) whose cause
// is the failure itself, or a DnsError when the failure was the name lookup
// (the socket layer marks those with a lookup code). Errors that already carry
// a NetOpError or UrlError are returned unchanged.
core::Error FromDialError(const core::Error& err, std::string addr);

// True when the error is a refused connection: the system's ECONNREFUSED, or a
// text that says so (a proxy's or a peer's relay of it).
bool IsRefused(const core::Error& err);

// The name of the error's kind for log lines: "NetOpError", "DnsError",
// "UrlError", else "Error".
std::string ErrorTypeName(const core::Error& err);

}  // namespace agents::common::candidates
