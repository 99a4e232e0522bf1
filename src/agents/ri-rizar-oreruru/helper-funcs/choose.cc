// choose.cc: picking the helper-function set for a server version.
#include "agents/ri-rizar-oreruru/helper-funcs/catalogue.h"

#include "core/format.h"

namespace agents::ri_rizar_oreruru::helper_funcs {

// Scans the whole catalogue and keeps the best key so far, so the sets' order does not matter; the
// result points into the catalogue, which must outlive it.
core::Result<CompatibleSet> GetCompatibleFunctions(const core::version::Version& server,
                                                   const FuncCatalogue& catalogue) {
  CompatibleSet best;
  for (const auto& set : catalogue) {
    auto key = core::version::NewGeneric(set.key);
    // One unparsable key fails the call, even after a fitting set was found.
    if (!key) return key.error();
    if (core::version::Compare(*key, server) > 0) continue;
    // For server 9.5.0, 9.4 replaces 9.2 and 9.6 is skipped above; of equal keys the first stays.
    if (best.set == nullptr || core::version::Compare(*key, best.key) > 0) {
      best.key = *key;
      best.set = &set;
    }
  }
  if (best.set == nullptr) {
    return core::Error(
        core::Sprintf("no compatible helper functions found for dbVersion: %s", server.String()));
  }
  return best;
}

}  // namespace agents::ri_rizar_oreruru::helper_funcs
