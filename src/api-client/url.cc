// url.cc: query strings, request URL checks and traffic keys.
#include "api-client/url.h"

#include "core/ascii.h"
#include "core/format.h"
#include "xnet/base/url.h"

namespace api_client {
namespace {

// Builds and checks the text of an API call's URL. BuildQueryString escapes names and values
// through QueryEscape, while CheckRequestUrl takes a whole URL and leaves escapes already in it
// untouched, so text escaped once is not escaped again. TrafficKey reduces a path to its first
// segment. The functions keep no state between calls.
constexpr char kUpperHex[] = "0123456789ABCDEF";

bool unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

std::string QueryEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // Bytes are read as unsigned so that c >> 4 stays within the 16 digits: 0xE9 becomes "%E9",
  // where a negative char would index before the table.
  for (unsigned char c : s) {
    if (unreserved(c)) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kUpperHex[c >> 4];
      out += kUpperHex[c & 0xF];
    }
  }
  return out;
}

std::string BuildQueryString(const Params* params) {
  if (params == nullptr || params->empty()) return {};
  std::string out = "?";
  bool first = true;
  for (const auto& [k, v] : *params) {  // std::map: ascending byte order
    if (!first) out += '&';
    first = false;
    out += QueryEscape(k);
    out += '=';
    out += QueryEscape(v);
  }
  return out;
}

core::Result<std::string> CheckRequestUrl(std::string_view url) {
  // The base URL comes from an option and may carry a password: errors,
  // which are logged, name the URL without it.
  auto bad = [&](std::string_view why) {
    return core::Error(core::Sprintf("parse %q: %s", xnet::base::RedactURLText(url), why));
  };
  size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return bad("missing protocol scheme");
  std::string scheme = core::AsciiLowerCopy(url.substr(0, scheme_end));
  if (scheme != "http" && scheme != "https") return bad("unsupported protocol scheme");
  size_t host_start = scheme_end + 3;
  size_t host_end = url.find_first_of("/?#", host_start);
  if (host_end == std::string_view::npos) host_end = url.size();
  if (host_end == host_start) return bad("no host in URL");
  std::string out;
  out.reserve(url.size());
  for (size_t i = 0; i < url.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(url[i]);
    if (c < 0x20 || c == 0x7f) return bad("invalid control character in URL");
    if (c == '%') {
      if (i + 2 >= url.size() || !isHex(url[i + 1]) || !isHex(url[i + 2])) {
        // The bytes may be those of the password (the redaction above hides
        // the user information, not this quote): then they are not shown.
        if (url.find('@') != std::string_view::npos) return bad("invalid URL escape");
        return bad(core::Sprintf("invalid URL escape %q", url.substr(i, 3)));
      }
      // Only the percent sign is copied here; the two digits just checked follow in the next two
      // rounds, so "%2F" comes out unchanged.
      out += '%';
      continue;
    }
    // From host_end on, such bytes are escaped instead of refused: a space becomes "%20", not "+",
    // and the bytes C3 A9 become "%C3%A9".
    if (i >= host_end &&
        (c == ' ' || c >= 0x80 || std::string_view("\"<>\\^`{|}").find(static_cast<char>(c)) !=
                                      std::string_view::npos)) {
      out += '%';
      out += kUpperHex[c >> 4];
      out += kUpperHex[c & 0xF];
      continue;
    }
    if (i < host_end && i >= host_start && (c == ' ' || c >= 0x80)) return bad("invalid host");
    out += static_cast<char>(c);
  }
  return out;
}

// "/queries/samples" gives "queries"; "//x" gives "_" because its first segment is empty.
std::string TrafficKey(std::string_view path) {
  if (path.size() <= 1 || path.front() != '/') return "_";
  std::string_view rest = path.substr(1);
  size_t slash = rest.find('/');
  std::string_view key = slash == std::string_view::npos ? rest : rest.substr(0, slash);
  if (key.empty()) return "_";
  return std::string(key);
}

}  // namespace api_client
