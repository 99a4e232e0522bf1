// fetch.h: one plain HTTP exchange with a bounded answer, for the metadata
// and container credential endpoints and the AWS API client.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/result.h"
#include "xnet/http.h"
#include "xnet/transport.h"
#include "xnet/whole.h"

namespace aws::internal {

// Answers are read into memory: a broken or hostile endpoint must not make
// the agent buffer without bound.
inline constexpr size_t kMaxAnswerBytes = 16u << 20;

using Answer = xnet::WholeAnswer;

// Sends the request (already carrying its headers and body) and reads the
// whole answer. Transport failures are errors; every status is an answer.
inline core::Result<Answer> Exchange(const xnet::Client& http, xnet::Request req) {
  return xnet::FetchWhole(http, std::move(req), kMaxAnswerBytes);
}

// A GET or PUT with headers and an empty body.
core::Result<Answer> Simple(const xnet::Client& http, const core::Context& ctx,
                            std::string_view method, std::string_view url,
                            const std::vector<std::pair<std::string, std::string>>& headers);

}  // namespace aws::internal
