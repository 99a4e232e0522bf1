// url.h: parsing absolute URLs (scheme, user information, host, path, query)
// for proxy choices and request targets, and their password-free texts.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/result.h"

namespace xnet::base {

struct Userinfo {
  std::string username;  // percent-decoded
  std::string password;  // percent-decoded
  bool password_set = false;
};

struct URL {
  std::string scheme;  // lower case; empty for a relative reference
  std::string opaque;  // "scheme:opaque" forms (no "//")
  std::optional<Userinfo> user;
  std::string host;       // "name", "name:port" or "[v6]:port", percent-decoded
  std::string path;       // as written (still escaped)
  std::string raw_query;  // after "?", without it
  std::string fragment;   // after "#", without it

  // The host without port and brackets.
  std::string Hostname() const;
  // The port text after the host's last colon (outside brackets), or empty.
  std::string Port() const;
  // The path and query that a request line carries ("/" for an empty path).
  std::string RequestURI() const;
  // The URL as text; Redacted() writes "xxxxx" in place of a password.
  std::string String() const;
  std::string Redacted() const;
};

// Parses an absolute URL or a relative reference. Errors read
// `parse "TEXT": REASON`, where TEXT has any password replaced by "xxxxx" and
// REASON quotes no part of a text that holds user information, so a proxy
// password never reaches a log line through a parse error.
core::Result<URL> ParseURL(std::string_view raw);

// TEXT as ParseURL's errors show it: whatever lies between the first ":"
// after the scheme separator and the last "@" becomes "xxxxx".
std::string RedactURLText(std::string_view raw);

// The offsets [first, second) of TEXT that RedactURLText replaces; none when
// it leaves TEXT as it is. For a caller that masks further parts of the same
// text and must know where this one lies.
std::optional<std::pair<size_t, size_t>> RedactedURLSpan(std::string_view raw);

}  // namespace xnet::base
