// fetch.cc: one bounded HTTP exchange.
#include "aws/fetch.h"

namespace aws::internal {

core::Result<Answer> Exchange(const xnet::Client& http, xnet::Request req) {
  auto resp = http.Do(std::move(req));
  if (!resp) return resp.error();
  Answer a;
  a.status = (*resp)->status_code;
  a.status_text = (*resp)->status;
  a.header = (*resp)->header;
  auto body = (*resp)->ReadAll(kMaxAnswerBytes);
  (*resp)->Close();
  if (!body) return body.error();
  a.body = std::move(*body);
  return a;
}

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
