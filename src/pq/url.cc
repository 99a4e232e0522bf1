// url.cc: postgres:// URLs as key=value connection strings.
//
// The conversion must never let a part of the URL become another setting: every
// value is escaped for the connection-string scanner (each code point the
// scanner treats as white space, the quote and the backslash), bytes that are
// not valid UTF-8 are copied as they are (the scanner keeps them too), and a
// query key that the scanner could not read back as one key is refused.
#include <algorithm>
#include <cctype>
#include <vector>

#include "core/ascii.h"
#include "core/format.h"
#include "pq/settings.h"
#include "pq/utf8.h"
#include "xnet/base/url.h"

namespace pq {
namespace {

struct ParsedURL {
  std::string scheme;
  bool has_user = false;
  std::string user;
  bool has_password = false;
  std::string password;
  std::string host;  // with the port, as written (decoded)
  // Host and port split before decoding, when the written host part splits:
  // an escaped ':' ("%3A", as in a socket folder "/tmp/a:b") is part of the
  // host, not the start of the port.
  bool split = false;
  std::string split_host, split_port;
  std::string path;
  std::string raw_query;
};

// Percent-decoding; `plus_is_space` for query components.
core::Result<std::string> unescape(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || core::HexDigitValue(s[i + 1]) < 0 || core::HexDigitValue(s[i + 2]) < 0) {
        std::string_view bad = s.substr(i, std::min<size_t>(3, s.size() - i));
        return core::Error(core::Sprintf("invalid URL escape %q", bad));
      }
      out.push_back(static_cast<char>(core::HexDigitValue(s[i + 1]) * 16 + core::HexDigitValue(s[i + 2])));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

bool validScheme(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
  });
}

// Splits "host:port" / "[v6]:port"; false when there is no port part.
bool splitHostPort(std::string_view hp, std::string* host, std::string* port) {
  if (!hp.empty() && hp[0] == '[') {
    size_t close = hp.find(']');
    if (close == std::string_view::npos || close + 1 >= hp.size() || hp[close + 1] != ':') return false;
    *host = std::string(hp.substr(1, close - 1));
    *port = std::string(hp.substr(close + 2));
    return true;
  }
  size_t colon = hp.rfind(':');
  if (colon == std::string_view::npos) return false;
  if (hp.substr(0, colon).find(':') != std::string_view::npos) return false;  // bare IPv6
  *host = std::string(hp.substr(0, colon));
  *port = std::string(hp.substr(colon + 1));
  return true;
}

// Adds to `spans` the parts of the query starting at `q` (just past a '?')
// that may hold a password: the value of every "password" key and of every
// key that does not decode, up to the next '&'. The value of the last pair
// before a '#' runs to the end of the text: a password holding an unescaped
// '#' goes on into the fragment.
void queryPasswordSpans(std::string_view raw, size_t q, std::vector<std::pair<size_t, size_t>>* spans) {
  size_t end = raw.find('#', q);
  if (end == std::string_view::npos) end = raw.size();
  for (size_t pos = q;;) {
    size_t amp = raw.find('&', pos);
    size_t pair_end = amp == std::string_view::npos || amp > end ? end : amp;
    std::string_view pair = raw.substr(pos, pair_end - pos);
    if (size_t eq = pair.find('='); eq != std::string_view::npos) {
      auto key = unescape(pair.substr(0, eq), true);
      if (!key || *key == "password") spans->emplace_back(pos + eq + 1, pair_end == end ? raw.size() : pair_end);
    }
    if (pair_end == end) return;
    pos = pair_end + 1;
  }
}

