// Building, reading, comparing and matching samples.
#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <set>

#include "core/telemetry/telemetry.h"

namespace core::telemetry {
namespace {

// Builds samples, which hold named points for one host and second, then reads them back one at a
// time, as observations, by comparison and by pattern. A point added under an existing name
// replaces both value and type, so the count stays at two here. Asking for a missing name gives an
// empty specimen rather than an error, so callers that must tell absence from a real 0 need Has.
TEST(Sample, AddReplacesByName) {
  Sample s = NewSample(7, ts::Ts(100));
  s.Add("pgsql.status.xact_commit", 1, kCounter);
  s.Add(Specimen{"pgsql.status.xact_commit", 2, kGauge});
  s.Add("pgsql.status.questions", 3, kCounter);
  EXPECT_EQ(s.GetNumMetrics(), 2u);
  EXPECT_TRUE(s.Has("pgsql.status.questions"));
  EXPECT_FALSE(s.Has("pgsql.status.xact_rollback"));
  Specimen got = s.Get("pgsql.status.xact_commit");
  EXPECT_EQ(got.Value, 2);
  EXPECT_EQ(got.Type, kGauge);
  Specimen none = s.Get("missing");
  EXPECT_EQ(none.Name, "");
  EXPECT_EQ(none.Value, 0);
  EXPECT_EQ(none.Type, 0);
}

// A default-made sample has no map at all, so the readers must cope with null; the first Add
// creates one.
TEST(Sample, AbsentMap) {
  Sample s;
  EXPECT_EQ(s.GetNumMetrics(), 0u);
  EXPECT_TRUE(s.GetObservations().empty());
  EXPECT_FALSE(s.Has("x"));
  EXPECT_EQ(s.GetAll(), nullptr);
  s.Add("x", 1, kGauge);  // a zero sample still takes points
  EXPECT_EQ(s.GetNumMetrics(), 1u);
}

// Copying a sample does not copy its points: an Add through b shows up in a, and both return the
// same map pointer.
TEST(Sample, CopiesShareTheMap) {
  Sample a = NewSample(1, ts::Ts(5));
  Sample b = a;
  b.Add("x", 1, kGauge);
  EXPECT_EQ(a.GetNumMetrics(), 1u);
  EXPECT_EQ(a.GetAll().get(), b.GetAll().get());
}

TEST(Sample, Observations) {
  Sample s = NewSample(42, ts::Ts(1700000000));
  EXPECT_TRUE(s.GetObservations().empty());
  s.Add("a", 1, kCount);
  s.Add("b", 2.5, kGauge);
  s.Add("c", 3e9, kDuration);
  auto obs = s.GetObservations();
  ASSERT_EQ(obs.size(), 3u);
  // Names are gathered in a set because the order of observations is not part of what is checked.
  std::set<std::string> names;
  for (const auto& o : obs) {
    EXPECT_EQ(o.Host, 42u);
    EXPECT_EQ(o.Timestamp, ts::Ts(1700000000));
    EXPECT_EQ(o.Rate, 0);
    EXPECT_EQ(o.GetSpecimen().Value, s.Get(o.Name).Value);
    EXPECT_EQ(o.GetSpecimen().Type, s.Get(o.Name).Type);
    names.insert(o.Name);
  }
  EXPECT_EQ(names, (std::set<std::string>{"a", "b", "c"}));
  Observation o{42, "b", 2.5, kGauge, ts::Ts(9), 7};
  EXPECT_EQ(o.GetObservationKey(), (ObservationKey{42, "b"}));
  EXPECT_EQ(o.GetDataPoint().Value, 2.5);
  EXPECT_EQ(o.GetDataPoint().Timestamp, ts::Ts(9));
  // The JSON form leaves out the type and the rate, though both are set in this observation.
  EXPECT_EQ(nlohmann::json(o).dump(), R"({"host":42,"name":"b","ts":9,"value":2.5})");
}

TEST(Sample, Equal) {
  auto make = [](std::initializer_list<Specimen> points, uint64_t host = 1) {
    // The timestamp is taken from the host number, so samples made for hosts 1 and 2 differ in
    // both, and Equal must ignore both.
    Sample s = NewSample(host, ts::Ts(host));
    for (const auto& p : points) s.Add(p);
    return s;
  };
  // NaN compares unequal even to itself, so a sample holding one does not equal another with the
  // same points.
  const double nan = std::nan("");
  struct Case {
    const char* what;
    Sample a, b;
    bool want;
  } cases[] = {
      {"same points, other host and second", make({{"x", 1, 'g'}}, 1), make({{"x", 1, 'g'}}, 2),
       true},
      {"type differs", make({{"x", 1, 'g'}}), make({{"x", 1, 'c'}}), false},
      {"value differs", make({{"x", 1, 'g'}}), make({{"x", 2, 'g'}}), false},
      {"NaN is never equal", make({{"x", nan, 'g'}}), make({{"x", nan, 'g'}}), false},
      {"count differs", make({{"x", 1, 'g'}}), make({{"x", 1, 'g'}, {"y", 1, 'g'}}), false},
      {"name differs", make({{"x", 1, 'g'}}), make({{"y", 1, 'g'}}), false},
      {"both empty", make({}), Sample{}, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.a.Equal(c.b), c.want) << c.what;
    // Both directions matter when the counts differ: a check that only looked up the left side's
    // names would miss the extra "y" on the right.
    EXPECT_EQ(c.b.Equal(c.a), c.want) << c.what << " (reversed)";
  }
}

TEST(Sample, GetMatches) {
  Sample s = NewSample(1, ts::Ts(1));
  // These names are near misses of one another: an empty part, a part too many, another ending,
  // and "dbx", which shares only the letters of "db".
  for (const char* n : {"pgsql.db.app.size", "pgsql.db.postgres.size", "pgsql.db..size",
                        "pgsql.db.app.size.extra", "pgsql.db.app.age", "pgsql.dbx.app.size"}) {
    s.Add(n, 1, kGauge);
  }
  struct Case {
    const char* pattern;
    std::set<std::pair<std::string, std::string>> want;  // name, substring
  } cases[] = {
      {"pgsql.db.%.size",
       {{"pgsql.db.app.size", "app"}, {"pgsql.db.postgres.size", "postgres"}, {"pgsql.db..size", ""}}},
      {"pgsql.db.app.size", {{"pgsql.db.app.size", ""}}},
      {"pgsql.%.%.age", {{"pgsql.db.app.age", "app"}}},  // the last "%" gives the substring
      {"pgsql.db.%", {}},                                // "%" stops at "."
      {"pgsql.db.app.%.extra", {{"pgsql.db.app.size.extra", "size"}}},
      {"pgsql.db.app.siz", {}},  // the name must be used up
      {"", {}},
  };
  for (const auto& c : cases) {
    std::set<std::pair<std::string, std::string>> got;
    // Collecting into a set makes the comparison independent of the order in which matches are
    // returned.
    for (const auto& m : s.GetMatches(c.pattern)) got.insert({m.Match.Name, m.Substring});
    EXPECT_EQ(got, c.want) << c.pattern;
  }
}

}  // namespace
}  // namespace core::telemetry
