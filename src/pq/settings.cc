// settings.cc: resolution of connection settings: defaults, the PG* variables,
// key=value connection strings, the account name and the network address.
#include "pq/settings.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

#include "core/ascii.h"
#include "core/format.h"
#include "pq/error.h"
#include "pq/utf8.h"

// Resolves the settings of a connection by layering sources into one map, where a later source
// overwrites an earlier one: built-in defaults, then the PG* variables, then the connection
// string. A URL is first turned into key=value text, so both forms go through ParseOpts. The
// merged map is then checked and completed: encoding and date style are pinned, a missing user
// comes from the system account, and a socket path turns TLS off. Those steps must follow the
// layering because they judge the final values. Network derives the dial address from the same
// map.
extern char** environ;

namespace pq {

std::atomic<bool> PgBouncerMode{false};

bool IsUnicodeSpace(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      // The bounds take in 0x2000 to 0x200A; the zero-width space 0x200B stays outside and counts
      // as text.
      return c >= 0x2000 && c <= 0x200A;
  }
}

namespace {

// The connection string as code points. Each step also yields the code
// point's own bytes, so values keep bytes that are not valid UTF-8 as they are.
class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}

  // The raw view points into the scanned text, which must outlive it. At the end both outputs keep
  // their old values, so callers have to test the result first.
  bool Next(char32_t* cp, std::string_view* raw) {
    if (i_ >= s_.size()) return false;
    size_t n = DecodeRune(s_, i_, cp);
    *raw = s_.substr(i_, n);
    i_ += n;
    return true;
  }
  // The first code point that is not white space, consumed.
  bool SkipSpaces(char32_t* cp, std::string_view* raw) {
    // The code point found is already consumed, so the caller must handle it before calling Next
    // again.
    while (Next(cp, raw)) {
      if (!IsUnicodeSpace(*cp)) return true;
    }
    return false;
  }

 private:
  std::string_view s_;
  size_t i_ = 0;
};

core::Error missingEquals(const std::string& key) {
  return core::Error(core::Sprintf("missing \"=\" after %q in connection info string\"", key));
}

}  // namespace

// Pairs are stored as they are read: a repeated key takes its last value, and after an error the
// pairs before it remain in the map.
core::Status ParseOpts(std::string_view text, Values* values) {
  Scanner s(text);
  char32_t r;
  std::string_view raw;
  for (;;) {
    if (!s.SkipSpaces(&r, &raw)) return core::Ok();
    std::string key;
    bool ended_by_equals = false;
    for (;;) {
      if (r == '=') {
        ended_by_equals = true;
        break;
      }
      if (IsUnicodeSpace(r)) break;
      key.append(raw);
      if (!s.Next(&r, &raw)) break;
    }
    // The key ended at white space or at the end of the text. "port = 5433" is accepted because
    // the next visible character is '=', while "port 5433" is refused.
    if (!ended_by_equals) {
      if (!s.SkipSpaces(&r, &raw) || r != '=') return missingEquals(key);
    }
    // White space after '=' is skipped too, so "password= user=bob" sets password to "user=bob".
    // An empty value in mid-text needs quotes, as in password=''; at the end of the text nothing
    // is needed.
    if (!s.SkipSpaces(&r, &raw)) {
      (*values)[key] = "";
      return core::Ok();
    }
    std::string value;
    if (r == '\'') {
      for (;;) {
        if (!s.Next(&r, &raw)) {
          return core::Error("unterminated quoted string literal in connection string");
        }
        if (r == '\'') break;
        // The escaped character is appended without being tested as a closing quote, so 'it\'s'
        // yields it's.
        if (r == '\\') {
          if (!s.Next(&r, &raw)) {
            return core::Error("unterminated quoted string literal in connection string");
          }
        }
        value.append(raw);
      }
    } else {
      for (;;) {
        if (IsUnicodeSpace(r)) break;
        if (r == '\\') {
          if (!s.Next(&r, &raw)) return core::Error("missing character after backslash");
        }
        value.append(raw);
        if (!s.Next(&r, &raw)) break;
      }
    }
    (*values)[key] = std::move(value);
  }
}

