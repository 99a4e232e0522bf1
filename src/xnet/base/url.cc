// url.cc: a strict parser for absolute URLs and the texts made from them.
#include "xnet/base/url.h"

#include <cctype>

#include "core/ascii.h"
#include "core/format.h"

namespace xnet::base {
namespace {

// Compares ASCII ranges directly, so the answer does not depend on the locale, and a negative char
// (a byte of 0x80 or above) is simply no match.
bool isAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The reason of a parse failure; `frag` is the part of the input it concerns,
// shown only when the input carries no user information.
struct Fail {
  std::string reason;
  std::string frag;
};

// Clears `out` before reading, so `s` must not view the string `out` points to. On failure `out`
// keeps what was decoded so far.
std::optional<Fail> percentDecode(std::string_view s, std::string* out) {
  out->clear();
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out->push_back(s[i]);
      continue;
    }
    // Two characters must follow the "%": in "%4" i + 2 equals the size and the escape fails,
    // while "%41" has them.
    if (i + 2 >= s.size()) return Fail{"invalid URL escape", std::string(s.substr(i, 3))};
    int hi = core::HexDigitValue(s[i + 1]), lo = core::HexDigitValue(s[i + 2]);
    if (hi < 0 || lo < 0) return Fail{"invalid URL escape", std::string(s.substr(i, 3))};
    // For "%41" this is 4 * 16 + 1 = 65, "A". The digits are then skipped, so the output is not
    // decoded again: "%2541" gives "%41".
    out->push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return std::nullopt;
}

// Judges the host before it is decoded, so "%" has to pass here; percentDecode checks the escape
// itself afterwards. Bytes of 0x80 and above pass too.
bool hostCharOK(char c) {
  if (static_cast<unsigned char>(c) >= 0x80 || isAlnum(c)) return true;
  switch (c) {
    case '-': case '_': case '.': case '~': case '!': case '$': case '&': case '\'':
    case '(': case ')': case '*': case '+': case ',': case ';': case '=': case ':':
    case '[': case ']': case '<': case '>': case '"': case '%':
      return true;
    default:
      return false;
  }
}

// "@" is allowed because parseAuthority splits at the last one, which leaves any earlier "@"
// inside the user information. As with the host, this looks at the text before decoding.
bool userinfoCharOK(char c) {
  if (isAlnum(c)) return true;
  switch (c) {
    case '-': case '.': case '_': case ':': case '~': case '!': case '$': case '&':
    case '\'': case '(': case ')': case '*': case '+': case ',': case ';': case '=':
    case '%': case '@':
      return true;
    default:
      return false;
  }
}

// A port suffix is empty, or ":" and digits only.
bool validOptionalPort(std::string_view p) {
  if (p.empty()) return true;
  if (p[0] != ':') return false;
  for (char c : p.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  // Only the form is judged: a lone ":" passes, and the number has no upper limit here.
  return true;
}

// A bracketed host is handled first because its address holds colons of its own: in "[::1]:80"
// only the text after "]" is taken as the port suffix. The port stays in the host text that is
// stored.
std::optional<Fail> parseHost(std::string_view host, std::string* out) {
  if (!host.empty() && host[0] == '[') {
    size_t end = host.rfind(']');
    if (end == std::string_view::npos) return Fail{"missing ']' in host", ""};
    std::string_view colon_port = host.substr(end + 1);
    if (!validOptionalPort(colon_port)) {
      return Fail{"invalid port after host", std::string(colon_port)};
    }
  } else if (size_t i = host.rfind(':'); i != std::string_view::npos) {
    std::string_view colon_port = host.substr(i);
    if (!validOptionalPort(colon_port)) {
      return Fail{"invalid port after host", std::string(colon_port)};
    }
  }
  for (char c : host) {
    if (!hostCharOK(c)) return Fail{"invalid character in host name", std::string(1, c)};
  }
  return percentDecode(host, out);
}

std::optional<Fail> parseAuthority(std::string_view auth, URL* u) {
  size_t at = auth.rfind('@');
  std::string_view host = auth;
  if (at != std::string_view::npos) {
    std::string_view info = auth.substr(0, at);
    host = auth.substr(at + 1);
    for (char c : info) {
      if (!userinfoCharOK(c)) return Fail{"invalid userinfo", ""};
    }
    Userinfo ui;
    size_t colon = info.find(':');
    // The fragment of a failed escape is dropped here and for the password, so a piece of the
    // credentials never gets into the error.
    if (auto f = percentDecode(info.substr(0, colon), &ui.username)) return Fail{f->reason, ""};
    if (colon != std::string_view::npos) {
      if (auto f = percentDecode(info.substr(colon + 1), &ui.password)) return Fail{f->reason, ""};
      // Keeps "user:@h" (an empty password) apart from "user@h" (none), so that the ":" is written
      // back only for the first.
      ui.password_set = true;
    }
    u->user = std::move(ui);
  }
  return parseHost(host, &u->host);
}

// Splits off a scheme: letters first, then letters, digits, "+", "-", "."; a
// text whose first ":" comes after any other character has no scheme.
std::optional<Fail> getScheme(std::string_view raw, std::string* scheme, std::string_view* rest) {
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      // A digit or sign in front cannot start a scheme, so the whole text goes back as `rest` with
      // `scheme` untouched; parse then judges it as a reference without one.
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return Fail{"missing protocol scheme", ""};
      *scheme = core::AsciiLowerCopy(raw.substr(0, i));
      *rest = raw.substr(i + 1);
      return std::nullopt;
    }
    break;
  }
  *rest = raw;
  return std::nullopt;
}

