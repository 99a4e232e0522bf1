// response.h: the answer of one API call and what every endpoint operation
// returns.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "core/error.h"
#include "xnet/http.h"

namespace api_client {

// The HTTP answer of one call, read directly by callers.
struct ApiResponse {
  std::string status;           // the status line's text, "200 OK"
  int64_t status_code = 0;
  xnet::Header header;          // names canonical, in arrival order
  int64_t content_length = -1;  // declared length, -1 when unknown
  // The request that produced it.
  std::string method;
  std::string url;

  // First value of an answer header, or empty.
  std::string Header(std::string_view name) const { return header.Get(name); }
  // For every header whose name holds "X-Qv-Meta-": the name without that text
  // (first occurrence) mapped to the first value.
  std::map<std::string, std::string> Meta() const;
};

// What a call returns: the answer when one arrived, and the error when the
// call failed. Both may be present (a 404 with its answer).
struct Reply {
  std::optional<ApiResponse> response;
  std::optional<core::Error> error;

  bool ok() const { return !error.has_value(); }
  // The answer's status code, 0 without an answer.
  int64_t StatusCode() const { return response ? response->status_code : 0; }
  // The error text, empty when the call succeeded.
  std::string ErrorText() const { return error ? error->text() : std::string(); }
};

// A call that also produces a value.
template <class T>
struct ReplyOf {
  T value{};
  Reply reply;
};

}  // namespace api_client
