// topn_test.cc: top-N folding, by a table of cases and against a reference
// that sorts every object.
#include "agents/metricagent/topn/topn.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <map>
#include <random>
#include <set>

#include "core/telemetry/telemetry.h"

namespace agents::metricagent::topn {
namespace {

// Checks GetTopInt and GetArrayTopInt twice over: against hand-written tables, then against the
// slow references refTop and refArray on random input. refArray ranks each column by calling
// refTop, so a change to refTop's rules moves the expected values of both random tests. Results
// are copied into ordered maps and compared whole, so an unexpected or missing "other" entry fails
// too. The random tests pass no rename; only the hand-written cases cover renaming.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// Ordered copies print readably in failures.
std::map<std::string, int64_t> sorted(const Sizes& s) { return {s.begin(), s.end()}; }
std::map<std::string, SizesInt> sorted(const ArraySizes& s) { return {s.begin(), s.end()}; }

// Makes two inputs collide on one name. In the table, t1 (5) and t2 (7) each rank below t3 (10),
// but their sum of 12 ranks first, so the case passes only if summing comes before ranking.
std::string sameAs12(std::string_view name) { return name == "t1" || name == "t2" ? "t" : std::string(name); }

TEST(GetTopInt, Cases) {
  struct Case {
    const char* what;
    Sizes in;
    size_t n;
    bool rename;
    std::map<std::string, int64_t> want;
  } cases[] = {
      {"largest two and the rest", {{"a", 10}, {"b", 30}, {"c", 20}, {"d", 5}}, 2, false,
       {{"b", 30}, {"c", 20}, {"other", 15}}},
      {"ties go to the smaller name", {{"a", 10}, {"b", 10}, {"c", 10}}, 2, false,
       {{"a", 10}, {"b", 10}, {"other", 10}}},
      {"non-positive sizes never count", {{"a", 0}, {"b", -5}}, 2, false, {}},
      {"N 0 keeps only other", {{"a", 3}, {"b", 4}}, 0, false, {{"other", 7}}},
      {"N 0 with nothing positive", {{"a", 0}, {"b", -4}}, 0, false, {}},
      {"ranked object named other takes the rest", {{"other", 50}, {"a", 40}, {"b", 1}, {"c", 2}}, 2, false,
       {{"other", 53}, {"a", 40}}},
      {"empty name is never ranked", {{"", 100}, {"a", 1}}, 2, false, {{"a", 1}, {"other", 100}}},
      {"empty input", {}, 3, false, {}},
      {"N above the count ranks all", {{"a", 1}, {"b", 2}}, 1000000, false, {{"a", 1}, {"b", 2}}},
      {"rename sums positives, drops the rest", {{"t1", 5}, {"t2", 7}, {"t3", 10}, {"t4", -3}}, 1, true,
       {{"t", 12}, {"other", 10}}},
      {"rename drops non-positive before summing", {{"t1", 5}, {"t2", -7}, {"a", 1}}, 1, true,
       {{"t", 5}, {"other", 1}}},
      {"rest saturates instead of wrapping", {{"a", kMax}, {"b", kMax}, {"c", kMax}}, 1, false,
       {{"a", kMax}, {"other", kMax}}},
      {"renamed sum saturates", {{"t1", kMax}, {"t2", 1}}, 1, true, {{"t", kMax}}},
  };
  for (const auto& c : cases) {
    // An empty Rename leaves the names as they are.
    Rename r = c.rename ? Rename(sameAs12) : Rename();
    EXPECT_EQ(sorted(GetTopInt(c.in, r, c.n)), c.want) << c.what;
  }
}

// The agent's real rename: names that scrub to the same component are summed.
TEST(GetTopInt, ScrubRenameSums) {
  // Both spellings scrub to "orders", giving 10 + 5 = 15; with N 1, x is left for "other".
  Sizes in{{"Orders", 10}, {"orders", 5}, {"x", 1}};
  EXPECT_EQ(sorted(GetTopInt(in, core::telemetry::ScrubMetricNameComponent, 1)),
            (std::map<std::string, int64_t>{{"orders", 15}, {"other", 1}}));
}

// N applies to each column separately, so more than N objects can be kept: in the first case N is
// 1, yet x leads column 0 and y leads column 1, and only z is folded. A kept object keeps its
// whole list, neither padded nor clipped, while "other" is as wide as the longest list.
TEST(GetArrayTopInt, Cases) {
  struct Case {
    const char* what;
    ArraySizes in;
    size_t n;
    std::map<std::string, SizesInt> want;
  } cases[] = {
      {"largest of either column", {{"x", {100, 1}}, {"y", {1, 100}}, {"z", {5, 5}}}, 1,
       {{"x", {100, 1}}, {"y", {1, 100}}, {"other", {5, 5}}}},
      {"rest all zero or below: no other", {{"x", {100, 1}}, {"z", {0, -5}}}, 1, {{"x", {100, 1}}}},
      {"ranked object keeps non-positive columns", {{"x", {100, -1}}, {"z", {5, 5}}}, 1,
       {{"x", {100, -1}}, {"z", {5, 5}}}},
      {"N 0 folds all into other", {{"x", {1, -2}}, {"y", {3, 4}}}, 0, {{"other", {4, 4}}}},
      {"empty input", {}, 2, {}},
      {"no column", {{"x", {}}}, 2, {}},
      // "other" ranks first and is skipped, so nothing is ranked and a lands
      // in the fold together with it.
      {"ranked object named other is folded", {{"other", {100, 100}}, {"a", {1, 1}}}, 1,
       {{"other", {101, 101}}}},
      // Lists of unequal length: missing columns are 0 and never read past.
      {"short list in a wide column", {{"x", {1}}, {"y", {2, 50}}, {"z", {3, 1, 7}}}, 1,
       {{"z", {3, 1, 7}}, {"y", {2, 50}}, {"other", {1, 0, 0}}}},
      {"short lists fold into wide other", {{"x", {1}}, {"y", {2, 50}}, {"z", {3, 1, 7}}}, 0,
       {{"other", {6, 51, 7}}}},
      {"column sum saturates", {{"x", {kMax}}, {"y", {kMax}}, {"z", {kMax}}}, 1,
       {{"x", {kMax}}, {"other", {kMax}}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sorted(GetArrayTopInt(c.in, nullptr, c.n)), c.want) << c.what;
  }
}

TEST(GetArrayTopInt, RenameMergesAndSkipsZeroLists) {
  ArraySizes in{{"t1", {5, 1}}, {"t2", {-7, 2, 9}}, {"t3", {0, 0}}, {"a", {1, 1}}};
  // t1 and t2 become t, the sum of their positive columns (5, 3, 9) whatever
  // the walk order; t3 is all zero and is dropped before ranking.
  EXPECT_EQ(sorted(GetArrayTopInt(in, sameAs12, 1)),
            (std::map<std::string, SizesInt>{{"t", {5, 3, 9}}, {"other", {1, 1, 0}}}));
}

// --- Randomised comparison with a reference that sorts every object. ---

std::map<std::string, int64_t> refTop(const Sizes& in, size_t n) {
  std::vector<std::pair<int64_t, std::string>> ranked;
  // Wider than the sizes, so several values near kMax add up exactly and the cap is applied once,
  // at the end.
  __int128 rest = 0;
  for (const auto& [name, size] : in) {
    if (size <= 0) continue;
    // A nameless size goes to the rest even when N has room for it.
    if (name.empty()) {
      rest += size;
    } else {
      ranked.push_back({size, name});
    }
  }
  // Names are unique map keys, so breaking ties by name gives one total order, independent of how
  // the input is walked. The comparison is by bytes: "B" comes before "a".
  std::sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first > b.first : a.second < b.second;
  });
  std::map<std::string, int64_t> out;
  for (size_t i = 0; i < ranked.size(); ++i) {
    if (i < n) {
      out[ranked[i].second] = ranked[i].first;
    } else {
      rest += ranked[i].first;
    }
  }
  if (rest > 0) {
    // An input object named "other" may already hold a ranked place; the rest is added to it
    // instead of replacing it, as in 50 + 3 = 53.
    __int128 o = out.count("other") ? out["other"] : 0;
    o += rest;
    out["other"] = o > kMax ? kMax : static_cast<int64_t>(o);
  }
  return out;
}

std::map<std::string, SizesInt> refArray(const ArraySizes& in, size_t n) {
  size_t cols = 0;
  for (const auto& [name, list] : in) cols = std::max(cols, list.size());
  std::map<std::string, SizesInt> out;
  if (cols == 0) return out;
  std::set<std::string> chosen;
  for (size_t c = 0; c < cols && n > 0; ++c) {
    Sizes col;
    // A column the list lacks counts as 0, which refTop never ranks.
    for (const auto& [name, list] : in) col[name] = c < list.size() ? list[c] : 0;
    for (const auto& [name, size] : refTop(col, n)) {
      // refTop's "other" may be a real object, the fold, or both, so it is never chosen. A real
      // one still uses up a place: with N 1, "other" at 100 keeps a at 1 from being chosen.
      if (name != "other") chosen.insert(name);
    }
  }
  SizesInt other(cols, 0);
  for (const auto& [name, list] : in) {
    if (chosen.count(name)) {
      out[name] = list;
      continue;
    }
    for (size_t c = 0; c < list.size(); ++c) {
      // Compares against the room left, because adding first could overflow a signed integer. The
      // sum stays between 0 and kMax, so the subtraction itself cannot overflow.
      if (list[c] > 0) other[c] = list[c] > kMax - other[c] ? kMax : other[c] + list[c];
    }
  }
  // Cannot overwrite a kept object, since "other" is never in chosen.
  if (std::any_of(other.begin(), other.end(), [](int64_t v) { return v > 0; })) out["other"] = other;
  return out;
}

// Small name and size alphabets so that ties, duplicates, "other", empty
// names and non-positive sizes all turn up often.
std::string randomName(std::mt19937_64& rng) {
  static const char* names[] = {"", "other", "a", "b", "c", "d", "e", "f", "g", "h", "ab", "B", "\xc3\xa9"};
  return names[rng() % std::size(names)];
}
int64_t randomSize(std::mt19937_64& rng) {
  // Five of the eight outcomes fall to the default, 0 to 5, which makes ties common; case 2 stays
  // within 2 of kMax, so two such sizes already exceed the range when summed.
  switch (rng() % 8) {
    case 0: return 0;
    case 1: return -static_cast<int64_t>(rng() % 10);
    case 2: return kMax - static_cast<int64_t>(rng() % 3);
    default: return static_cast<int64_t>(rng() % 6);
  }
}

TEST(GetTopInt, MatchesSortingReference) {
  // The fixed seed repeats the same inputs on each run. The generator carries over between rounds,
  // so a failing round is reached only by replaying those before it, and an added or removed draw
  // changes what follows.
  std::mt19937_64 rng(20261214);
  for (int round = 0; round < 20000; ++round) {
    Sizes in;
    const int count = rng() % 14;
    // A repeated name overwrites its earlier size, so the map can hold fewer than count entries
    // and N can exceed them.
    for (int i = 0; i < count; ++i) in[randomName(rng)] = randomSize(rng);
    const size_t n = rng() % 6;
    ASSERT_EQ(sorted(GetTopInt(in, nullptr, n)), refTop(in, n)) << "round " << round << " n " << n;
  }
}

TEST(GetArrayTopInt, MatchesSortingReference) {
  std::mt19937_64 rng(42);
  for (int round = 0; round < 10000; ++round) {
    ArraySizes in;
    const int count = rng() % 10;
    // About one round in four gives each list its own length, 0 to 3; the others share one width,
    // where 0 yields objects without columns.
    const bool ragged = rng() % 4 == 0;
    const size_t width = rng() % 4;
    for (int i = 0; i < count; ++i) {
      SizesInt list(ragged ? rng() % 4 : width);
      for (auto& v : list) v = randomSize(rng);
      in[randomName(rng)] = list;
    }
    const size_t n = rng() % 4;
    ASSERT_EQ(sorted(GetArrayTopInt(in, nullptr, n)), refArray(in, n)) << "round " << round << " n " << n;
  }
}

}  // namespace
}  // namespace agents::metricagent::topn
