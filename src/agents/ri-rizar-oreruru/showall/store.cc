// store.cc: the settings store.
#include "agents/ri-rizar-oreruru/showall/store.h"

#include "core/select.h"

namespace agents::ri_rizar_oreruru::showall {

const core::Error& ErrNotAvailable() {
  static const core::Error e = core::Error::Sentinel("not available");
  return e;
}

void Store::SetVars(const Vars& vars) {
  if (vars.empty()) return;
  {
    std::lock_guard lk(mu_);
    for (const auto& [k, v] : vars) vars_[k] = v;
  }
  ready_.Set();
}

core::Result<Vars> Store::GetVars(const core::Context& ctx) {
  if (!ready_.IsSet()) {
    bool ready = false;
    core::Select()
        .Done(ready_, [&] { ready = true; })
        .Done(abandoned_, [] {})
        .Done(ctx.Done(), [] {})
        .Wait();
    // Both may be set at once: a store that arrived wins.
    if (!ready && !ready_.IsSet()) return ErrNotAvailable();
  }
  std::lock_guard lk(mu_);
  return vars_;
}

Store& Default() {
  static Store* s = new Store();  // lives for the process; readers may outlive main's locals
  return *s;
}

}  // namespace agents::ri_rizar_oreruru::showall
