// fetch.h: one HTTP exchange of the Google client with its answer read into
// memory under a bound.
#pragma once

#include <string>
#include <string_view>

#include "core/result.h"
#include "xnet/http.h"
#include "xnet/transport.h"

namespace gcp::internal {

// API answers are read whole: a broken or hostile endpoint must not make the
// agent buffer without bound.
inline constexpr size_t kMaxAnswerBytes = 16u << 20;

struct Answer {
  int status = 0;
  std::string status_text;  // "200 OK"
  xnet::Header header;
  std::string body;
};

// Transport failures are errors; every status is an answer.
core::Result<Answer> Exchange(const xnet::Client& http, xnet::Request req);

// application/x-www-form-urlencoded pairs, in the order given.
std::string Form(std::initializer_list<std::pair<std::string_view, std::string_view>> pairs);

}  // namespace gcp::internal
