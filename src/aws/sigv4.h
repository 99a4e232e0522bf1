// sigv4.h: Signature Version 4, the request signing of every AWS API: the
// canonical request, the string to sign, the derived signing key and the
// Authorization header.
//
//   aws::SignRequest(req, body, creds, "us-east-1", "ssm", clock.Now());
//   // req now carries Host, X-Amz-Date, X-Amz-Security-Token (with a
//   // session token) and Authorization.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "aws/credentials.h"
#include "core/clock.h"
#include "core/result.h"
#include "xnet/http.h"

namespace aws {

inline constexpr std::string_view kSigningAlgorithm = "AWS4-HMAC-SHA256";

// What the signature covers.
struct SignInput {
  std::string method;  // "GET", "POST", ...
  std::string path;    // as on the request line, still escaped; empty means "/"
  std::string query;   // the raw query text without "?", may be empty
  // Every header to sign, "host" and "x-amz-date" included; names in any case,
  // a name given twice has its values joined with ",".
  std::vector<std::pair<std::string, std::string>> headers;
  std::string_view payload;
  std::string region;
  std::string service;  // the signing name: "ssm", "ec2", "monitoring", ...
  core::WallTime time;
};

struct Signature {
  std::string canonical_request;
  std::string string_to_sign;
  std::string signed_headers;  // "content-type;host;x-amz-date"
  std::string signature;       // 64 lower-case hex digits
  std::string authorization;   // the Authorization header's value
};

// "20150830T123600Z" and "20150830" of a time, in UTC.
std::string AmzDate(core::WallTime t);
std::string AmzDay(core::WallTime t);

// The key derived from the secret for one day, region and service.
std::string SigningKey(std::string_view secret, std::string_view day, std::string_view region,
                       std::string_view service);

// Signs exactly what `in` holds (it adds no header).
Signature Sign(const SignInput& in, const Credentials& creds);

// RFC 3986 percent-encoding: every byte except A-Z a-z 0-9 - _ . ~ becomes
// "%XX" (upper-case hex); with keep_slash, "/" stays.
std::string UriEncode(std::string_view s, bool keep_slash = false);

// Sets Host, X-Amz-Date and, with a session token, X-Amz-Security-Token on the
// request, then signs its method, path, query, every header it carries except
// those that proxies and the transport may change (User-Agent, Expect,
// Content-Length, Connection, ...) and the payload, and sets Authorization.
void SignRequest(xnet::Request& req, std::string_view payload, const Credentials& creds,
                 std::string_view region, std::string_view service, core::WallTime now);

}  // namespace aws
