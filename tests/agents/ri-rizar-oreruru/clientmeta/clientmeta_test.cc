// clientmeta_test.cc: the origin cache as the activity poller writes it and
// the sample intake reads it.
#include "agents/ri-rizar-oreruru/clientmeta/clientmeta.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace agents::ri_rizar_oreruru::clientmeta {
namespace {

using Opt = std::optional<std::string>;

// Each row hands CacheActivityRow the nullable columns of one activity row. The result must match
// whether the row names an origin, and an accepted row must then be readable under exactly that
// host:port key.
TEST(ClientMeta, WhichActivityRowsAreCachedAndUnderWhichOrigin) {
  struct Case {
    Opt addr;
    std::optional<int64_t> port;
    Opt user, db;
    std::string origin;  // empty: not cached
  };
  // The accepted ports run from 1 to 65534, so 0, 65535 and -1 are refused. An IPv6 address gets
  // brackets, since its own colons would otherwise run into the port: ::1 with port 1 becomes
  // [::1]:1.
  const std::vector<Case> kCases = {
      {"10.0.0.5", 5433, "alice", "shop", "10.0.0.5:5433"},
      {"2001:db8::1", 5433, "bob", "shop", "[2001:db8::1]:5433"},
      {"::1", 1, "bob", "shop", "[::1]:1"},
      {"[::1]", 5433, "bob", "shop", "[::1]:5433"},  // already bracketed
      {"10.0.0.6", 65534, "carol", "shop", "10.0.0.6:65534"},
      {"10.0.0.7", 0, "alice", "shop", ""},          // no client port
      {"10.0.0.7", 65535, "alice", "shop", ""},
      {"10.0.0.7", -1, "alice", "shop", ""},         // local socket reports -1
      {std::nullopt, 5433, "alice", "shop", ""},     // local socket: no address
      {"", 5433, "alice", "shop", ""},
      {"10.0.0.7", std::nullopt, "alice", "shop", ""},
      {"10.0.0.7", 5433, "", "shop", ""},
      {"10.0.0.7", 5433, "alice", std::nullopt, ""},
  };
  for (const auto& c : kCases) {
    // A fresh cache for each row, so that a length of zero proves this row stored nothing.
    Cache cache([] { return 100; });
    bool cached = cache.CacheActivityRow(c.addr, c.port, c.user, c.db);
    // The -9 stands for a null port in the failure message and keeps it apart from the row whose
    // port is -1.
    EXPECT_EQ(cached, !c.origin.empty()) << c.addr.value_or("null") << " " << c.port.value_or(-9);
    if (!cached) {
      EXPECT_EQ(cache.Len(), 0u);
      continue;
    }
    EXPECT_EQ(cache.GetClientMeta(c.origin), (Meta{*c.user, *c.db}));
  }
}

// Eviction goes by the order of writes. With room for two, the entries from oldest to newest go a
// b, then b c, then c b once b is written again, then b d.
TEST(ClientMeta, EvictionRefreshAndReplacementAtCapacityTwo) {
  Cache cache([] { return 2; });
  EXPECT_EQ(cache.Cap(), 0);  // made at the first write
  cache.CacheClientMeta("a:1", "ua", "da");
  cache.CacheClientMeta("b:1", "ub", "db");
  EXPECT_EQ(cache.Cap(), 2);
  // Reading a:1 does not make it recent: c:1 evicts it.
  EXPECT_EQ(cache.GetClientMeta("a:1").user, "ua");
  cache.CacheClientMeta("c:1", "uc", "dc");
  // A missing origin reads as an empty Meta, not as an error.
  EXPECT_EQ(cache.GetClientMeta("a:1"), Meta{});
  EXPECT_EQ(cache.Len(), 2u);
  // Re-caching b:1 refreshes it and replaces its pair: d:1 evicts c:1.
  cache.CacheClientMeta("b:1", "ub2", "db2");
  cache.CacheClientMeta("d:1", "ud", "dd");
  EXPECT_EQ(cache.GetClientMeta("b:1"), (Meta{"ub2", "db2"}));
  EXPECT_EQ(cache.GetClientMeta("c:1"), Meta{});
  EXPECT_EQ(cache.GetClientMeta("d:1"), (Meta{"ud", "dd"}));
  EXPECT_EQ(cache.Len(), 2u);
}

TEST(ClientMeta, CapacityBelowOneIsClampedAndReadOnceAtTheFirstWrite) {
  int asked = 0;
  int64_t cap = 0;
  // The callback captures cap by reference, so a second call would see 50; the count of calls
  // shows there is none.
  Cache cache([&] {
    ++asked;
    return cap;
  });
  cache.CacheClientMeta("a:1", "u", "d");
  cap = 50;  // too late: the capacity was read at the first write
  cache.CacheClientMeta("b:1", "u", "d");
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(cache.Cap(), 1);
  // A capacity of 0 is raised to 1, so b:1 pushes out a:1 and one entry remains.
  EXPECT_EQ(cache.Len(), 1u);
  EXPECT_EQ(cache.GetClientMeta("b:1").user, "u");
}

TEST(ClientMeta, OnlyPlaceholdersAreFilled) {
  Cache cache([] { return 10; });
  api_client::QuerySample before;
  before.User = kUnknownUser;
  before.Database = kUnknownDatabase;
  // The same origin is cached just below, so the sample stays unchanged because the cache is empty
  // and not because the origin is wrong.
  before.Origin = "10.0.0.5:5433";
  cache.AddClientMeta(before);  // before any write: unchanged
  EXPECT_EQ(before.User, kUnknownUser);
  cache.CacheClientMeta("10.0.0.5:5433", "alice", "shop");

  struct Case {
    std::string user, db, origin, want_user, want_db;
  };
  // User and database are filled independently: a real value in one stays while the placeholder
  // beside it is replaced. An origin that is not cached, or is empty, leaves both placeholders.
  const std::vector<Case> kCases = {
      {kUnknownUser, kUnknownDatabase, "10.0.0.5:5433", "alice", "shop"},
      {kUnknownUser, "other", "10.0.0.5:5433", "alice", "other"},
      {"bob", kUnknownDatabase, "10.0.0.5:5433", "bob", "shop"},
      {"bob", "other", "10.0.0.5:5433", "bob", "other"},
      {kUnknownUser, kUnknownDatabase, "10.0.0.9:5433", kUnknownUser, kUnknownDatabase},
      {kUnknownUser, kUnknownDatabase, "", kUnknownUser, kUnknownDatabase},
  };
  for (const auto& c : kCases) {
    api_client::QuerySample s;
    s.User = c.user;
    s.Database = c.db;
    s.Origin = c.origin;
    cache.AddClientMeta(s);
    EXPECT_EQ(s.User, c.want_user) << c.user << "/" << c.db << "@" << c.origin;
    EXPECT_EQ(s.Database, c.want_db) << c.user << "/" << c.db << "@" << c.origin;
  }
}

// Writers and readers on several threads (run under SANITIZE=thread too):
// every read sees a whole pair, and the map never outgrows the LRU.
TEST(ClientMeta, ConcurrentWritersAndReaders) {
  // Room for 64 of the 200 origins in use keeps evictions going while the readers look entries up.
  Cache cache([] { return 64; });
  std::atomic<bool> torn{false};
  std::vector<std::thread> threads;
  for (int w = 0; w < 4; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < 2000; ++i) {
        // The writers start 7 apart and wrap at 200, so they overlap on the same origins. User and
        // database both carry n, which makes a pair mixed from two entries detectable.
        std::string n = std::to_string((w * 7 + i) % 200);
        cache.CacheClientMeta("10.0.0." + n + ":5433", "u" + n, "d" + n);
      }
    });
  }
  for (int r = 0; r < 4; ++r) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        std::string n = std::to_string(i % 200);
        api_client::QuerySample s;
        s.User = kUnknownUser;
        s.Database = kUnknownDatabase;
        s.Origin = "10.0.0." + n + ":5433";
        cache.AddClientMeta(s);
        // A miss is legitimate, since the origin may be evicted or not yet written; then both
        // placeholders must still be there.
        bool filled = s.User != kUnknownUser;
        if (filled && (s.User != "u" + n || s.Database != "d" + n)) torn = true;
        if (!filled && s.Database != kUnknownDatabase) torn = true;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(torn.load());
  // Each writer passes through all 200 origins, so after the joins the cache is exactly full.
  EXPECT_EQ(cache.Len(), 64u);
}

}  // namespace
}  // namespace agents::ri_rizar_oreruru::clientmeta
