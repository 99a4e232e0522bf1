// fetch.h: one HTTP exchange of the Google client with its answer read into
// memory under a bound.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "core/result.h"
#include "xnet/http.h"
#include "xnet/transport.h"
#include "xnet/whole.h"

namespace gcp::internal {

// API answers are read whole: a broken or hostile endpoint must not make the
// agent buffer without bound.
inline constexpr size_t kMaxAnswerBytes = 16u << 20;

using Answer = xnet::WholeAnswer;

// Transport failures are errors; every status is an answer.
inline core::Result<Answer> Exchange(const xnet::Client& http, xnet::Request req) {
  return xnet::FetchWhole(http, std::move(req), kMaxAnswerBytes);
}

// application/x-www-form-urlencoded pairs, in the order given.
std::string Form(std::initializer_list<std::pair<std::string_view, std::string_view>> pairs);

}  // namespace gcp::internal
