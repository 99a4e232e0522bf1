// answer.h: the last steps of a call shared by the service API client and the
// security-gateway client: the answer described, its body into the caller's
// target, and the rest read to its end with an unexpected payload reported;
// and the answer made up locally for a write in read-only mode.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "api-client/body.h"
#include "api-client/response.h"
#include "core/error.h"
#include "xnet/http.h"

namespace api_client {

class Logger;

// Answers are held in memory to be decoded: a hostile or broken server must
// not make the agent buffer without bound.
inline constexpr size_t kMaxAnswerBody = 32u << 20;
// An unexpected body is read past this only to close the connection.
inline constexpr uint64_t kMaxLeftover = 32u << 20;
// How much of an unexpected body the warning shows.
inline constexpr size_t kPayloadSample = 50;

// The answer as the caller sees it: status, header and declared length, with
// the request's method and its URL (credentials redacted) beside them.
ApiResponse DescribeAnswer(const xnet::Response& resp, std::string_view method,
                           std::string sent_url);

// Read-only mode: a write is answered "200 OK" with no body, and nothing is
// sent.
Reply ReadOnlyReply(std::string_view method);

// Reads the body into the target (a byte sink or a value decoded from JSON).
// An empty or blank body is an error ("unexpected EOF") only when the answer
// announced a positive length. Returns the read or decoding error, if any.
std::optional<core::Error> ReadIntoTarget(xnet::Response& resp, const Target& target,
                                          int64_t content_length);

// Reads what is left of the body (at most kMaxLeftover bytes) so the
// connection can be reused; when `log` is set and the body was read without
// error and is not empty, warns "%s %s unexpected payload[%d] %q" with the
// method, path, length and the first bytes, control bytes as "."; with
// `show_sample` false the bytes are left out ("(not shown)" in their place).
void DrainAnswer(xnet::Response& resp, std::string_view method, std::string_view path,
                 Logger* log, bool show_sample = true);

}  // namespace api_client
