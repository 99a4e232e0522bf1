// ssm.h: the cloud parameter store behind the option `parameter-store-prefix`:
// GetParametersByPath over the AWS layer, one page per call, plugged into the
// option set through its factory at the agent's entry:
//
//   cfg.SetParameterStoreFactory(aws::ssm::StoreFactory());
#pragma once

#include <memory>
#include <optional>

#include "aws/client.h"
#include "aws/config.h"
#include "config/param_store.h"
#include "core/context.h"

namespace aws::ssm {

class Store final : public config::ParameterStore {
 public:
  explicit Store(aws::Client client, core::Context ctx = core::Context::Background())
      : client_(std::move(client)), ctx_(std::move(ctx)) {}

  // One page. AWS error answers and transport failures are errors (after the
  // client's retries of transient ones); an answer that is not a JSON object
  // is an error too.
  core::Result<std::optional<config::ParametersPage>> GetParametersByPath(
      const config::GetParametersByPathRequest& request) override;

 private:
  aws::Client client_;
  core::Context ctx_;
};

// Loads the process's default AWS configuration (region, credential chain,
// endpoint overrides) when the option set first needs the store; a broken
// configuration file is the factory's error. `opts` are for tests.
config::ParameterStoreFactory StoreFactory(aws::LoadOptions opts = {});

// The body of the page's answer as the option set wants it (exposed for the
// fuzz target and the corrupt-answer tests).
core::Result<config::ParametersPage> DecodePage(const core::Json& answer);

}  // namespace aws::ssm
