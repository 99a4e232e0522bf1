// credentials.h: the local credentials file (option credentials-file). It is a
// JSON object in one of two shapes:
//   flat   {"user": "mon", "pass": "...", "db": "app"}      one set for every server
//   keyed  {"10.0.0.5:5432": {...}, "*:5432": {...}, "*:*": {...}}
// Values are strings. A flat file is stored under the pattern "*:*". A lookup
// for a host and port gets a copy of the entry whose pattern matches with the
// fewest wildcards.
//
//   auto loaded = credentials::NewCredsContainer(path);
//   if (!loaded.status) sources.push_back("[file] " + loaded.status.error().text());
//   if (auto c = loaded.container.GetCredsForHostPort({"10.0.0.5", "5432"})) use(*c);
//
// Error texts never carry the file's values (they may hold passwords): only
// keys, positions and the system's read error.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "agents/common/candidates/candidates.h"
#include "core/result.h"

namespace agents::metricagent::credentials {

using Creds = common::candidates::Creds;
using CredsPtr = common::candidates::CredsPtr;

// The most a credentials file may hold; a larger one is refused unread.
inline constexpr size_t kMaxFileSize = 1 << 20;

// A pattern or an address; "*" alone in a field of a pattern matches anything.
struct HostPort {
  std::string host;
  std::string port;

  // -1 when other does not match; else how many fields matched only through
  // a "*" (on either side): 0 exact, 1, or 2.
  int Match(const HostPort& other) const;
  bool operator<(const HostPort& o) const { return host != o.host ? host < o.host : port < o.port; }
  bool operator==(const HostPort&) const = default;
};

// One "host:port" text (the last ':' splits; both parts trimmed). Errors:
// "unexpected ','", "expected ':'", "extra spaces".
core::Result<HostPort> GetHostPortFromBinding(std::string_view text);

struct Loaded;

class CredsContainer {
 public:
  // A copy of the best matching entry's settings, or null when none matches.
  // The empty host and port match only a "*:*" entry.
  CredsPtr GetCredsForHostPort(const HostPort& hp) const;
  size_t Len() const { return creds_.size(); }
  // Every entry with its password masked.
  std::string String() const;

 private:
  friend Loaded ParseCredsContainer(std::string_view text);
  std::map<HostPort, Creds> creds_;
};

struct Loaded {
  CredsContainer container;  // empty after an error
  core::Status status;
};

// Reads and parses the file; an empty path gives an empty container.
Loaded NewCredsContainer(const std::string& path);
// The parsing step alone (after reading).
Loaded ParseCredsContainer(std::string_view text);

}  // namespace agents::metricagent::credentials