// Cuts the text from the outside in: fragment, scheme, query, authority, and what remains is the
// path. Fields are filled as it goes, so after a failure `u` is half written. Path, query and
// fragment are stored with their escapes as they stand; only user information and host are
// decoded.
std::optional<Fail> parse(std::string_view raw, URL* u) {
  for (char c : raw) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return Fail{"invalid control character in URL", ""};
    }
  }
  // The fragment goes before the query is sought, so a "?" after the "#" stays part of the
  // fragment.
  if (size_t hash = raw.find('#'); hash != std::string_view::npos) {
    u->fragment.assign(raw.substr(hash + 1));
    raw = raw.substr(0, hash);
  }
  // An empty text, or one that is only a fragment, is accepted.
  if (raw.empty()) return std::nullopt;
  std::string_view rest;
  if (auto f = getScheme(raw, &u->scheme, &rest)) return f;
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u->raw_query.assign(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.empty() || rest[0] != '/') {
    // With a scheme but no leading slash the rest is opaque: "host:80/x" parses as scheme "host"
    // and opaque "80/x", with no host or port.
    if (!u->scheme.empty()) {
      u->opaque.assign(rest);
      return std::nullopt;
    }
    // Only the first segment matters: "1a:b" is refused, "a/b:c" is a path.
    std::string_view first = rest.substr(0, rest.find('/'));
    if (first.find(':') != std::string_view::npos) {
      return Fail{"first path segment in URL cannot contain colon", ""};
    }
  }
  if (rest.size() >= 2 && rest[0] == '/' && rest[1] == '/' &&
      (!u->scheme.empty() || rest.substr(0, 3) != "///")) {
    std::string_view auth = rest.substr(2);
    size_t slash = auth.find('/');
    std::string_view after = slash == std::string_view::npos ? std::string_view() : auth.substr(slash);
    auth = auth.substr(0, slash);
    if (auto f = parseAuthority(auth, u)) return f;
    rest = after;
  }
  u->path.assign(rest);
  return std::nullopt;
}

std::string userinfoText(const Userinfo& ui, bool redact) {
  // Characters outside the unreserved set are escaped again so the text reads back.
  auto escape = [](std::string_view s) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (char c : s) {
      // ":", "@" and "%" are left out although userinfoCharOK accepts them: a decoded password
      // "a:b@c" must be written as "a%3Ab%40c" to be split in the same places again.
      bool keep = isAlnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '!' ||
                  c == '$' || c == '&' || c == '\'' || c == '(' || c == ')' || c == '*' ||
                  c == '+' || c == ',' || c == ';' || c == '=';
      if (keep) {
        out.push_back(c);
      } else {
        out.push_back('%');
        out.push_back(kHex[(static_cast<unsigned char>(c) >> 4) & 0xf]);
        out.push_back(kHex[static_cast<unsigned char>(c) & 0xf]);
      }
    }
    return out;
  };
  std::string out = escape(ui.username);
  if (ui.password_set) {
    out.push_back(':');
    // The mask has a fixed length, so it does not tell how long the password is. The username
    // stays readable.
    out += redact ? std::string("xxxxx") : escape(ui.password);
  }
  return out;
}

