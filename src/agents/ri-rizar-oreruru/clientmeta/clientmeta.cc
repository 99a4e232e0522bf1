// clientmeta.cc: the origin -> (user, database) cache.
#include "agents/ri-rizar-oreruru/clientmeta/clientmeta.h"

#include <algorithm>

#include "agents/common/paths.h"

namespace agents::ri_rizar_oreruru::clientmeta {

std::string Origin(std::string_view addr, int64_t port) {
  return agents::common::JoinOrigin(addr, std::to_string(port));
}

Cache::Cache(std::function<int64_t()> capacity) : capacity_(std::move(capacity)) {}

void Cache::CacheClientMeta(std::string_view origin, std::string user, std::string database) {
  std::lock_guard lk(mu_);
  // capacity_ runs with mu_ held, and the mutex is not recursive, so the callback must not call
  // back into this cache.
  if (!lru_) {
    int64_t want = capacity_ ? capacity_() : 1;
    // The list indexes are 32-bit with one value reserved.
    const int64_t kMaxCap = static_cast<int64_t>(proto::utils::stringlru::kNoIdx) - 1;
    // Clamping happens in 64 bits before the narrowing cast, so an oversized setting becomes
    // kMaxCap instead of wrapping, and 0 or a negative one becomes 1.
    auto cap = static_cast<proto::utils::stringlru::IdxType>(std::clamp<int64_t>(want, 1, kMaxCap));
    // The map grows with the origins seen, like the list: reserving it for
    // the capacity up front held a bucket array for thousands of entries.
    lru_ = std::make_unique<proto::utils::stringlru::Lru>(cap);
  }
  auto pushed = lru_->Push(std::string(origin));
  // Dropping the evicted origin here keeps the map in step with the list; without it meta_ would
  // grow past the capacity. With room for two, writing A, B, then C removes A from both.
  if (pushed.status == proto::utils::kEvicted) meta_.erase(pushed.evicted);
  auto it = meta_.find(origin);
  if (it == meta_.end()) {
    meta_.emplace(std::string(origin), Meta{std::move(user), std::move(database)});
  } else {
    it->second = Meta{std::move(user), std::move(database)};
  }
}

bool Cache::CacheActivityRow(const std::optional<std::string>& client_addr,
                             std::optional<int64_t> client_port, const std::optional<std::string>& user,
                             const std::optional<std::string>& database) {
  if (!client_addr || client_addr->empty()) return false;
  if (!client_port || *client_port <= 0 || *client_port >= 65535) return false;
  if (!user || user->empty() || !database || database->empty()) return false;
  // The key must be built by Origin, since AddClientMeta looks entries up by the sample's Origin
  // text.
  CacheClientMeta(Origin(*client_addr, *client_port), *user, *database);
  return true;
}

Meta Cache::GetClientMeta(std::string_view origin) const {
  std::lock_guard lk(mu_);
  auto it = meta_.find(origin);
  // The pair is copied while the lock is held, so a later eviction or overwrite cannot touch the
  // caller's result.
  return it == meta_.end() ? Meta{} : it->second;
}

void Cache::AddClientMeta(api_client::QuerySample& sample) const {
  const bool user_unknown = sample.User == kUnknownUser;
  const bool db_unknown = sample.Database == kUnknownDatabase;
  // A sample with neither placeholder leaves before the lock is taken.
  if (!user_unknown && !db_unknown) return;
  Meta m = GetClientMeta(sample.Origin);
  // An empty user stands for "no entry", so the placeholders stay; a pair stored with an empty
  // user counts as missing too, even if it has a database.
  if (m.user.empty()) return;
  if (user_unknown) sample.User = std::move(m.user);
  if (db_unknown) sample.Database = std::move(m.database);
}

size_t Cache::Len() const {
  std::lock_guard lk(mu_);
  return meta_.size();
}

int64_t Cache::Cap() const {
  std::lock_guard lk(mu_);
  return lru_ ? lru_->Cap() : 0;
}

}  // namespace agents::ri_rizar_oreruru::clientmeta
