// topn.h: folding of object sizes (tables, indexes, schemas, databases) to the
// N largest objects plus one object "other" holding the sum of the rest, so
// that thousands of objects do not become thousands of metric names.
//
//   auto top = GetTopInt({{"a", 10}, {"b", 30}, {"c", 20}, {"d", 5}}, nullptr, 2);
//   // b 30, c 20, other 15
//
// Only positive sizes count: a size of 0 or below is never ranked and never
// added to "other". Ties go to the smaller name (byte order); an empty name is
// never ranked. Sums saturate at the largest int64 instead of wrapping.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace agents::metricagent::topn {

inline constexpr std::string_view kOther = "other";

using Sizes = std::unordered_map<std::string, int64_t>;
// Several size columns of one object (table, toast, indexes, ...).
using SizesInt = std::vector<int64_t>;
using ArraySizes = std::unordered_map<std::string, SizesInt>;
// Maps an object name to the name it is counted under (the agent passes the
// metric-name component scrubber, so names that scrub alike are summed).
using Rename = std::function<std::string(std::string_view)>;

// The N largest positive sizes under their (renamed) names and the sum of the
// other positive sizes added to "other" (to a ranked object named "other",
// when there is one). With N 0 only "other" is left. Empty in, empty out; no
// "other" when the rest is not above 0.
Sizes GetTopInt(const Sizes& sizes, const Rename& rename, size_t n);

// Every object among the N largest of at least one column, with its whole list
// unchanged (non-positive columns included), and "other" holding the column
// sums of the positive columns of all objects left out. Lists of unequal
// length are allowed: a missing column counts as 0 and the widest list sets
// the width of "other".
ArraySizes GetArrayTopInt(const ArraySizes& sizes, const Rename& rename, size_t n);

}  // namespace agents::metricagent::topn