std::string toText(const URL& u, bool redact) {
  std::string out;
  if (!u.scheme.empty()) out += u.scheme + ":";
  // Opaque text takes the place of authority and path, which are then not written.
  if (!u.opaque.empty()) {
    out += u.opaque;
  } else {
    if (!u.scheme.empty() || !u.host.empty() || u.user) {
      out += "//";
      if (u.user) out += userinfoText(*u.user, redact) + "@";
      out += u.host;
    }
    out += u.path;
  }
  if (!u.raw_query.empty()) out += "?" + u.raw_query;
  if (!u.fragment.empty()) out += "#" + u.fragment;
  return out;
}

}  // namespace

// Drops the port and the brackets: "[::1]:80" gives "::1", and "h" without a colon comes back
// whole.
std::string URL::Hostname() const {
  std::string_view h = host;
  if (!h.empty() && h[0] == '[') {
    size_t end = h.find(']');
    return std::string(h.substr(1, end == std::string_view::npos ? h.size() - 1 : end - 1));
  }
  size_t colon = h.rfind(':');
  return std::string(h.substr(0, colon));
}

std::string URL::Port() const {
  std::string_view h = host;
  size_t start = 0;
  if (!h.empty() && h[0] == '[') {
    size_t end = h.find(']');
    if (end == std::string_view::npos) return "";
    // The search for the colon starts behind the bracket, or the colons of an IPv6 address would
    // be taken for the port's.
    start = end + 1;
  }
  size_t colon = h.find(':', start);
  if (colon == std::string_view::npos) return "";
  return std::string(h.substr(colon + 1));
}

std::string URL::RequestURI() const {
  std::string out = opaque.empty() ? path : opaque;
  if (out.empty()) out = "/";
  if (!raw_query.empty()) out += "?" + raw_query;
  return out;
}

std::string URL::String() const { return toText(*this, /*redact=*/false); }
std::string URL::Redacted() const { return toText(*this, /*redact=*/true); }

std::optional<std::pair<size_t, size_t>> RedactedURLSpan(std::string_view raw) {
  // A reference without a scheme ("//user:pass@host") has its authority at
  // once; the first "://" may then lie in its query, after the password.
  size_t start = raw.starts_with("//") ? std::string_view::npos : raw.find("://");
  start = start == std::string_view::npos ? 0 : start + 3;
  // The last "@" of the whole text counts, even one in a path or query, so a password that
  // contains "@" or "/" is covered to its end.
  size_t at = raw.rfind('@');
  if (at == std::string_view::npos || at < start) return std::nullopt;
  size_t colon = raw.find(':', start);
  if (colon == std::string_view::npos || colon > at) return std::nullopt;
  return std::pair<size_t, size_t>{colon + 1, at};
}

std::string RedactURLText(std::string_view raw) {
  auto span = RedactedURLSpan(raw);
  if (!span) return std::string(raw);
  std::string out(raw.substr(0, span->first));
  out += "xxxxx";
  out.append(raw.substr(span->second));
  return out;
}

core::Result<URL> ParseURL(std::string_view raw) {
  URL u;
  auto fail = parse(raw, &u);
  if (!fail) return u;
  std::string reason = fail->reason;
  bool has_userinfo = raw.find('@') != std::string_view::npos;
  // An "@" anywhere withholds the fragment, since it may be a piece of a password. The reasons
  // compared below must match the texts in parseHost letter for letter, or the fragment is just
  // appended at the end.
  if (!has_userinfo && !fail->frag.empty()) {
    // The port reads best inside the sentence: invalid port ":x" after host.
    if (reason == "invalid port after host") {
      reason = "invalid port " + core::Quote(fail->frag) + " after host";
    } else if (reason == "invalid character in host name") {
      reason = "invalid character " + core::Quote(fail->frag) + " in host name";
    } else {
      reason += " " + core::Quote(fail->frag);
    }
  }
  std::string text = "parse " + core::Quote(RedactURLText(raw)) + ": " + reason;
  return core::Error(std::move(text));
}

}  // namespace xnet::base
