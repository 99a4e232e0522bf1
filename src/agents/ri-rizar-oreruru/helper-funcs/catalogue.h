// catalogue.h: the helper-function catalogues, keyed by the oldest server
// version each set is written for, and the choice of a set for a server.
#pragma once

#include <string>
#include <vector>

#include "core/result.h"
#include "core/version/version.h"

namespace agents::ri_rizar_oreruru::helper_funcs {

struct FuncSet {
  std::string key;                      // "9.6": read as a lenient version
  std::vector<std::string> statements;  // CREATE OR REPLACE FUNCTION ..., in order
};
// Sets in ascending key order.
using FuncCatalogue = std::vector<FuncSet>;

// Keys 8.4, 9.0, 9.2, 9.4, 9.6; eight functions each.
const FuncCatalogue& BaseFuncSets();
// Keys 8.4, 9.0, 9.2 (five functions) and 9.4, 9.6, 10.0, 13.0 (seven).
const FuncCatalogue& OffHostFuncSets();

struct CompatibleSet {
  core::version::Version key;
  const FuncSet* set = nullptr;
};

// The set with the greatest key not above the server's version. Errors: a key
// that does not parse, or "no compatible helper functions found for
// dbVersion: X.Y.Z".
core::Result<CompatibleSet> GetCompatibleFunctions(const core::version::Version& server,
                                                   const FuncCatalogue& catalogue);

}  // namespace agents::ri_rizar_oreruru::helper_funcs
