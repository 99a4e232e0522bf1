// config.cc: the default configuration from the environment and files.
#include "aws/config.h"

#include "aws/ini.h"

namespace aws {

// Assembles the AWS configuration: LoadDefaultConfig fills environment, HTTP client and clock
// first, because the region lookup and the default credential chain are built from them.
// ResolveRegion tells "no region found", an empty string, from a config file that exists but
// cannot be used, an error.
const core::Error& ErrNoRegion() {
  static const core::Error e =
      core::Error::Sentinel("no AWS region: set AWS_REGION or region in the AWS config file");
  return e;
}

core::Result<std::string> ResolveRegion(const Env& env) {
  // A variable set to an empty string counts as unset, and the search goes on.
  for (const char* var : {"AWS_REGION", "AWS_DEFAULT_REGION"}) {
    if (std::string r = env.Value(var); !r.empty()) return r;
  }
  std::string path = ConfigFilePath(env);
  if (path.empty()) return std::string();
  auto sections = ReadIniFile(path);
  if (!sections) {
    if (sections.error().Is(core::ErrNotFound())) return std::string();
    return sections.error();
  }
  std::string profile = ProfileName(env);
  // The config file names its sections unevenly: "default" stands alone, while a profile "dev" is
  // under "profile dev".
  auto it = sections->find(profile == "default" ? profile : "profile " + profile);
  if (it == sections->end()) return std::string();
  auto r = it->second.find("region");
  return r == it->second.end() ? std::string() : r->second;
}

core::Result<Config> LoadDefaultConfig(const LoadOptions& opts) {
  Config cfg;
  cfg.env = opts.env ? *opts.env : Env::Process();
  cfg.http = opts.http ? *opts.http : xnet::DefaultClient();
  cfg.clock = opts.clock;
  // A region given by the caller skips ResolveRegion, so a malformed config file does not fail the
  // load at this step.
  if (!opts.region.empty()) {
    cfg.region = opts.region;
  } else {
    auto r = ResolveRegion(cfg.env);
    if (!r) return r.error();
    cfg.region = *r;
  }
  cfg.credentials = opts.credentials ? opts.credentials : DefaultChain(cfg.env, cfg.http, cfg.clock);
  return cfg;
}

}  // namespace aws
