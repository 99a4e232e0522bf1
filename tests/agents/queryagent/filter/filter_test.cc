// The sampling filters, one table per rule, and the chain's order and early stop.
#include <gtest/gtest.h>

#include "agents/common/queryids.h"
#include "agents/queryagent/filter/drop_quorvantide_queries/drop_quorvantide_queries.h"
#include "agents/queryagent/filter/drop_unsampled/drop_unsampled.h"
#include "agents/queryagent/filter/eligible/eligible.h"
#include "agents/queryagent/filter/limit/limit.h"
#include "agents/queryagent/filter/long_running/long_running.h"
#include "agents/queryagent/filter/pattern/pattern.h"
#include "agents/queryagent/filter/probability/probability.h"
#include "agents/queryagent/filter/query_error/query_error.h"
#include "agents/queryagent/filter/fake_event.h"
#include "log/log.h"
#include "testlib/logcapture/log_capture.h"

namespace agents::queryagent::filter {
namespace {


constexpr int64_t kMinuteStart = 1'700'000'040;  // a whole minute
static_assert(kMinuteStart % 60 == 0);

core::WallTime at(int64_t s, int64_t ns = 0) {
  return core::WallTime(std::chrono::seconds(s) + std::chrono::nanoseconds(ns));
}

TEST(Result, Predicates) {
  EXPECT_TRUE(Result(12).Audit());
  EXPECT_FALSE(Result(8).Audit());
  EXPECT_TRUE(Result(32).Unimportant());
  EXPECT_FALSE(Result(36).Unimportant());
}

TEST(Result, String) {
  struct Case {
    uint8_t bits;
    const char* want;
  } cases[] = {
      {0, "[PASSTHROUGH]"}, {8, "[]"}, {36, "[IMPORTANT]"}, {40, "[UNIMPORTANT]"},
      {6, "[SAMPLE|IMPORTANT]"}, {63, "[DROP|SAMPLE|IMPORTANT|AUDIT|RATELIMITED]"},
      {1, "[DROP]"}, {16, "[RATELIMITED]"},
  };
  for (auto c : cases) EXPECT_EQ(Result(c.bits).String(), c.want) << int(c.bits);
}

TEST(Eligible, Rules) {
  struct Case {
    const char* name;
    std::string action;
    bool cursor;
    bool text_empty;
    std::vector<Tag> tags;
    uint8_t want;
  } cases[] = {
      {"query passes", "query", false, false, {}, 0},
      {"execute passes", "execute", false, false, {}, 0},
      {"cursor execute dropped", "execute", true, false, {}, 1},
      {"action is case-sensitive", "Query", false, false, {}, 1},
      {"empty text unimportant", "query", false, true, {}, 32},
      {"own statement without text", "query", false, true, {{"qvopts", "sampleexplain"}}, 33},
      {"marker must match exactly", "query", false, false, {{"qvopts", "SampleExplain"}}, 0},
  };
  auto f = eligible::New();
  for (const auto& c : cases) {
    FakeEvent e;
    e.action = c.action;
    e.cursor = c.cursor;
    e.text_empty = c.text_empty;
    e.tags = c.tags;
    EXPECT_EQ(f->Check(at(0), e, Result()).Bits(), c.want) << c.name;
  }
}

TEST(LongRunning, BoundaryAtExactlyOneSecond) {
  struct Case {
    int64_t ns;
    uint8_t want;
  } cases[] = {
      {1'000'000'000, 0}, {1'000'000'001, 6}, {1000, 32}, {999, 0}, {0, 32}, {5'000'000'000, 6},
  };
  auto f = long_running::New(1.0);
  for (auto c : cases) {
    FakeEvent e;
    e.duration = c.ns;
    EXPECT_EQ(f->Check(at(0), e, Result()).Bits(), c.want) << c.ns;
  }
  EXPECT_NE(dynamic_cast<DummyFilter*>(long_running::New(0).get()), nullptr);
}

TEST(Probability, NewIdsUpToFivePerSecond) {
  double draw = 0;  // 1 - r = 1: sampled only once a whole interval passed
  auto f = probability::New(360, 7500, [&] { return draw; });
  FakeEvent e;
  for (uint64_t id = 1; id <= 5; ++id) {
    e.id = id;
    EXPECT_EQ(f->Check(at(kMinuteStart), e, Result()).Bits(), Result::kSample) << id;
  }
  e.id = 6;  // the sixth new id within the same second: no sample, no rate-limit bit
  EXPECT_EQ(f->Check(at(kMinuteStart, 999'999'999), e, Result()).Bits(), 0);
  e.id = 1;  // the same id again within the second: the sketch is not touched
  EXPECT_EQ(f->Check(at(kMinuteStart), e, Result()).Bits(), 0);
  e.id = 7;  // the next second has a fresh cap
  EXPECT_EQ(f->Check(at(kMinuteStart + 1), e, Result()).Bits(), Result::kSample);
}

TEST(Probability, ChanceGrowsWithElapsedTime) {
  double draw = 0;
  auto f = probability::New(100, 7500, [&] { return draw; });
  FakeEvent e;
  f->Check(at(kMinuteStart), e, Result());  // seen now
  draw = 0.5;  // sampled when elapsed/100 >= 0.5
  EXPECT_EQ(f->Check(at(kMinuteStart + 49), e, Result()).Bits(), 0);
  // Every check records the id's second, sampled or not: 49 s since +49.
  EXPECT_EQ(f->Check(at(kMinuteStart + 98), e, Result()).Bits(), 0);
  EXPECT_EQ(f->Check(at(kMinuteStart + 148), e, Result()).Bits(), Result::kSample);
}

TEST(Probability, UnimportantRecentIdLeavesSketchAlone) {
  int draws = 0;
  auto f = probability::New(360, 7500, [&] {
    ++draws;
    return 0.0;
  });
  FakeEvent e;
  f->Check(at(kMinuteStart), e, Result());
  Result unimportant(Result::kUnimportant);
  EXPECT_EQ(f->Check(at(kMinuteStart + 10), e, unimportant), unimportant);
  EXPECT_EQ(draws, 1);
  // Had the sketch been updated at +10, this would be 355 s and not sampled.
  EXPECT_EQ(f->Check(at(kMinuteStart + 365), e, Result()).Bits(), Result::kSample);
}

TEST(Probability, OffBelowOneSecondOrNoCapacity) {
  EXPECT_NE(dynamic_cast<DummyFilter*>(probability::New(0.5, 10).get()), nullptr);
  EXPECT_NE(dynamic_cast<DummyFilter*>(probability::New(360, 0).get()), nullptr);
}

TEST(QueryError, Rules) {
  struct Case {
    const char* name;
    std::string error;
    uint32_t warnings;
    bool malformed;
    bool text_empty;
    uint8_t want;
  } cases[] = {
      {"clean", "", 0, false, false, 0},
      {"error", "42P01", 0, false, false, 6},
      {"warning", "", 2, false, false, 6},
      {"malformed with text", "", 0, true, false, 6},
      {"malformed without text", "", 0, true, true, 1},
  };
  auto f = query_error::New();
  for (const auto& c : cases) {
    FakeEvent e;
    e.error = c.error;
    e.warnings = c.warnings;
    e.text_empty = c.text_empty;
    if (c.malformed) e.id = agents::common::MalformedQueryID();
    EXPECT_EQ(f->Check(at(0), e, Result()).Bits(), c.want) << c.name;
  }
}

using testlib::LogCapture;

TEST(Limit, BudgetPerMinuteAndPerId) {
  auto f = limit::New(120);
  const Result important(Result::kSample | Result::kImportant);
  const Result withheld(Result::kImportant | Result::kRateLimited);
  FakeEvent e;
  for (uint64_t id = 1; id <= 120; ++id) {
    e.id = id;
    ASSERT_EQ(f->Check(at(kMinuteStart + 1), e, important), important) << id;
  }
  LogCapture log;
  e.id = 0xabc;
  EXPECT_EQ(f->Check(at(kMinuteStart + 30), e, important), withheld);
  EXPECT_NE(log.Text().find("rate limiting sample for 0000000000000abc/query"), std::string::npos)
      << log.Text();
  // The next minute has the whole budget again; one id once a minute.
  EXPECT_EQ(f->Check(at(kMinuteStart + 60), e, important), important);
  std::string before = log.Text();
  EXPECT_EQ(f->Check(at(kMinuteStart + 61), e, important), withheld);
  EXPECT_EQ(log.Text(), before);  // no log line for the per-id limit
  e.id = 0xabd;
  EXPECT_EQ(f->Check(at(kMinuteStart + 62), e, important), important);  // budget untouched
}

TEST(Limit, AuditHasItsOwnBudgetAndNoPerIdLimit) {
  auto f = limit::New(2);
  const Result audit(Result::kSample | Result::kImportant | Result::kAudit);
  const Result important(Result::kSample | Result::kImportant);
  FakeEvent e;
  EXPECT_EQ(f->Check(at(kMinuteStart), e, audit), audit);
  EXPECT_EQ(f->Check(at(kMinuteStart), e, audit), audit);  // same id twice: fine for audits
  EXPECT_TRUE(f->Check(at(kMinuteStart), e, audit).RateLimited());
  EXPECT_EQ(f->Check(at(kMinuteStart), e, important), important);
}

TEST(Limit, NotSampledImportantPassesThenIsDropped) {
  auto f = limit::New(1);
  FakeEvent e;
  const Result important_only(Result::kImportant);
  EXPECT_EQ(f->Check(at(kMinuteStart), e, important_only), important_only);
  EXPECT_EQ(drop_unsampled::New()->Check(at(0), e, important_only).Bits(), 5);
  EXPECT_NE(dynamic_cast<DummyFilter*>(limit::New(0).get()), nullptr);
}

TEST(OwnStatements, MarkerAnywhereInText) {
  auto f = drop_quorvantide_queries::New();
  FakeEvent e;
  e.text = "/* qvopts=sampleexplain */ explain select 1";
  EXPECT_TRUE(f->Check(at(0), e, Result()).Drop());
  e.text = "select 'SAMPLEEXPLAIN'";
  EXPECT_FALSE(f->Check(at(0), e, Result()).Drop());
}

TEST(Pattern, Rules) {
  struct Case {
    const char* white;
    const char* black;
    const char* text;
    bool want;
  } cases[] = {
      {"", "", "anything", true},
      {"orders", "", "select * from orders", true},
      {"orders", "", "select 1", false},
      {"", "secret", "select secret from t", false},
      {"select", "secret", "select secret from t", false},  // the blacklist wins
      // A byte that is not UTF-8 (a SQL_ASCII database, the sniffer) is one
      // character to the pattern: it must not carry a text past the
      // blacklist, nor keep it from the whitelist.
      {"", "card.number", "select 'card\xffnumber'", false},
      {"", "pass[^a-z]word", "select 'pass\xc3word'", false},
      {"from.orders", "", "select * from\xe9orders", true},
      {"", "caf\u00e9", "select 'caf\xc3\xa9'", false},  // valid UTF-8 as before
  };
  for (auto c : cases) {
    auto f = pattern::New(c.white, c.black);
    ASSERT_TRUE(f) << f.error().text();
    EXPECT_EQ((*f)->CanSample(c.text), c.want) << c.white << "/" << c.black << "/" << c.text;
    FakeEvent e;
    e.text = c.text;
    EXPECT_EQ((*f)->Check(at(0), e, Result()).Drop(), !c.want);
  }
}

TEST(Pattern, BadPatternsNameTheList) {
  auto w = pattern::New("(", "[");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().text().rfind("Invalid whitelist pattern: ", 0), 0u) << w.error().text();
  auto b = pattern::New("ok", "[");
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().text().rfind("Invalid blacklist pattern: ", 0), 0u) << b.error().text();
}

// A filter that counts its calls, to see the chain stop.
struct Counting : Filter {
  int calls = 0;
  Result Check(core::WallTime, const Event&, Result prev) override {
    ++calls;
    return prev;
  }
};

TEST(Chain, LeavesOutDummiesAndStopsAtFirstDrop) {
  auto counting = std::make_shared<Counting>();
  auto chain = NewFilterChain({eligible::New(), nullptr, long_running::New(0), counting});
  EXPECT_EQ(chain.Len(), 2u);
  FakeEvent e;
  e.action = "fetch";
  EXPECT_EQ(chain.Check(at(0), e).Bits(), 1);
  EXPECT_EQ(counting->calls, 0);
  e.action = "query";
  chain.Check(at(0), e);
  EXPECT_EQ(counting->calls, 1);
}

// The sample selection's chain: a drop early leaves the probability sketch
// untouched, so the id still counts as new later.
TEST(Chain, SelectionOrder) {
  double draw = 0;
  auto chain = NewFilterChain({eligible::New(), long_running::New(1.0),
                               probability::New(360, 7500, [&] { return draw; }),
                               query_error::New(), limit::New(120), drop_unsampled::New(),
                               drop_quorvantide_queries::New()});
  EXPECT_EQ(chain.Len(), 7u);
  FakeEvent e;
  e.cursor = true;
  EXPECT_EQ(chain.Check(at(kMinuteStart), e).Bits(), 1);
  e.cursor = false;
  EXPECT_EQ(chain.Check(at(kMinuteStart), e).Bits(), Result::kSample);  // new id
  EXPECT_EQ(chain.Check(at(kMinuteStart + 1), e).Bits(), 1);  // seen: dropped unsampled
  e.duration = 2'000'000'000;  // long: important, passes the limit
  EXPECT_EQ(chain.Check(at(kMinuteStart + 2), e).Bits(), 6);
  EXPECT_EQ(chain.Check(at(kMinuteStart + 3), e).Bits(), 1 | 4 | 16);  // once a minute per id
}

TEST(EventOf, ForwardsQueryEventOperations) {
  // QueryEventView only forwards; a compile-time check that it is an Event.
  static_assert(std::is_base_of_v<Event, QueryEventView>);
}

}  // namespace
}  // namespace agents::queryagent::filter
