// endpoint.cc: endpoint overrides and the regional default.
#include "aws/endpoint.h"

#include "core/ascii.h"

namespace aws {

std::string EndpointVariable(const ServiceInfo& svc) {
  std::string v = "AWS_ENDPOINT_URL_";
  for (char c : svc.id) v += (c == ' ' || c == '-') ? '_' : core::AsciiUpper(c);
  return v;
}

std::string ResolveEndpoint(const Env& env, const ServiceInfo& svc, const std::string& region) {
  if (!env.IsTrue("AWS_IGNORE_CONFIGURED_ENDPOINT_URLS")) {
    for (const std::string& var : {EndpointVariable(svc), std::string("AWS_ENDPOINT_URL")}) {
      // Trailing slashes are cut so that a path can be appended. A value of only "/" thus ends up
      // empty and counts as unset, and the next variable is tried.
      std::string url = env.Value(var);
      while (!url.empty() && url.back() == '/') url.pop_back();
      if (!url.empty()) return url;
    }
  }
  if (region.empty()) return "";
  // rfind from position 0 can match only at the start, so "cn-north-1" gets the .cn suffix and
  // "us-east-1" does not.
  std::string suffix = region.rfind("cn-", 0) == 0 ? ".amazonaws.com.cn" : ".amazonaws.com";
  return "https://" + std::string(svc.endpoint_prefix) + "." + region + suffix;
}

}  // namespace aws