core::Result<Values> ParseEnviron(const std::vector<std::string>& env) {
  static const std::pair<std::string_view, std::string_view> kTaken[] = {
      {"PGHOST", "host"},
      {"PGPORT", "port"},
      {"PGDATABASE", "dbname"},
      {"PGUSER", "user"},
      {"PGPASSWORD", "password"},
      {"PGOPTIONS", "options"},
      {"PGAPPNAME", "application_name"},
      {"PGSSLMODE", "sslmode"},
      {"PGSSLCERT", "sslcert"},
      {"PGSSLKEY", "sslkey"},
      {"PGSSLROOTCERT", "sslrootcert"},
      {"PGCONNECT_TIMEOUT", "connect_timeout"},
      {"PGCLIENTENCODING", "client_encoding"},
      {"PGDATESTYLE", "datestyle"},
      {"PGTZ", "timezone"},
      {"PGGEQO", "geqo"},
  };
  static const std::string_view kRefused[] = {
      "PGHOSTADDR",   "PGSERVICE",      "PGSERVICEFILE", "PGREALM",
      "PGREQUIRESSL", "PGSSLCRL",       "PGREQUIREPEER", "PGKRBSRVNAME",
      "PGGSSLIB",     "PGSYSCONFDIR",   "PGLOCALEDIR",
  };
  Values out;
  for (const std::string& entry : env) {
    size_t eq = entry.find('=');
    // Without '=' the whole entry is the name and the value is empty. An empty value still counts
    // as set: "PGHOST=" replaces the default host with an empty one.
    std::string_view name = std::string_view(entry).substr(0, eq);
    std::string_view value = eq == std::string::npos ? "" : std::string_view(entry).substr(eq + 1);
    for (auto [var, setting] : kTaken) {
      if (name == var) out[std::string(setting)] = std::string(value);
    }
    for (auto var : kRefused) {
      // The name alone is enough to refuse, even with an empty value, so a setting that would be
      // ignored is reported instead.
      if (name == var) return core::Error(core::Sprintf("setting %v not supported", var));
    }
  }
  return out;
}

