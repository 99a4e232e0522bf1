// The quantile stream: the published cases, and exact agreement with the
// independent implementation in quantile_ref.py on seeded random streams.
#include "quantile/stream.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <numeric>
#include <random>
#include <sstream>

#include <gtest/gtest.h>

#include "testlib/run/run.h"
#include "testlib/tempdir/temp_dir.h"

namespace quantile {
namespace {

std::vector<double> shuffled(int from, int to, uint32_t seed) {
  std::vector<double> v;
  for (int i = from; i <= to; ++i) v.push_back(i);
  std::shuffle(v.begin(), v.end(), std::mt19937(seed));
  return v;
}

TEST(Stream, EmptyAndReset) {
  auto s = NewTargeted({0.99});
  EXPECT_EQ(s.Query(0.99), 0);
  s.Insert(5);
  EXPECT_EQ(s.Query(0.99), 5);  // a single value
  s.Reset();
  EXPECT_EQ(s.Query(0.99), 0);
  EXPECT_EQ(s.Count(), 0u);
}

TEST(Stream, BufferOnlyQueries) {
  struct Case {
    int n;
    double want;
  } cases[] = {{200, 198}, {100, 99}, {1, 1}};
  for (auto c : cases) {
    auto s = NewTargeted({0.99});
    for (double v : shuffled(1, c.n, 7)) s.Insert(v);
    EXPECT_EQ(s.Query(0.99), c.want) << c.n;
    EXPECT_TRUE(s.Summary().empty());
  }
}

TEST(Stream, FiveHundredthInsertFlushesAndCompresses) {
  auto s = NewTargeted({0.99});
  for (double v : shuffled(1, 500, 3)) s.Insert(v);
  EXPECT_EQ(s.Buffered(), 0u);
  EXPECT_EQ(s.Count(), 500u);
  ASSERT_EQ(s.Summary().size(), 1u);
  EXPECT_EQ(s.Summary()[0], (Sample{500, 500, 0}));
  EXPECT_EQ(s.Query(0.99), 500);
  for (int i = 0; i < 100; ++i) s.Insert(1000 + i);
  EXPECT_EQ(s.Count(), 600u);
}

TEST(Stream, SmallerEpsilonKeepsMoreEntries) {
  auto s = NewTargeted({0.99});
  s.SetEpsilon(0.001);
  for (double v : shuffled(1, 500, 11)) s.Insert(v);
  const auto& l = s.Summary();
  ASSERT_EQ(l.size(), 29u);
  EXPECT_EQ(l[26], (Sample{498, 1, 0}));
  EXPECT_EQ(l[27], (Sample{499, 1, 0}));
  EXPECT_EQ(l[28], (Sample{500, 1, 0}));
  EXPECT_EQ(s.Query(0.99), 497);
}

TEST(Stream, MergeIntoEmptyAppendsInOrderAndEqualGoesAfter) {
  auto s = NewTargeted({0.99});
  s.Merge({{3, 1, 9}, {1, 2, 9}, {2, 1, 9}});
  EXPECT_EQ(s.Summary(), (Samples{{1, 2, 0}, {2, 1, 0}, {3, 1, 0}}));
  s.Merge({{2, 5, 0}});
  ASSERT_EQ(s.Summary().size(), 4u);
  EXPECT_EQ(s.Summary()[2].Value, 2);
  EXPECT_EQ(s.Summary()[2].Width, 5);  // placed after the existing 2
  EXPECT_EQ(s.Count(), 9u);
}

TEST(Stream, SampleJSONWritesStrings) {
  EXPECT_EQ(SampleJSON({1.5, 2, 0}), R"({"Value":"1.5","Width":"2","Delta":"0"})");
}

// Runs the same operations here and in the reference script; every query
// result must be the same double.
TEST(Stream, AgreesExactlyWithReferenceImplementation) {
  for (uint32_t seed : {1u, 2u, 3u, 42u}) {
    std::mt19937_64 rng(seed);
    std::lognormal_distribution<double> durations(13.0, 2.0);  // ns, ~0.4 ms median
    double eps = seed % 2 ? 0.01 : 0.001;
    std::vector<double> targets = seed == 3 ? std::vector<double>{0.5, 0.9, 0.99}
                                            : std::vector<double>{0.99};
    Stream s(targets);
    s.SetEpsilon(eps);
    std::ostringstream ops, ours;
    char buf[64];
    auto hex = [&](double d) {
      std::snprintf(buf, sizeof buf, "%a", d);
      return std::string(buf);
    };
    ops << hex(eps);
    for (double t : targets) ops << ' ' << hex(t);
    ops << '\n';
    for (int i = 0; i < 7000; ++i) {
      double v = durations(rng);
      if (i % 3 == 0) v = std::floor(v / 1000) * 1000;  // equal values, too
      s.Insert(v);
      ops << "i " << hex(v) << '\n';
      if (i % 211 == 0 || i % 500 == 499) {
        for (double q : {0.5, 0.99}) {
          ours << hex(s.Query(q)) << '\n';
          ops << "q " << hex(q) << '\n';
        }
      }
      if (i == 4321) {
        s.Reset();
        ops << "r\n";
      }
    }
    testlib::TempDir dir("quantile-test");  // not a fixed name in the shared /tmp
    std::string in_path = dir.Path("ops");
    std::ofstream(in_path) << ops.str();
    // No shell: the source folder's path may hold blanks.
    testlib::RunResult ref =
        testlib::RunWithInput({"python3", RR_SOURCE_DIR "/tests/quantile/quantile_ref.py"}, in_path);
    ASSERT_EQ(ref.status, 0) << ref.out;
    const std::string& theirs = ref.out;
    // Both print through the C library's / Python's exact hex forms; compare
    // as doubles so "0x1p+0" and "0x1.0000000000000p+0" agree.
    std::istringstream a(ours.str()), b(theirs);
    std::string x, y;
    int n = 0;
    while (std::getline(a, x)) {
      ASSERT_TRUE(std::getline(b, y)) << "reference gave fewer results, seed " << seed;
      ASSERT_EQ(std::strtod(x.c_str(), nullptr), std::strtod(y.c_str(), nullptr))
          << "seed " << seed << " result " << n << ": " << x << " vs " << y;
      ++n;
    }
    EXPECT_FALSE(std::getline(b, y)) << "reference gave more results";
    EXPECT_GT(n, 50);
  }
}

}  // namespace
}  // namespace quantile