// The URL as an error may name it: without the password of its user
// information, and without the value of a "password" query key, which the
// client takes as well. Each is found in the text as written and the two
// are masked together: a query password holding an '@' puts the user
// information's end (its last '@') inside it, and masked one after the other
// its rest past that '@' stayed in view.
std::string redact(std::string_view raw) {
  std::vector<std::pair<size_t, size_t>> spans;
  auto user = xnet::base::RedactedURLSpan(raw);
  if (user) spans.push_back(*user);
  // The query is read from every '?': the parser's is the first, but a
  // password may hold a '?' itself, in the user information or the query.
  for (size_t q = raw.find('?'); q != std::string_view::npos; q = raw.find('?', q + 1)) {
    queryPasswordSpans(raw, q + 1, &spans);
  }
  std::sort(spans.begin(), spans.end());
  std::string out;
  size_t done = 0;
  for (size_t i = 0; i < spans.size();) {
    size_t first = spans[i].first, last = spans[i].second;
    for (++i; i < spans.size() && spans[i].first <= last; ++i) last = std::max(last, spans[i].second);
    out.append(raw.substr(done, first - done));
    out += "xxxxx";
    done = last;
  }
  out.append(raw.substr(done));
  return out;
}

core::Result<ParsedURL> parseURL(std::string_view raw) {
  // The error reaches the log: the URL is named without its password.
  auto fail = [&](const std::string& why) {
    return core::Error(core::Sprintf("parse %q: %s", redact(raw), why));
  };
  ParsedURL u;
  std::string_view rest = raw;
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  size_t colon = rest.find(':');
  if (colon == std::string_view::npos || colon == 0) return fail("missing protocol scheme");
  if (!validScheme(rest.substr(0, colon))) return fail("first path segment in URL cannot contain colon");
  u.scheme = core::AsciiLowerCopy(rest.substr(0, colon));
  rest.remove_prefix(colon + 1);
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      std::string_view info = authority.substr(0, at);
      authority.remove_prefix(at + 1);
      u.has_user = true;
      size_t pc = info.find(':');
      auto user = unescape(info.substr(0, pc), false);
      if (!user) return fail(user.error().text());
      u.user = *user;
      if (pc != std::string_view::npos) {
        auto pass = unescape(info.substr(pc + 1), false);
        if (!pass) return fail("invalid URL escape in password");
        u.has_password = true;
        u.password = *pass;
      }
    }
    // The port, when present, must be digits. It is quoted in the error only
    // when the URL has no user information: a password holding a '/', '?'
    // or '#' ends the authority early ("bob:se/cret@h" leaves "bob:se"), and
    // its first part would be quoted as the port.
    std::string_view port_part;
    auto bad_port = [&] {
      if (raw.find('@') != std::string_view::npos) return fail("invalid port after host");
      return fail(core::Sprintf("invalid port %q after host", port_part));
    };
    if (!authority.empty() && authority[0] == '[') {
      size_t close = authority.find(']');
      if (close == std::string_view::npos) return fail("missing ']' in host");
      port_part = authority.substr(close + 1);
      if (!port_part.empty() && port_part[0] != ':') {
        return bad_port();
      }
    } else if (size_t pc = authority.rfind(':'); pc != std::string_view::npos) {
      port_part = authority.substr(pc);
    }
    if (!port_part.empty()) {
      for (char c : port_part.substr(1)) {
        if (!std::isdigit(static_cast<unsigned char>(c))) {
          return bad_port();
        }
      }
    }
    auto host = unescape(authority, false);
    if (!host) {
      // As with the port: a password holding an unescaped '/', '?' or '#'
      // ends the host part early, and one holding an '@' moves its start
      // into the password ("bob:p@%zz/q@h"), so a host part followed by an
      // '@' does not have its bad escape quoted.
      size_t host_start = static_cast<size_t>(authority.data() - raw.data());
      if (raw.find('@', host_start) != std::string_view::npos) return fail("invalid URL escape in host");
      return fail(host.error().text());
    }
    u.host = *host;
    std::string raw_host, raw_port;
    if (splitHostPort(authority, &raw_host, &raw_port)) {
      // Pieces of a host part that decoded whole cannot fail to decode.
      u.split = true;
      u.split_host = *unescape(raw_host, false);
      u.split_port = *unescape(raw_port, false);
    }
  }
  auto path = unescape(rest, false);
  if (!path) {
    // As with the port: a password holding an unescaped '/' ends the host
    // part early and its rest, up to the '@', reads as the path, so a path
    // followed by an '@' does not have its bad escape quoted. The '@' may
    // lie past the path: a '?' or '#' later in the password ends it there.
    size_t path_start = static_cast<size_t>(rest.data() - raw.data());
    if (raw.find('@', path_start) != std::string_view::npos) return fail("invalid URL escape in path");
    return fail(path.error().text());
  }
  u.path = *path;
  return u;
}

