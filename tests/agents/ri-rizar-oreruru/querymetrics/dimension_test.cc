// dimension_test.cc: cycles of rows through a dimension, as a table; the
// resolved values are summed per name as the loop does.
#include "agents/ri-rizar-oreruru/querymetrics/dimension.h"

#include <map>

#include <gtest/gtest.h>

#include "fake_provider.h"
#include "testlib/logcapture/log_capture.h"

namespace agents::ri_rizar_oreruru::querymetrics {
namespace {

struct RowSpec {
  std::string key;
  double calls;
  std::string total_time;    // text as the server writes it
  std::string plans = "0";   // "" = an older server's empty column
  std::string datid = "5";
  std::string userid = "10";
};
struct Cycle {
  uint32_t now;
  std::vector<RowSpec> rows;
  std::map<std::string, double> want;  // "host.queries." names only
  bool checkin_ok = true;
  int64_t unaffected = 0;
  size_t trackers = 0;  // 0: not checked
};
struct Case {
  std::string name;
  std::vector<OptimizationType> opts;
  int64_t limit;
  std::vector<Cycle> cycles;
};

std::unique_ptr<StmtSummary> makeRow(OptimizationType opt, const RowSpec& r) {
  if (opt == OptimizationType::kMem) {
    auto p = std::make_unique<StmtParsedSummary>();
    p->v[kCalls] = r.calls;
    auto t = ParseCounter(r.total_time);
    p->v[kTotalTime] = t ? *t : 0;
    auto pl = ParseCounter(r.plans);
    p->v[kPlans] = pl ? *pl : 0;
    p->datid = r.datid;
    p->userid = r.userid;
    return p;
  }
  auto s = std::make_unique<StmtStringSummary>();
  s->calls = r.calls;
  s->datid = r.datid;
  s->userid = r.userid;
  for (auto& t : s->text) t = "0";
  s->text[kTotalTime - 1] = r.total_time;
  s->text[kPlans - 1] = r.plans;
  return s;
}

std::map<std::string, double> resolve(const std::vector<SpecimenHolder>& list, std::string_view only) {
  std::map<std::string, double> out;
  for (const auto& h : list) {
    auto s = h.Specimen();
    if (!s) continue;
    if (s->Name.rfind(only, 0) != 0) continue;
    out[s->Name] += s->Value;
  }
  return out;
}

std::string q(const std::string& key, const std::string& suffix) {
  return "host.queries.q.id" + key + suffix;
}

const std::vector<OptimizationType> kAll = {OptimizationType::kCPU, OptimizationType::kMem,
                                            OptimizationType::kBoth};

TEST(Dimension, CyclesTable) {
  std::vector<Case> cases = {
      {"10 to 15 calls and 1000 to 4000 time give 5 and 3000, nothing on first sight", kAll, 0,
       {{100, {{"A", 10, "1000"}}, {}},
        {101, {{"A", 15, "4000"}}, {{q("A", ".tput"), 5}, {q("A", ".time_us"), 3000}}}}},
      {"unchanged calls are neither parsed nor sent; the next change spans both seconds", kAll, 0,
       {{100, {{"A", 10, "1000"}}, {}},
        {101, {{"A", 10, "1000"}}, {{q("A", ".tput"), 0}}},
        // "garbage" would fail the key if it were parsed.
        {102, {{"A", 10, "garbage"}}, {}, /*checkin_ok=*/true},
        {104, {{"A", 16, "4000"}}, {{q("A", ".tput"), 3}, {q("A", ".time_us"), 1500}}}}},
      {"a statistics reset gives nothing once, then normal rates", kAll, 0,
       {{100, {{"A", 10, "1000"}}, {}},
        {101, {{"A", 20, "2000"}}, {{q("A", ".tput"), 10}, {q("A", ".time_us"), 1000}}},
        {102, {{"A", 2, "100"}}, {}},
        {103, {{"A", 5, "400"}}, {{q("A", ".tput"), 3}, {q("A", ".time_us"), 300}}}}},
      // The entry made again after a reset had fewer calls but already more
      // time than the old one: the difference of the two entries is no
      // second's work (it read as 3000 us of time and no calls).
      {"an entry reset with fewer calls but more time says nothing once", kAll, 0,
       {{100, {{"A", 10, "1000"}}, {}},
        {101, {{"A", 3, "4000"}}, {}},
        {102, {{"A", 5, "4500"}}, {{q("A", ".tput"), 2}, {q("A", ".time_us"), 500}}}}},
      {"limit 2: C evicts A; A comes back with a new tracker, says nothing, evicts B", kAll, 2,
       {{100, {{"A", 10, "1000"}}, {}, true, 0, 1},
        {101, {{"B", 10, "1000"}}, {}, true, 1, 2},
        {102, {{"C", 10, "1000"}}, {}, true, 1, 2},
        {103, {{"A", 20, "2000"}}, {}, true, 1, 2},
        // C kept its tracker (and there are still only 2), so B went.
        // C was advanced at 103 while absent: the change counts from there.
        {104, {{"C", 14, "1400"}}, {{q("C", ".tput"), 4}, {q("C", ".time_us"), 400}}, true, 1, 2}}},
      {"two rows of one key are summed before derivation", kAll, 0,
       {{100, {{"A", 1, "100", "0", "5", "10"}, {"A", 2, "200", "0", "6", "11"}}, {}},
        {101, {{"A", 3, "300", "0", "5", "10"}, {"A", 4, "400", "0", "6", "11"}},
         {{q("A", ".tput"), 4}, {q("A", ".time_us"), 400}}}}},
      {"cpu: an empty plans text counts 0", {OptimizationType::kCPU, OptimizationType::kBoth}, 0,
       {{100, {{"A", 10, "1000", ""}}, {}},
        {101, {{"A", 11, "1100", ""}}, {{q("A", ".tput"), 1}, {q("A", ".time_us"), 100}}}}},
      {"cpu: an empty totalTime fails the key and the cycle, which is tried again",
       {OptimizationType::kCPU, OptimizationType::kBoth}, 0,
       {{100, {{"A", 10, "1000"}, {"B", 10, "1000"}}, {}},
        {101, {{"A", 11, ""}, {"B", 12, "1200"}}, {{q("B", ".tput"), 2}, {q("B", ".time_us"), 200}}, false},
        // A kept its values, only its time moved: 13-10 over one second.
        {102, {{"A", 13, "1300"}, {"B", 12, "1200"}}, {{q("A", ".tput"), 3}, {q("A", ".time_us"), 300}}}}},
      {"server forms: 1.5e+20 parses whatever the locale", kAll, 0,
       {{100, {{"A", 1, "0"}}, {}},
        {101, {{"A", 2, "1.5e+20"}}, {{q("A", ".tput"), 1}, {q("A", ".time_us"), 1.5e20}}}}},
  };
  for (const auto& c : cases) {
    for (auto opt : c.opts) {
      SCOPED_TRACE(c.name + " / " + std::string(String(opt)));
      testing::FakeProvider p;
      for (std::string k : {"A", "B", "C"}) p.answers[k] = {"id" + k, "select"};
      Dimension d("Query", &p, opt, QueryPrefixFuncFactory());
      d.SetTrackerLimit(c.limit);
      d.TrackSummary(TotalPrefixFuncFactory());
      testlib::LogCapture log;
      for (const auto& cy : c.cycles) {
        SCOPED_TRACE("second " + std::to_string(cy.now));
        d.StartAggregation(core::ts::Ts(cy.now));
        for (const auto& r : cy.rows) {
          auto row = makeRow(opt, r);
          d.Aggregate(r.key, *row);
        }
        std::vector<SpecimenHolder> list;
        d.DeriveMetrics(list);
        auto got = resolve(list, "host.queries.");
        auto want = cy.want;
        std::erase_if(want, [](const auto& kv) { return kv.second == 0; });
        for (const auto& [name, v] : want) {
          ASSERT_TRUE(got.count(name)) << name;
          EXPECT_DOUBLE_EQ(got[name], v) << name;
        }
        // Only the wanted counters moved, so only they are sent.
        EXPECT_EQ(got.size(), want.size());
        EXPECT_EQ(d.CheckinOk(), cy.checkin_ok);
        EXPECT_EQ(d.NumTrackersUnaffected(), cy.unaffected);
        if (cy.trackers) {
          EXPECT_EQ(d.NumTrackers(), cy.trackers);
        }
        // Totals carry the same values as the statements, summed.
        auto totals = resolve(list, "host.totals.queries");
        double tput = 0;
        for (const auto& [name, v] : want) {
          if (name.ends_with(".tput") && name.find("affected") == std::string::npos) tput += v;
        }
        EXPECT_DOUBLE_EQ(totals["host.totals.queries.tput"], tput);
      }
      if (!c.cycles.empty() && !c.cycles[1].checkin_ok) {
        EXPECT_EQ(log.Grep("Dimension Query: Error retrieving results: parsing \"\": invalid syntax").size(), 1u);
      }
    }
  }
}

// Databases and roles come and go (a test server makes one per run): a
// dimension without a limit must not keep a tracker and a name for each one
// it ever saw. A key no row names for longer than kForgetAbsentSeconds is
// forgotten with its name; one that comes back starts afresh, where the old
// tracker would have sent everything it missed as one second's rate.
TEST(Dimension, KeysAbsentForLongAreForgottenWithTheirNames) {
  struct Step {
    uint32_t now;
    std::vector<std::string> keys;  // each with calls = total time = `calls`
    double calls;
    size_t trackers;
    std::vector<std::string> forgotten;  // by the provider, so far
    double user_tput;                    // host.users.<key 20>.tput, 0: none sent
  };
  struct Case {
    std::string name;
    std::string dimension;
    int64_t limit;
    std::vector<Step> steps;
  };
  const uint32_t t0 = 1000;
  const uint32_t gone = t0 + 1 + kForgetAbsentSeconds;  // the last second 20 is kept
  std::vector<Case> cases = {
      {"unlimited: forgotten after the span, afresh when back", "User", 0,
       {{t0, {"10", "20"}, 5, 2, {}, 0},
        {t0 + 1, {"10", "20"}, 6, 2, {}, 1},
        {gone, {"10"}, 7, 2, {}, 0},
        {gone + 1, {"10"}, 8, 1, {"20"}, 0},
        // 20 is back with more calls: a first sight, nothing sent.
        {gone + 2, {"10", "20"}, 500, 2, {"20"}, 0},
        {gone + 3, {"10", "20"}, 503, 2, {"20"}, 3}}},
      {"limited: bounded by its list, an absent key keeps its tracker", "Query", 5,
       {{t0, {"10", "20"}, 5, 2, {}, 0},
        {gone + 1, {"10"}, 8, 2, {}, 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeProvider p;
    for (std::string k : {"10", "20"}) p.answers[k] = {"u" + k, "select"};
    Dimension d(c.dimension, &p, OptimizationType::kMem,
                c.dimension == "User" ? UserPrefixFuncFactory() : QueryPrefixFuncFactory());
    d.SetTrackerLimit(c.limit);
    for (const auto& st : c.steps) {
      SCOPED_TRACE("second " + std::to_string(st.now));
      d.StartAggregation(core::ts::Ts(st.now));
      for (const auto& k : st.keys) {
        RowSpec r{k, st.calls, std::to_string(st.calls)};
        r.userid = k;
        auto row = makeRow(OptimizationType::kMem, r);
        d.Aggregate(k, *row);
      }
      std::vector<SpecimenHolder> list;
      d.DeriveMetrics(list);
      EXPECT_EQ(d.NumTrackers(), st.trackers);
      EXPECT_EQ(p.forgotten, st.forgotten);
      if (c.dimension == "User") {
        auto got = resolve(list, "host.users.u20.tput");
        EXPECT_DOUBLE_EQ(got["host.users.u20.tput"], st.user_tput);
      }
    }
  }
}

// Users and databases derive from the sum of their rows. A row that leaves
// pg_stat_statements (evicted, reset on its own, made again with fewer calls)
// lowers the sum; wired as the loop wires keys by row, the statements take
// that row's part out of its user's and database's last values, so the row
// counts 0 once and the other rows keep their change, where the sum alone
// would read the whole user or database as reset. Rows "user,db,query".
TEST(Dimension, RowsThatLeaveComeOutOfTheirUsersAndDatabasesSums) {
  struct Step {
    uint32_t now;
    std::vector<RowSpec> rows;
    std::map<std::string, double> want;  // users' and databases' calls and time
  };
  struct Case {
    std::string name;
    int64_t limit;
    std::vector<Step> steps;
  };
  auto row = [](const std::string& key, double calls) {
    auto comma = key.find(',');
    RowSpec r{key, calls, std::to_string(static_cast<int>(calls * 100))};
    r.userid = key.substr(0, comma);
    r.datid = key.substr(comma + 1, key.find(',', comma + 1) - comma - 1);
    return r;
  };
  auto both = [](const std::string& name, double calls) {
    return std::map<std::string, double>{{name + ".tput", calls}, {name + ".time_us", calls * 100}};
  };
  auto join = [](std::initializer_list<std::map<std::string, double>> parts) {
    std::map<std::string, double> out;
    for (const auto& p : parts) out.insert(p.begin(), p.end());
    return out;
  };
  const std::string a = "10,5,1", b = "10,5,2", c = "11,5,3";
  std::vector<Case> cases = {
      {"evicted, made again, reset on its own, all gone, back", 0,
       {{100, {row(a, 10), row(b, 10), row(c, 10)}, {}},
        // b evicted: user 10 has a's 15 (the sum alone: 25 - 20 = 5).
        {101, {row(a, 25), row(c, 12)},
         join({both("host.users.u10", 15), both("host.users.u11", 2), both("host.dbs.d5", 17)})},
        // b made again: it was out of the sums, all its 2 calls are new.
        {102, {row(a, 30), row(b, 2), row(c, 12)}, join({both("host.users.u10", 7), both("host.dbs.d5", 7)})},
        // b reset on its own while counted: 0 once, a's 10 stay (the sum: 9).
        {103, {row(a, 40), row(b, 1), row(c, 20)},
         join({both("host.users.u10", 10), both("host.users.u11", 8), both("host.dbs.d5", 18)})},
        // b and c evicted: the database keeps a's 1 (the sum went down: 0).
        {104, {row(a, 41)}, join({both("host.users.u10", 1), both("host.dbs.d5", 1)})},
        // c made again: user 11 had no row for a second, its 5 calls are new.
        {105, {row(a, 41), row(c, 5)}, join({both("host.users.u11", 5), both("host.dbs.d5", 5)})}}},
      {"rows pushed out of the statements' limit by a newcomer still come out", 2,
       {{100, {row(a, 10), row(b, 10)}, {}},
        // a and b gone, c new: one of them leaves by the limit, one by absence;
        // the database has c's 3 (user 11 is new: nothing).
        {101, {row(c, 3)}, both("host.dbs.d5", 3)},
        {102, {row(c, 4), row(a, 2)}, join({both("host.users.u11", 1), both("host.users.u10", 2),
                                            both("host.dbs.d5", 3)})}}},
  };
  for (const auto& cs : cases) {
    for (auto opt : kAll) {
      SCOPED_TRACE(cs.name + " / " + std::string(String(opt)));
      testing::FakeProvider pq, pu, pd;
      for (const auto& k : {a, b, c}) pq.answers[k] = {"id" + k.substr(k.rfind(',') + 1), "select"};
      pu.answers["10"] = {"u10", ""};
      pu.answers["11"] = {"u11", ""};
      pd.answers["5"] = {"d5", ""};
      Dimension q("Query", &pq, opt, QueryPrefixFuncFactory());
      Dimension u("User", &pu, opt, UserPrefixFuncFactory());
      Dimension d("Database", &pd, opt, DbPrefixFuncFactory(false));
      q.SetTrackerLimit(cs.limit);
      q.OnGone([&](const std::string& key, const StmtParsedSummary& part) {
        auto comma = key.find(',');
        u.Discount(key.substr(0, comma), part);
        d.Discount(key.substr(comma + 1, key.find(',', comma + 1) - comma - 1), part);
      });
      for (const auto& st : cs.steps) {
        SCOPED_TRACE("second " + std::to_string(st.now));
        for (auto* dim : {&q, &u, &d}) dim->StartAggregation(core::ts::Ts(st.now));
        for (const auto& r : st.rows) {
          auto summary = makeRow(opt, r);
          q.Aggregate(r.key, *summary);
          u.Aggregate(r.userid, *summary);
          d.Aggregate(r.datid, *summary);
        }
        std::vector<SpecimenHolder> list;
        q.DeriveMetrics(list);
        u.DeriveMetrics(list);
        d.DeriveMetrics(list);
        auto got = resolve(list, "host.users.");
        auto dbs = resolve(list, "host.dbs.");
        got.insert(dbs.begin(), dbs.end());
        EXPECT_EQ(got, st.want);
      }
    }
  }
}

TEST(Dimension, EmptyKeyIsIgnoredAndFirstRowIdsWin) {
  StmtStringSummarySet set;
  StmtStringSummary a, b;
  a.calls = 1, a.datid = "5", a.userid = "10";
  b.calls = 2, b.datid = "6", b.userid = "11";
  for (auto* s : {&a, &b}) for (auto& t : s->text) t = "1";
  set.Add(a);
  set.Add(b);
  auto r = set.Results();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->datid, "5");
  EXPECT_EQ(r->userid, "10");
  EXPECT_EQ(r->v[kCalls], 3);
  EXPECT_EQ(r->v[kTotalTime], 2);

  testing::FakeProvider p;
  Dimension d("User", &p, OptimizationType::kCPU, UserPrefixFuncFactory());
  d.StartAggregation(core::ts::Ts(100));
  d.Aggregate("", a);
  std::vector<SpecimenHolder> list;
  d.DeriveMetrics(list);
  EXPECT_EQ(d.NumTrackers(), 0u);
}

TEST(Dimension, RawRowsAreCopiedBeforeTheScanMovesOn) {
  // A raw row's texts view the scan buffer; the set must own copies.
  std::string buf = "1234";
  StmtRawSummary raw;
  raw.calls = 1;
  raw.datid = "5";
  raw.userid = "10";
  for (auto& r : raw.raw) r.data = buf;
  StmtStringSummarySet set;
  set.Add(raw);
  buf = "zzzz";
  auto res = set.Results();
  ASSERT_TRUE(res.ok()) << res.error().text();
  EXPECT_EQ(res->v[kTotalTime], 1234);
}

TEST(Dimension, WrongRowKindIsAProgrammingError) {
  StmtParsedSummary adder;
  StmtRawSummary raw;
  EXPECT_ANY_THROW(adder.Add(raw));
  StmtStringSummarySet set;
  StmtParsedSummary parsed;
  EXPECT_ANY_THROW(set.Add(parsed));
}

TEST(Dimension, ParseCounterForms) {
  struct C {
    std::string in;
    bool ok;
    double want;
  };
  for (const auto& c : std::vector<C>{{"12", true, 12}, {"1.5e+20", true, 1.5e20}, {"-3", true, -3},
                                      {"0.25", true, 0.25}, {"", false, 0}, {"1,5", false, 0},
                                      {"12abc", false, 0}, {" 12", false, 0}}) {
    auto r = ParseCounter(c.in);
    EXPECT_EQ(r.ok(), c.ok) << c.in;
    if (c.ok && r.ok()) {
      EXPECT_DOUBLE_EQ(*r, c.want) << c.in;
    }
  }
  auto nan = ParseCounter("NaN");
  ASSERT_TRUE(nan.ok());
  EXPECT_TRUE(std::isnan(*nan));
}

}  // namespace
}  // namespace agents::ri_rizar_oreruru::querymetrics
