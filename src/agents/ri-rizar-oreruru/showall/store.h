// store.h: the latest known value of every server setting, written by the
// SHOW ALL poller and read by whoever needs a setting (start-up, replication
// state, slow-log lookup). Readers may ask before the first poll and wait.
//
//   showall::Default().SetVars(settings);                 // the poller
//   auto vars = showall::Default().GetVars(ctx);          // waits for the first store
//   if (!vars) ...settings unknown (ErrNotAvailable)...
//
// The agent uses the one store of Default(); tests make their own.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "core/context.h"
#include "core/error.h"
#include "core/latch.h"
#include "core/result.h"

namespace agents::ri_rizar_oreruru::showall {

using Vars = std::map<std::string, std::string>;

// "not available": nothing was stored before the reader's context ended.
const core::Error& ErrNotAvailable();

// How long a reader waits by default for the first SHOW ALL poll: the poller
// runs every second once connected, so this covers a slow first poll while
// never leaving a reader stuck when the poller is off or keeps failing.
inline constexpr core::Duration kDefaultWait = std::chrono::seconds(30);

class Store {
 public:
  // An empty map does nothing. Otherwise every entry is copied in, replacing
  // older values; names are never removed. The first such call opens the
  // store for readers.
  void SetVars(const Vars& vars);

  // A copy of every setting, once something has been stored; waits for that
  // until ctx ends (its deadline or a shut-down), then gives ErrNotAvailable.
  core::Result<Vars> GetVars(const core::Context& ctx);

  bool Ready() const { return ready_.IsSet(); }

  // The writer is gone without storing (switched off, or ended before its
  // first poll): readers, waiting or later, get ErrNotAvailable at once
  // instead of sitting out their deadline. A later store still opens it.
  void Abandon() { abandoned_.Set(); }

 private:
  mutable std::mutex mu_;
  Vars vars_;          // guarded by mu_
  core::Latch ready_;      // set by the first non-empty SetVars
  core::Latch abandoned_;  // set by Abandon
};

// The process's store.
Store& Default();

}  // namespace agents::ri_rizar_oreruru::showall
