// ssm.cc: GetParametersByPath pages for the option set.
#include "aws/ssm/ssm.h"

namespace aws::ssm {
namespace {

// Fetches parameters from AWS Systems Manager one page at a time. The factory loads the AWS
// configuration and builds a Store; each GetParametersByPath call sends one JSON request and
// passes the answer to DecodePage. The caller continues the listing by putting the returned
// next_token into its next request.
std::optional<std::string> textMember(const core::Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

core::Result<config::ParametersPage> DecodePage(const core::Json& answer) {
  if (!answer.is_object()) return core::Error("SSM GetParametersByPath: answer is not a JSON object");
  config::ParametersPage page;
  // A missing or null list gives a page without parameters, not an error; another type is refused.
  if (auto it = answer.find("Parameters"); it != answer.end() && !it->is_null()) {
    if (!it->is_array()) return core::Error("SSM GetParametersByPath: Parameters is not a list");
    for (const auto& p : *it) {
      if (!p.is_object()) {
        page.parameters.emplace_back(std::nullopt);  // skipped by the reader
        continue;
      }
      page.parameters.emplace_back(config::Parameter{textMember(p, "Name"), textMember(p, "Value")});
    }
  }
  // Stays empty when the answer has no text token.
  page.next_token = textMember(answer, "NextToken");
  return page;
}

core::Result<std::optional<config::ParametersPage>> Store::GetParametersByPath(
    const config::GetParametersByPathRequest& request) {
  core::Json in = {{"Path", request.path},
                   {"WithDecryption", request.with_decryption},
                   {"Recursive", request.recursive}};
  // Left out entirely when there is no token, as for a first page.
  if (request.next_token) in["NextToken"] = *request.next_token;
  auto out = client_.Json(ctx_, "GetParametersByPath", in);
  if (!out) return out.error();
  auto page = DecodePage(*out);
  if (!page) return page.error();
  return std::optional<config::ParametersPage>(std::move(*page));
}

config::ParameterStoreFactory StoreFactory(aws::LoadOptions opts) {
  // opts is captured by value, so the factory may run long after StoreFactory returns; each run
  // loads the configuration afresh.
  return [opts]() -> core::Result<std::unique_ptr<config::ParameterStore>> {
    auto cfg = aws::LoadDefaultConfig(opts);
    if (!cfg) return cfg.error();
    return std::unique_ptr<config::ParameterStore>(
        new Store(aws::Client(std::move(*cfg), aws::services::kSSM)));
  };
}

}  // namespace aws::ssm
