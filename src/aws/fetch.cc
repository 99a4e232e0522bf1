// fetch.cc: plain GET and PUT requests with a bounded answer.
#include "aws/fetch.h"

namespace aws::internal {

core::Result<Answer> Simple(const xnet::Client& http, const core::Context& ctx,
                            std::string_view method, std::string_view url,
                            const std::vector<std::pair<std::string, std::string>>& headers) {
  auto req = xnet::NewRequest(ctx, method, url);
  if (!req) return req.error();
  for (const auto& [k, v] : headers) req->header.Set(k, v);
  if (method == "PUT") req->SetBody("");
  return Exchange(http, std::move(*req));
}

}  // namespace aws::internal
