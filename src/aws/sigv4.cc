// sigv4.cc: Signature Version 4.
#include "aws/sigv4.h"

#include <algorithm>
#include <ctime>
#include <map>

#include "core/ascii.h"
#include "core/format.h"
#include "core/hash.h"

namespace aws {
namespace {

// Computes AWS Signature Version 4 authorization for HTTP requests. SignRequest first settles the
// headers, then copies the signable parts into a SignInput; Sign turns that into a canonical
// request, hashes it into the string to sign and computes an HMAC over it with the key from
// SigningKey. The helpers bring path, query and header values to one form, because the service
// rebuilds the same text and a single differing byte fails verification. No state is kept between
// calls.
std::string utcFormat(core::WallTime t, const char* fmt) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  size_t n = std::strftime(buf, sizeof buf, fmt, &tm);
  return std::string(buf, n);
}

// The digest is a temporary that lives until the end of the full expression, so the view into it
// stays valid while HexEncode runs.
std::string hexSha256(std::string_view data) { return core::HexEncode(std::string_view(
    reinterpret_cast<const char*>(core::Sha256(data).data()), 32)); }

// Keeps the raw bytes, zero bytes included, because the length is passed explicitly; the result
// can then key the next HMAC.
std::string asText(const core::Sha256Digest& d) {
  return std::string(reinterpret_cast<const char*>(d.data()), d.size());
}

// Query components are compared decoded and re-encoded, so "a%20b" and a
// form-style "a+b" sign alike. A "%" that starts no escape stays as it is.
std::string queryDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && core::HexDigitValue(s[i + 1]) >= 0 &&
               core::HexDigitValue(s[i + 2]) >= 0) {
      out += char(core::HexDigitValue(s[i + 1]) * 16 + core::HexDigitValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The path without "." and ".." segments and without empty segments between
// slashes; each segment encoded again (the path arrives already escaped, and
// every service but S3 signs it escaped twice).
std::string canonicalPath(std::string_view path) {
  if (path.empty()) return "/";
  std::vector<std::string_view> segs;
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view seg = path.substr(start, slash - start);
    if (seg == "..") {
      // At the root there is nothing to remove, so "/../a" becomes "/a".
      if (!segs.empty()) segs.pop_back();
    } else if (!seg.empty() && seg != ".") {
      segs.push_back(seg);
    }
    start = slash + 1;
  }
  std::string out;
  // The "%" of an existing escape is encoded too: the segment "a%20b" comes out as "a%2520b".
  for (auto seg : segs) out += "/" + UriEncode(seg);
  // "/a/b/" keeps its final slash, and a path whose segments cancel out, such as "/a/..", becomes
  // "/" rather than an empty line.
  if (out.empty() || path.back() == '/') out += "/";
  return out;
}

std::string canonicalQuery(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  size_t start = 0;
  while (start < query.size()) {
    size_t amp = query.find('&', start);
    if (amp == std::string_view::npos) amp = query.size();
    std::string_view kv = query.substr(start, amp - start);
    start = amp + 1;
    if (kv.empty()) continue;
    size_t eq = kv.find('=');
    // Without "=", eq is npos and substr takes the whole piece, so "acl" signs as "acl=".
    std::string k = UriEncode(queryDecode(kv.substr(0, eq)));
    if (k.empty()) continue;  // a value without a name signs as nothing
    std::string v = eq == std::string_view::npos ? "" : UriEncode(queryDecode(kv.substr(eq + 1)));
    pairs.emplace_back(std::move(k), std::move(v));
  }
  // Sorting comes after encoding because the order is defined on the encoded text. Equal names
  // fall back to their values: "b=2&a=2&a=1" becomes "a=1&a=2&b=2".
  std::sort(pairs.begin(), pairs.end());
  std::string out;
  for (const auto& [k, v] : pairs) {
    if (!out.empty()) out += '&';
    out += k + "=" + v;
  }
  return out;
}

// Leading and trailing blanks go, inner runs of blanks become one.
std::string trimValue(std::string_view v) {
  std::string out;
  bool blank = false;
  for (char c : v) {
    if (c == ' ' || c == '\t') {
      // A run is only remembered here and written as one space before the next character, so
      // trailing blanks never reach the result: "  a   b " gives "a b".
      blank = !out.empty();
      continue;
    }
    if (blank) out += ' ';
    blank = false;
    out += c;
  }
  return out;
}

// Headers that a proxy or the transport may add, drop or rewrite: signing
// them would make a correct request fail verification.
bool unsignable(std::string_view lower_name) {
  static const char* const kSkip[] = {"authorization", "user-agent",     "expect",
                                      "content-length", "connection",    "transfer-encoding",
                                      "accept-encoding", "x-amzn-trace-id", "range"};
  for (const char* s : kSkip) {
    if (lower_name == s) return true;
  }
  return false;
}

}  // namespace

