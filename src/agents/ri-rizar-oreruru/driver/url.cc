// url.cc: the connection URL of a credentials map.
//
//   postgres://USER:PASS@HOST:PORT/DB?sslmode=...&statement_timeout=10000
//
// User, password and database are percent-encoded (every byte but ASCII
// letters, digits and - . _ ~), so '@', ':', '/', '+', '%' and blanks read
// back unchanged through the client's decoder; the query is form-encoded with
// keys in ascending order; an IPv6 literal host goes in brackets (once). A host that
// names a Unix-domain socket's folder ("/var/run/postgresql") is
// percent-encoded like the user: written as it stands, its slashes would end
// the host and the folder would be read as the database's name. Any other
// host and the port are encoded the same way (a name or address is left as it
// is): they come from the credentials, and a '/', '?', '#' or '@' in them would
// end the authority early, so that the rest would be read as the database and
// as settings of its own choosing ("db/x?sslmode=disable&a=" turned TLS off).
// An encoded port is no longer digits, and the client refuses the URL.
#include "agents/ri-rizar-oreruru/driver/driver.h"

#include <map>

#include "api-client/url.h"

namespace agents::ri_rizar_oreruru::driver {
namespace {

std::string get(const Creds& c, const char* key) {
  auto it = c.find(key);
  return it == c.end() ? std::string() : it->second;
}

bool unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

std::string escape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (unreserved(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

}  // namespace

std::string ConnectionURL(const Creds& creds, bool bouncer) {
  std::string url = "postgres://";
  url += escape(get(creds, "user"));
  url += ':';
  url += escape(get(creds, "pass"));
  url += '@';
  std::string host = get(creds, "host");
  if (host.starts_with('/') || host.find(':') == std::string::npos) {
    host = escape(host);
  } else if (host.find(':') != std::string::npos) {
    // An IPv6 literal may already stand in its URL form ("[::1]": binding
    // items and hand-written credentials give it so); a second pair of
    // brackets would make the URL unreadable. A zone ("fe80::1%eth0") is
    // written as "%25": a bare '%' would be read as an escape. A host in its
    // URL form may carry the zone already escaped ("[fe80::1%25eth0]"): that
    // "%25" stands as it is, or the zone would reach the server as "25eth0".
    std::string_view lit = host;
    const bool url_form = lit.size() >= 2 && lit.front() == '[' && lit.back() == ']';
    if (url_form) lit = lit.substr(1, lit.size() - 2);
    std::string bracketed = "[";
    for (size_t i = 0; i < lit.size(); ++i) {
      if (lit[i] == '%') {
        bracketed += "%25";
        if (url_form && lit.substr(i + 1, 2) == "25") i += 2;
      } else if (lit[i] == ':') {
        bracketed += ':';
      } else {
        bracketed += escape(lit.substr(i, 1));
      }
    }
    host = bracketed + "]";
  }
  url += host;
  url += ':';
  url += escape(get(creds, "port"));
  if (std::string db = get(creds, "db"); !db.empty()) {
    url += '/';
    url += escape(db);
  }
  api_client::Params q;
  std::string mode = get(creds, "sslMode");
  if (get(creds, "sslEnabled") == "true" && !mode.empty() && mode != "disable") {
    q["sslmode"] = mode;
    if (auto v = get(creds, "sslCert"); !v.empty()) q["sslcert"] = v;
    if (auto v = get(creds, "sslKey"); !v.empty()) q["sslkey"] = v;
    if (auto v = get(creds, "sslCA"); !v.empty()) q["sslrootcert"] = v;
  } else {
    q["sslmode"] = "disable";
  }
  if (!bouncer) q["statement_timeout"] = kStatementTimeoutMs;
  url += api_client::BuildQueryString(&q);
  return url;
}

}  // namespace agents::ri_rizar_oreruru::driver
