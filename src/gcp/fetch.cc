// fetch.cc: bounded HTTP exchanges for the Google client.
#include "gcp/fetch.h"

#include "api-client/url.h"

namespace gcp::internal {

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

std::string Form(std::initializer_list<std::pair<std::string_view, std::string_view>> pairs) {
  std::string out;
  for (const auto& [k, v] : pairs) {
    if (!out.empty()) out += '&';
    out += api_client::QueryEscape(k);
    out += '=';
    out += api_client::QueryEscape(v);
  }
  return out;
}

}  // namespace gcp::internal