std::string AmzDate(core::WallTime t) { return utcFormat(t, "%Y%m%dT%H%M%SZ"); }
std::string AmzDay(core::WallTime t) { return utcFormat(t, "%Y%m%d"); }

std::string UriEncode(std::string_view s, bool keep_slash) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The unsigned type keeps bytes from 0x80 up positive, so c >> 4 stays within 0 to 15 as an
  // index: byte 0xC3 gives "%C3".
  for (unsigned char c : s) {
    if (((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) || c == '-' || c == '_' || c == '.' || c == '~' ||
        (keep_slash && c == '/')) {
      out += char(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string SigningKey(std::string_view secret, std::string_view day, std::string_view region,
                       std::string_view service) {
  // Each raw digest is the key of the next HMAC, so the order day, region, service is fixed, and
  // hex text in place of the bytes would give another key. The day has to match the one in the
  // credential scope.
  std::string k = asText(core::HmacSha256("AWS4" + std::string(secret), day));
  k = asText(core::HmacSha256(k, region));
  k = asText(core::HmacSha256(k, service));
  return asText(core::HmacSha256(k, "aws4_request"));
}

Signature Sign(const SignInput& in, const Credentials& creds) {
  // The map iterates in order of lower-case name, which the header block and the signed_headers
  // list both need.
  std::map<std::string, std::string> headers;  // lower-case name -> joined values
  for (const auto& [name, value] : in.headers) {
    std::string lower = core::AsciiLowerCopy(name);
    auto [it, fresh] = headers.emplace(lower, trimValue(value));
    if (!fresh) it->second += "," + trimValue(value);
  }
  Signature s;
  std::string canonical_headers;
  for (const auto& [name, value] : headers) {
    canonical_headers += name + ":" + value + "\n";
    if (!s.signed_headers.empty()) s.signed_headers += ';';
    s.signed_headers += name;
  }
  // canonical_headers already ends in a newline, so the one added after it makes the empty line
  // that closes the header block.
  s.canonical_request = in.method + "\n" + canonicalPath(in.path) + "\n" +
                        canonicalQuery(in.query) + "\n" + canonical_headers + "\n" +
                        s.signed_headers + "\n" + hexSha256(in.payload);
  // Taken from the same in.time as the full timestamp below, so the scope and the date cannot
  // disagree around midnight.
  std::string day = AmzDay(in.time);
  std::string scope = day + "/" + in.region + "/" + in.service + "/aws4_request";
  s.string_to_sign = std::string(kSigningAlgorithm) + "\n" + AmzDate(in.time) + "\n" + scope +
                     "\n" + hexSha256(s.canonical_request);
  std::string key = SigningKey(creds.secret_access_key, day, in.region, in.service);
  s.signature = core::HexEncode(asText(core::HmacSha256(key, s.string_to_sign)));
  s.authorization = std::string(kSigningAlgorithm) + " Credential=" + creds.access_key_id + "/" +
                    scope + ", SignedHeaders=" + s.signed_headers + ", Signature=" + s.signature;
  return s;
}

void SignRequest(xnet::Request& req, std::string_view payload, const Credentials& creds,
                 std::string_view region, std::string_view service, core::WallTime now) {
  // The Host header is set here, so the transport sends exactly what was signed.
  std::string host = req.url.Hostname();
  // A colon in the host name marks an IPv6 address, which needs brackets to stay apart from the
  // port: "::1" with port 8080 becomes "[::1]:8080".
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  std::string port = req.url.Port();
  // Only the scheme's own port is left out: 443 is dropped for https but kept for http.
  bool default_port = port.empty() || (req.url.scheme == "https" && port == "443") ||
                      (req.url.scheme == "http" && port == "80");
  if (!default_port) host += ":" + port;
  req.header.Set("Host", host);
  req.header.Set("X-Amz-Date", AmzDate(now));
  if (!creds.session_token.empty()) {
    req.header.Set("X-Amz-Security-Token", creds.session_token);
  } else {
    // A request signed earlier with temporary credentials may still carry their token, which would
    // not belong to these credentials.
    req.header.Del("X-Amz-Security-Token");
  }
  req.header.Del("Authorization");
  SignInput in;
  in.method = req.method;
  in.path = req.url.path;
  in.query = req.url.raw_query;
  // Runs after the headers above are set, so that Host, the date and any session token are covered
  // by the signature.
  for (const auto& [name, value] : req.header.Fields()) {
    if (!unsignable(core::AsciiLowerCopy(name))) in.headers.emplace_back(name, value);
  }
  in.payload = payload;
  in.region = std::string(region);
  in.service = std::string(service);
  in.time = now;
  req.header.Set("Authorization", Sign(in, creds).authorization);
}

}  // namespace aws
