// Prime row lengths: the primes against coreutils `factor`, the search edges,
// and the capacity limit with its panic text.
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "core/panic.h"
#include "core/stats/sketch/lastseen/primes.h"
#include "core/stats/sketch/lastseen/rows.h"

namespace core::stats::sketch::lastseen {
namespace {

using V = std::vector<uint32_t>;

TEST(GetPrimesFrom, Edges) {
  struct Case {
    uint32_t start;
    int count;
    V want;
  } cases[] = {
      {0, 7, {2, 3, 5, 7, 11, 13, 17}},
      {2, 7, {2, 3, 5, 7, 11, 13, 17}},
      {14, 3, {17, 19, 23}},
      {1'498'112, 1, {}},
      {1'498'090, 3, {1'498'097}},
      {5, 0, {}},
      {0, 1, {2}},
      {17, 1, {17}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GetPrimesFrom(c.start, c.count), c.want) << c.start << " " << c.count;
  }
}

// Primes checked against an independent program beat primes checked against
// themselves: every number `factor` calls prime must be found, and no other.
TEST(GetPrimesFrom, AgreesWithCoreutilsFactor) {
  // Sample windows across the range, including its very end.
  for (uint32_t from : {3u, 10'000u, 742'001u, 1'497'900u}) {
    uint32_t to = std::min<uint32_t>(from + 400, kPrimeBound - 1);
    std::string cmd = "seq " + std::to_string(from) + " " + std::to_string(to) + " | factor";
    std::unique_ptr<FILE, int (*)(FILE*)> p(popen(cmd.c_str(), "r"), pclose);
    ASSERT_TRUE(p) << cmd;
    V want;
    char line[256];
    while (fgets(line, sizeof line, p.get())) {
      std::istringstream in(line);
      std::string n_colon;
      uint64_t n, f;
      in >> n_colon;
      n = std::stoull(n_colon.substr(0, n_colon.size() - 1));
      int factors = 0;
      while (in >> f) ++factors;
      if (factors == 1 && n % 2 == 1) want.push_back(static_cast<uint32_t>(n));
    }
    ASSERT_FALSE(want.empty());
    EXPECT_EQ(GetPrimesFrom(from, static_cast<int>(want.size())), want) << from;
    // and nothing in between was missed: the next prime lies beyond `to`
    auto more = GetPrimesFrom(from, static_cast<int>(want.size()) + 1);
    if (more.size() > want.size()) {
      EXPECT_GT(more.back(), to);
    }
  }
}

TEST(RowLengths, Capacities) {
  using A = std::array<uint32_t, kRows>;
  EXPECT_EQ(RowLengths(0), (A{2, 3, 5, 7, 11, 13, 17}));
  EXPECT_EQ(RowLengths(1), (A{2, 3, 5, 7, 11, 13, 17}));
  EXPECT_EQ(RowLengths(kMaxCapacity),
            (A{1'497'983, 1'497'997, 1'498'001, 1'498'009, 1'498'027, 1'498'073, 1'498'097}));
  auto r7500 = RowLengths(7500);
  EXPECT_EQ(r7500.front(), 10'723u);
  EXPECT_EQ(r7500.back(), 10'781u);
  auto r120 = RowLengths(120);
  EXPECT_EQ(r120.front(), 173u);
  EXPECT_EQ(r120.back(), 199u);
}

TEST(RowLengths, AboveTheLimitPanicsWithItsText) {
  for (int64_t cap : {kMaxCapacity + 1, int64_t{10'000'000}, int64_t{1} << 40}) {
    try {
      RowLengths(cap);
      ADD_FAILURE() << cap << " did not panic";
    } catch (const core::PanicError& e) {
      EXPECT_STREQ(e.what(), "NewSketch unsupported size");
    }
  }
}

// The fault guarded: an option above the limit must be refused at start-up,
// not panic later inside a task.
TEST(CheckCapacity, NamesTheOptionAndTheLimit) {
  EXPECT_EQ(CheckCapacity("max-tag-slots", kMaxCapacity), "");
  EXPECT_EQ(CheckCapacity("max-tag-slots", kMaxCapacity + 1),
            "max-tag-slots: 1048589 is above the largest supported sketch size 1048588");
}

}  // namespace
}  // namespace core::stats::sketch::lastseen
