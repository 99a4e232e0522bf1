// response.cc: answer headers and the meta map.
#include "api-client/response.h"

namespace api_client {

std::map<std::string, std::string> ApiResponse::Meta() const {
  constexpr std::string_view kMeta = "X-Qv-Meta-";
  std::map<std::string, std::string> out;
  for (const auto& [name, value] : header.Fields()) {
    size_t at = name.find(kMeta);
    if (at == std::string::npos) continue;
    std::string key = name;
    key.erase(at, kMeta.size());
    out.emplace(key, value);  // the first value of the name
  }
  return out;
}

}  // namespace api_client
