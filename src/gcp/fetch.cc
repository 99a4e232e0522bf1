// fetch.cc: form bodies for the Google client's token requests.
#include "gcp/fetch.h"

#include "api-client/url.h"

namespace gcp::internal {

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
