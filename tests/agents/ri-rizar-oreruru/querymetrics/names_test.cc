// names_test.cc: suffixes, the values that are sent, and the prefixes of each
// dimension, as tables.
#include "agents/ri-rizar-oreruru/querymetrics/names.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "agents/ri-rizar-oreruru/statements/types.h"
#include "fake_provider.h"

namespace agents::ri_rizar_oreruru::querymetrics {
namespace {

// Checks how per-statement rates and a provider key become named specimens. AddMetrics takes
// prefix functions and a rate table and appends holders to a list; a holder builds its name, value
// and type when Specimen() is called, which is also where a failing prefix shows up. The prefix
// factories are tested apart from that: each turns a key and a provider into prefix functions,
// whose results are compared with a table. The helper here supplies a constant prefix, so naming
// can be tested without a provider.
PrefixFunc fixed(std::string p) {
  return [p]() -> core::Result<std::string> { return p; };
}

TEST(Names, EighteenSuffixesInOrderTimeFirst) {
  StmtParsedSummary rates;
  // Slot i holds i + 1, so each value identifies its slot and a swapped suffix shows up. Slot 1
  // (value 2) must come out first as p.time_us, ahead of slot 0 (value 1) as p.tput.
  for (size_t i = 0; i < kNumCounters; ++i) rates.v[i] = static_cast<double>(i + 1);
  std::vector<SpecimenHolder> list;
  AddMetrics(list, {fixed("p")}, rates);
  const std::vector<std::pair<std::string, double>> want = {
      {"p.time_us", 2},
      {"p.tput", 1},
      {"p.affected_rows.tput", 3},
      {"p.shared_blks_hit.tput", 4},
      {"p.shared_blks_read.tput", 5},
      {"p.shared_blks_dirtied.tput", 6},
      {"p.shared_blks_written.tput", 7},
      {"p.local_blks_hit.tput", 8},
      {"p.local_blks_read.tput", 9},
      {"p.local_blks_dirtied.tput", 10},
      {"p.local_blks_written.tput", 11},
      {"p.temp_blks_read.tput", 12},
      {"p.temp_blks_written.tput", 13},
      {"p.blk_read_time.tput", 14},
      {"p.blk_write_time.tput", 15},
      {"p.plans.tput", 16},
      {"p.plan_time.tput", 17},
      {"p.wal_bytes.tput", 18},
  };
  ASSERT_EQ(list.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    auto s = list[i].Specimen();
    // Stops the test before the result is dereferenced below.
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(s->Name, want[i].first);
    EXPECT_EQ(s->Value, want[i].second);
    EXPECT_EQ(s->Type, 'c');
  }
}

TEST(Names, OnlyPositiveRatesGiveHolders) {
  struct C {
    std::string name;
    double calls;
    size_t want;
  };
  // One positive rate with two prefixes gives 1 x 2 = 2 holders. NaN compares false with
  // everything, so a filter written as "skip if <= 0" would let it through.
  for (const auto& c : std::vector<C>{{"zero", 0, 0},
                                      {"negative", -1, 0},
                                      {"NaN", std::numeric_limits<double>::quiet_NaN(), 0},
                                      {"positive, two prefixes", 0.5, 2}}) {
    StmtParsedSummary rates;
    rates.v[kCalls] = c.calls;
    std::vector<SpecimenHolder> list;
    AddMetrics(list, {fixed("a"), fixed("b")}, rates);
    EXPECT_EQ(list.size(), c.want) << c.name;
  }
}

TEST(Names, PrefixesTable) {
  testing::FakeProvider p;
  // Each answer is a pair: the name or query id, then the verb, which only the query cases use.
  // Keys 99 and zz are left out on purpose so that their lookups fail.
  p.answers["10"] = {"Upper Case Role", ""};
  // Line feed, dot, carriage return and DEL each become one underscore while spaces stay, giving
  // "evil_host_x 1 c__".
  p.answers["11"] = {"evil\nhost.x 1 c\r\x7f", ""};
  // Database names are trimmed and lowercased, and the space and hyphen become underscores. With
  // masking, a whole digit run turns into one question mark: 2024 and 1 give "sales_?_q?".
  p.answers["12"] = {"  Sales 2024-Q1 ", ""};
  p.answers["13"] = {"###", ""};
  p.answers["14"] = {"app.affected_rows", ""};
  p.answers["15"] = {"...", ""};
  p.answers["k1"] = {"00ab00cd00ef0011", "select"};
  p.answers["k2"] = {"00ab00cd00ef0012", ""};
  struct C {
    std::string name;
    PrefixFuncFactory factory;
    std::string key;
    std::vector<std::string> want;  // "ERR" for an error
  };
  std::vector<C> cases = {
      {"role kept as the server returns it", UserPrefixFuncFactory(), "10", {"host.users.Upper Case Role"}},
      {"role with a line feed cannot forge a line", UserPrefixFuncFactory(), "11",
       {"host.users.evil_host_x 1 c__"}},
      {"role with a dot cannot forge another role's metric", UserPrefixFuncFactory(), "14",
       {"host.users.app_affected_rows"}},
      {"role of dots gives no empty name components", UserPrefixFuncFactory(), "15", {"host.users.___"}},
      {"failed role lookup", UserPrefixFuncFactory(), "99", {"host.users.unknown_user"}},
      {"database scrubbed, digit runs masked", DbPrefixFuncFactory(true), "12", {"host.dbs.sales_?_q?"}},
      {"database scrubbed, digits kept", DbPrefixFuncFactory(false), "12", {"host.dbs.sales_2024_q1"}},
      {"database name with nothing left", DbPrefixFuncFactory(true), "13", {"host.dbs._"}},
      {"failed database lookup leaves the value out", DbPrefixFuncFactory(true), "99", {"ERR"}},
      {"query id and verb", QueryPrefixFuncFactory(), "k1",
       {"host.queries.q.00ab00cd00ef0011", "host.verbs.select"}},
      {"empty verb", QueryPrefixFuncFactory(), "k2", {"host.queries.q.00ab00cd00ef0012", "host.verbs.unknown"}},
      {"failed query lookup", QueryPrefixFuncFactory(), "zz", {"ERR", "ERR"}},
      {"totals", TotalPrefixFuncFactory(), "anything", {"host.totals.queries"}},
  };
  for (const auto& c : cases) {
    auto fns = c.factory(c.key, &p);
    // Must hold before the loop, which indexes want by the position of the function.
    ASSERT_EQ(fns.size(), c.want.size()) << c.name;
    for (size_t i = 0; i < fns.size(); ++i) {
      auto r = fns[i]();
      if (c.want[i] == "ERR") {
        EXPECT_FALSE(r.ok()) << c.name;
      } else {
        ASSERT_TRUE(r.ok()) << c.name;
        EXPECT_EQ(*r, c.want[i]) << c.name;
      }
    }
  }
}

TEST(Names, FailedPrefixFailsTheSpecimen) {
  StmtParsedSummary rates;
  rates.v[kCalls] = 1;
  std::vector<SpecimenHolder> list;
  AddMetrics(list, {[]() -> core::Result<std::string> { return core::Error("lost"); }}, rates);
  // The holder exists although its prefix fails, because AddMetrics selects by rate; the error
  // surfaces only in Specimen().
  ASSERT_EQ(list.size(), 1u);
  EXPECT_FALSE(list[0].Specimen().ok());
}

TEST(Names, AFoundPrefixServesTheKeysOtherValuesAFailureIsAskedAgain) {
  StmtParsedSummary rates;
  rates.v[kCalls] = 1;
  rates.v[kTotalTime] = 2;
  rates.v[kRows] = 3;
  int ok_calls = 0, bad_calls = 0;
  std::vector<SpecimenHolder> list;
  AddMetrics(list,
             {[&]() -> core::Result<std::string> {
                ++ok_calls;
                return std::string("p");
              },
              [&]() -> core::Result<std::string> {
                ++bad_calls;
                return statements::ErrTooManyNewIDs();
              }},
             rates);
  // Three positive rates times two prefixes.
  ASSERT_EQ(list.size(), 6u);
  // Results are dropped because only the call counts matter, and half of these specimens fail
  // anyway.
  for (const auto& h : list) (void)h.Specimen();
  // The three holders of the first prefix share one successful result.
  EXPECT_EQ(ok_calls, 1);
  // A refused new id is one request per value: the cycle's skipped count.
  EXPECT_EQ(bad_calls, 3);
}

TEST(Names, QueryFactoryRefusesOtherProviders) {
  class Plain : public IDProvider {
   public:
    void Close() override {}
    void StartCycle() override {}
    Waiter ID(const std::string&) override { return nullptr; }
  } plain;
  // None of the returned functions is called, so the exception has to come from the factory call
  // itself.
  EXPECT_ANY_THROW(QueryPrefixFuncFactory()("k", &plain));
}

}  // namespace
}  // namespace agents::ri_rizar_oreruru::querymetrics
