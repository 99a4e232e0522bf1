// param_store.h: the cloud parameter store as the option set sees it: one
// request for the parameters directly below a path, page by page.
//
// The option set only reads through this interface; the real client (signed
// requests to the cloud's parameter service) plugs in through a factory, and
// tests plug in a double.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"

namespace config {

struct GetParametersByPathRequest {
  std::string path;                       // ends with "/"
  bool with_decryption = true;            // encrypted values come back decrypted
  bool recursive = false;                 // only the parameters directly below path
  std::optional<std::string> next_token;  // absent on the first page
};

struct Parameter {
  std::optional<std::string> name;  // the full path of the parameter
  std::optional<std::string> value;
};

struct ParametersPage {
  std::vector<std::optional<Parameter>> parameters;  // absent entries are skipped
  std::optional<std::string> next_token;             // absent on the last page
};

class ParameterStore {
 public:
  virtual ~ParameterStore() = default;
  // One page. An error is the request's failure; an absent page means the
  // request ended without a response.
  virtual core::Result<std::optional<ParametersPage>> GetParametersByPath(
      const GetParametersByPathRequest& request) = 0;
};

// Makes the client from the process's default cloud configuration. An error
// is a failure to set that configuration up; a null client means none could
// be made.
using ParameterStoreFactory = std::function<core::Result<std::unique_ptr<ParameterStore>>()>;

}  // namespace config
