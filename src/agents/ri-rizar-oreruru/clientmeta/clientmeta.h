// clientmeta.h: who is behind each client connection of the monitored server.
// The activity poller writes the user and database of every client origin it
// sees in pg_stat_activity; the sniffer's sample intake fills the
// "unknown_user" / "unknown_database" placeholders of a sample from the entry
// of the sample's origin.
//
// One cache per process, made by start-up and handed to both tasks:
//   static clientmeta::Cache cache([] { return metricagent::Common().max_query_slots; });
//   co.hook = [](api_client::QuerySample* s) { cache.AddClientMeta(*s); };   // sniffer intake
//   ... activity env.client_meta = &cache;                                      // activity poller
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "agents/proto/utils/stringlru/stringlru.h"
#include "api-client/event_records.h"

namespace agents::ri_rizar_oreruru::clientmeta {

inline constexpr char kUnknownUser[] = "unknown_user";
inline constexpr char kUnknownDatabase[] = "unknown_database";

struct Meta {
  std::string user;
  std::string database;
  bool operator==(const Meta&) const = default;
};

// The origin the sniffer writes into its samples: "addr:port", an IPv6
// address (a ':' and no '[') in brackets: "[2001:db8::1]:5433".
std::string Origin(std::string_view addr, int64_t port);

class Cache {
 public:
  // `capacity` is asked once, at the first write (start-up may still raise
  // max-query-slots before the poller's first cycle); below 1 counts as 1,
  // since an LRU of no entries cannot hold the entry just written.
  explicit Cache(std::function<int64_t()> capacity);

  // cacheClientMeta: stores or replaces the origin's pair and makes it the
  // most recent; a full cache forgets its least recently written origin.
  void CacheClientMeta(std::string_view origin, std::string user, std::string database);

  // One pg_stat_activity row: cached only with an address, a port in
  // 1..65534, a user and a database (local-socket sessions have no address;
  // 0 and 65535 are not client ports the sniffer reports). True when cached.
  bool CacheActivityRow(const std::optional<std::string>& client_addr,
                        std::optional<int64_t> client_port, const std::optional<std::string>& user,
                        const std::optional<std::string>& database);

  // getClientMeta: a copy of the origin's pair, or two empty texts. Reading
  // does not change which origin is evicted next.
  Meta GetClientMeta(std::string_view origin) const;

  // addClientMeta: replaces the two placeholders of the sample from its
  // origin's entry; a known user or database is never replaced.
  void AddClientMeta(api_client::QuerySample& sample) const;

  size_t Len() const;
  // 0 before the first write.
  int64_t Cap() const;

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::function<int64_t()> capacity_;
  mutable std::mutex mu_;
  // Both made at the first write; the map holds exactly the LRU's origins.
  std::unique_ptr<proto::utils::stringlru::Lru> lru_;                  // guarded by mu_
  std::unordered_map<std::string, Meta, Hash, std::equal_to<>> meta_;  // guarded by mu_
};

}  // namespace agents::ri_rizar_oreruru::clientmeta