// A backslash before every code point the scanner would read as white space,
// before the quote and before the backslash; invalid bytes copied unchanged.
std::string escapeValue(std::string_view v) {
  std::string out;
  out.reserve(v.size() + 8);
  for (size_t i = 0; i < v.size();) {
    char32_t cp;
    size_t n = DecodeRune(v, i, &cp);
    bool valid = !(cp == kRuneError && n == 1);
    if (valid && (IsUnicodeSpace(cp) || cp == '\'' || cp == '\\')) out.push_back('\\');
    out.append(v.substr(i, n));
    i += n;
  }
  return out;
}

// A key must read back as itself: no white space and no '=' (keys are not escaped).
bool safeKey(std::string_view k) {
  for (size_t i = 0; i < k.size();) {
    char32_t cp;
    size_t n = DecodeRune(k, i, &cp);
    if (cp == '=' || (!(cp == kRuneError && n == 1) && IsUnicodeSpace(cp))) return false;
    i += n;
  }
  return true;
}

}  // namespace

core::Result<std::string> ParseURL(std::string_view url) {
  auto u = parseURL(url);
  if (!u) return u.error();
  if (u->scheme != "postgres" && u->scheme != "postgresql") {
    return core::Error(core::Sprintf("invalid connection protocol: %s", u->scheme));
  }

  std::vector<std::pair<std::string, std::string>> kv;
  if (u->has_user) {
    kv.emplace_back("user", u->user);
    if (u->has_password) kv.emplace_back("password", u->password);
  }
  std::string host, port;
  if (u->split) {
    kv.emplace_back("host", u->split_host);
    kv.emplace_back("port", u->split_port);
  } else if (splitHostPort(u->host, &host, &port)) {
    kv.emplace_back("host", host);
    kv.emplace_back("port", port);
  } else {
    // A bracketed IPv6 literal without a port: the brackets are URL syntax,
    // not part of the address (the address rule adds them back when dialling).
    std::string_view h = u->host;
    if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    kv.emplace_back("host", std::string(h));
  }
  std::string_view path = u->path;
  if (path.starts_with("/")) path.remove_prefix(1);
  kv.emplace_back("dbname", std::string(path));

  // Query keys in order of first appearance, each with its first value.
  std::vector<std::string> seen;
  std::string_view q = u->raw_query;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    auto key = unescape(pair.substr(0, eq), true);
    auto value = unescape(eq == std::string_view::npos ? "" : pair.substr(eq + 1), true);
    if (!key || !value) continue;  // a malformed pair is dropped
    if (std::find(seen.begin(), seen.end(), *key) != seen.end()) continue;
    seen.push_back(*key);
    if (!safeKey(*key)) {
      // A password holding an unescaped '?' ends the host part early, and
      // its rest, up to the '@', reads as a query key ("bob:12?my+pw@h"
      // gives "my pw@h"): a query followed by an '@' may hold a password,
      // and its key is not quoted. The '@' lies in the fragment when a '#'
      // comes later in the password ("bob:12?my+pw#x@h" gives "my pw").
      if (url.find('@', url.find('?')) != std::string_view::npos) {
        return core::Error("invalid connection parameter name in URL");
      }
      return core::Error(core::Sprintf("invalid connection parameter name %q in URL", *key));
    }
    kv.emplace_back(*key, *value);
  }

  std::vector<std::string> pairs;
  for (auto& [k, v] : kv) {
    if (v.empty()) continue;
    pairs.push_back(k + "=" + escapeValue(v));
  }
  std::sort(pairs.begin(), pairs.end());
  std::string out;
  for (size_t i = 0; i < pairs.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out += pairs[i];
  }
  return out;
}

}  // namespace pq
