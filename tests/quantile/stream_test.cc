// The quantile stream: the published cases, and exact agreement with the
// independent implementation in quantile_ref.py on seeded random streams.
#include "quantile/stream.h"

#include <algorithm>
#include <cmath>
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

// Before the first flush the answer is the value of rank ceil(q*n), exactly;
// the rows from 2 values on fell a rank short while the index was the whole
// part of q*n less one.
TEST(Stream, BufferOnlyQueries) {
  struct Case {
    int n;
    double q;
    double want;
  } cases[] = {{200, 0.99, 198}, {100, 0.99, 99}, {1, 0.99, 1},  {2, 0.99, 2},
               {3, 0.99, 3},     {10, 0.99, 10},  {150, 0.99, 149}, {499, 0.99, 495},
               {4, 0.5, 2},      {5, 0.5, 3},     {7, 0.0, 1},   {7, 1.0, 7}};
  for (auto c : cases) {
    auto s = NewTargeted({0.99});
    for (double v : shuffled(1, c.n, 7)) s.Insert(v);
    EXPECT_EQ(s.Query(c.q), c.want) << c.n << " values, q " << c.q;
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

// The 99th percentile's rank against the exact one, for streams that have
// flushed and compressed at least once and still hold a partial buffer when
// queried, as a busy family's stream does at its second tick. The error
// allowed at rank 0.99n is 2*eps*n, and the query looks half of it away; the
// 500 values 1..500 with eps 0.001 already answer 497 for 495, so that stream
// is held to 0.004n. Before deltas were bounded by the successor entry, eps
// 0.01 answered the second-smallest value whenever the buffer was not empty.
TEST(Stream, NinetyNinthPercentileWithinItsRankError) {
  using Gen = double (*)(std::mt19937_64&, int i, int n);
  struct Dist {
    const char* name;
    Gen gen;
  } dists[] = {
      {"uniform",
       [](std::mt19937_64& r, int, int) {
         return std::uniform_real_distribution<double>(0, 1e6)(r);
       }},
      {"pareto",
       [](std::mt19937_64& r, int, int) {
         return 1000 / std::pow(1 - std::uniform_real_distribution<double>(0, 1)(r), 1 / 1.2);
       }},
      {"lognormal",
       [](std::mt19937_64& r, int, int) {
         return std::round(std::lognormal_distribution<double>(13, 1.5)(r));
       }},
      {"ascending", [](std::mt19937_64&, int i, int) { return double(i + 1); }},
      {"descending", [](std::mt19937_64&, int i, int n) { return double(n - i); }},
      {"bimodal",
       [](std::mt19937_64& r, int, int) {
         bool slow = std::bernoulli_distribution(0.05)(r);
         return slow ? std::normal_distribution<double>(1e8, 1e6)(r)
                     : std::normal_distribution<double>(1e5, 1e3)(r);
       }},
      {"three values",
       [](std::mt19937_64& r, int, int) {
         return double(std::uniform_int_distribution<int>(1, 3)(r));
       }},
  };
  struct Size {
    int n;
    int query_every;  // 0: only at the end
  } sizes[] = {{501, 0}, {999, 0}, {1700, 0}, {2999, 0}, {3000, 0}, {20011, 0}, {2999, 97}};
  for (double eps : {0.01, 0.001}) {
    double allowed = eps == 0.01 ? 0.01 : 0.004;
    for (const auto& d : dists) {
      for (auto [n, every] : sizes) {
        for (uint32_t seed : {1u, 2u, 3u}) {
          std::mt19937_64 rng(seed);
          auto s = NewTargeted({0.99});
          s.SetEpsilon(eps);
          std::vector<double> v;
          for (int i = 0; i < n; ++i) {
            v.push_back(d.gen(rng, i, n));
            s.Insert(v.back());
            if (every && i % every == every - 1) (void)s.Query(0.99);
          }
          std::sort(v.begin(), v.end());
          double got = s.Query(0.99);
          // The ranks `got` holds in the data, and the target rank.
          double lo = double(std::lower_bound(v.begin(), v.end(), got) - v.begin()) + 1;
          double hi = double(std::upper_bound(v.begin(), v.end(), got) - v.begin());
          double t = std::ceil(0.99 * n);
          double err = t < lo ? lo - t : t > hi ? t - hi : 0;
          EXPECT_LE(err, allowed * n) << d.name << " n=" << n << " eps=" << eps << " seed=" << seed
                                      << " query_every=" << every << ": " << got;
        }
      }
    }
  }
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
