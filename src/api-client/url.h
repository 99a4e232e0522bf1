// url.h: the URL pieces of an API call: query strings, the checked request
// URL, and the key under which a call's traffic is counted.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "core/result.h"

namespace api_client {

using Params = std::map<std::string, std::string>;

// Form escaping: a space becomes "+", every byte other than ASCII letters,
// digits and - _ . ~ becomes "%" and two upper-case hexadecimal digits.
std::string QueryEscape(std::string_view s);

// "" for no parameters, else "?" and the pairs key=value in ascending key
// order, joined by "&", keys and values form-escaped.
std::string BuildQueryString(const Params* params);

// Checks a request URL and returns it as it goes on the request line: the
// scheme must be http or https with a host; control characters are refused;
// a "%" must start an escape of two hexadecimal digits; bytes that may not
// appear in a URL (blanks, quotes, angle brackets, non-ASCII...) are escaped.
// Path values are placed into paths unescaped, so this is what keeps a value
// from breaking the request line.
core::Result<std::string> CheckRequestUrl(std::string_view url);

// The endpoint key of a path: the first segment after the leading "/", up to
// the next "/" (a query string carried in the path stays in it), or "_" when
// that is empty or the path does not start with "/" and hold more.
std::string TrafficKey(std::string_view path);

}  // namespace api_client