std::vector<std::string> Environ() {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

std::string GetEnv(const std::vector<std::string>& env, std::string_view name) {
  for (const std::string& entry : env) {
    // The '=' must follow the name directly, so "PGUSERX=a" does not match PGUSER. The size test
    // comes first to keep the index in range. Of repeated entries the first is returned, while
    // ParseEnviron keeps the last.
    if (entry.size() > name.size() && entry[name.size()] == '=' && entry.compare(0, name.size(), name) == 0) {
      return entry.substr(name.size() + 1);
    }
  }
  return "";
}

namespace {

bool lookupAccount(std::string* name, std::string* home) {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when the system states no size, hence the fixed fallback.
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  // Looks up the effective user, which differs from the real one in a set-uid process. The strings
  // in the result point into buf, so they are copied out before it is freed.
  if (getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) {
    return false;
  }
  if (name != nullptr) *name = found->pw_name ? found->pw_name : "";
  if (home != nullptr) *home = found->pw_dir ? found->pw_dir : "";
  return true;
}

}  // namespace

core::Result<std::string> UserCurrent() {
  std::string name;
  if (!lookupAccount(&name, nullptr) || name.empty()) return ErrCouldNotDetectUsername();
  // Accounts may come as DOMAIN\user; the role is the last part.
  size_t cut = name.find_last_of("\\/");
  if (cut != std::string::npos) name = name.substr(cut + 1);
  return name;
}

std::string HomeDir() {
  std::string home;
  if (!lookupAccount(nullptr, &home)) return "";
  return home;
}

namespace {

// Lexical path cleaning: duplicate separators, "." and ".." resolved.
std::string cleanPath(std::string_view p) {
  bool rooted = !p.empty() && p[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view part = p.substr(i, j - i);
    if (part.empty() || part == ".") {
    } else if (part == "..") {
      // ".." removes the part before it. With nothing to remove it is dropped in a rooted path, as
      // the root has no parent, and kept in a relative one: "/../a" gives "/a", "../a" stays.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
    } else {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out.append(parts[k]);
  }
  if (out.empty()) out = ".";
  return out;
}

// Absent and empty look the same here; code that must tell them apart has to search the map
// itself.
std::string get(const Values& o, std::string_view key) {
  auto it = o.find(key);
  return it == o.end() ? "" : it->second;
}

}  // namespace

NetAddress Network(const Values& o) {
  std::string host = get(o, "host");
  std::string port = get(o, "port");
  if (!host.empty() && host[0] == '/') {
    // Host "/run/pg/" with port 5432 gives "/run/pg/.s.PGSQL.5432"; the cleaning removes the
    // doubled slash.
    return {"unix", cleanPath(host + "/.s.PGSQL." + port)};
  }
  // The brackets keep the port separable when the host has colons: "::1" becomes "[::1]:5432".
  if (host.find(':') != std::string::npos) return {"tcp", "[" + host + "]:" + port};
  return {"tcp", host + ":" + port};
}

bool IsDriverSetting(std::string_view key) {
  // A new setting meant for the client alone has to be added here, or it counts as one for the
  // server.
  static const std::string_view kDriver[] = {
      "host",        "port",          "password",          "sslmode",
      "sslcert",     "sslkey",        "sslrootcert",       "fallback_application_name",
      "connect_timeout", "disable_prepared_binary_result", "binary_parameters",
      "krbsrvname",  "krbspn",
  };
  return std::find(std::begin(kDriver), std::end(kDriver), key) != std::end(kDriver);
}

core::Result<Connector> NewConnectorWithEnv(std::string_view dsn, const std::vector<std::string>& env) {
  Values o;
  o["host"] = "localhost";
  o["port"] = "5432";
  // Relaxed order is enough because the flag guards no other data.
  if (PgBouncerMode.load(std::memory_order_relaxed)) {
    // A pool in transaction or statement mode may hand each Sync-ended
    // exchange to another server session. A parameterised statement sent in
    // two (Parse and Describe, then Bind and Execute) would then bind another
    // client's unnamed statement, or none; in one exchange it stays on one
    // session. The connection string may still say otherwise.
    o["binary_parameters"] = "yes";
  } else {
    o["extra_float_digits"] = "2";
  }

  auto from_env = ParseEnviron(env);
  if (!from_env) return from_env.error();
  for (auto& [k, v] : *from_env) o[k] = v;

  // Declared outside the branch because text is a view into it and is still read by ParseOpts.
  std::string converted;
  std::string_view text = dsn;
  if (dsn.starts_with("postgres://") || dsn.starts_with("postgresql://")) {
    auto u = ParseURL(dsn);
    if (!u) return u.error();
    converted = std::move(*u);
    text = converted;
  }
  if (auto st = ParseOpts(text, &o); !st) return st.error();

  // Runs after the layers, so the fallback applies only when no source named the application. An
  // empty application_name counts as named.
  if (auto fb = o.find("fallback_application_name"); fb != o.end() && !o.contains("application_name")) {
    o["application_name"] = fb->second;
  }

  if (auto ce = o.find("client_encoding"); ce != o.end()) {
    std::string norm;
    // Case and punctuation are dropped before comparing, so "UTF-8" and "utf_8" both become
    // "utf8".
    for (char ch : ce->second) {
      unsigned char u = static_cast<unsigned char>(ch);
      bool alnum = (u >= '0' && u <= '9') || (core::AsciiLower(ch) >= 'a' && core::AsciiLower(ch) <= 'z');
      if (alnum) norm.push_back(core::AsciiLower(ch));
    }
    if (norm != "utf8" && norm != "unicode") {
      return core::Error("client_encoding must be absent or 'UTF8'");
    }
  }
  o["client_encoding"] = "UTF8";

  if (auto ds = o.find("datestyle"); ds != o.end()) {
    if (ds->second != "ISO, MDY") {
      return core::Error(
          core::Sprintf("setting datestyle must be absent or %v; got %v", "ISO, MDY", ds->second));
    }
  } else {
    o["datestyle"] = "ISO, MDY";
  }

  // The account is looked up only when no source gave a user, so a process without an account
  // entry works if one is set.
  if (!o.contains("user")) {
    auto u = UserCurrent();
    if (!u) return u.error();
    o["user"] = *u;
  }

  // Overrides even an explicit sslmode, and so must come after the last source is merged.
  if (Network(o).network == "unix") o["sslmode"] = "disable";

  Connector c;
  c.opts = std::move(o);
  c.dialer = NewDefaultDialer();
  return c;
}

core::Result<Connector> NewConnector(std::string_view dsn) {
  // The environment is read on each call, so a changed variable reaches the next connector and not
  // those already made.
  return NewConnectorWithEnv(dsn, Environ());
}

}  // namespace pq
