// topn.cc: one pass over the objects into N ranked slots with binary-search
// insertion, instead of sorting every object: size maps can name thousands of
// objects for a handful of slots.
#include "agents/metricagent/topn/topn.h"

#include <algorithm>
#include <utility>

#include "core/saturating.h"

namespace agents::metricagent::topn {
namespace {

struct sizeData {
  std::string_view name;
  int64_t size = 0;
};

// Larger size first; at equal sizes the smaller name (std::string_view
// compares bytes as unsigned).
bool ranksBefore(const sizeData& a, const sizeData& b) {
  if (a.size != b.size) return a.size > b.size;
  return a.name < b.name;
}

bool isZero(const SizesInt& s) {
  return std::none_of(s.begin(), s.end(), [](int64_t v) { return v > 0; });
}

// Adds every positive column of `other` to the same column of `to`, widening
// `to` when `other` is longer (a missing column is a 0).
void add(SizesInt& to, const SizesInt& other) {
  if (to.size() < other.size()) to.resize(other.size(), 0);
  for (size_t i = 0; i < other.size(); ++i) {
    if (other[i] > 0) to[i] = core::AddSaturating(to[i], other[i]);
  }
}

Sizes foldRanked(const Sizes& m, size_t n) {
  Sizes out;
  if (n == 0) {
    int64_t sum = 0;
    for (const auto& [name, size] : m) {
      if (size > 0) sum = core::AddSaturating(sum, size);
    }
    if (sum > 0) out.emplace(kOther, sum);
    return out;
  }
  // No more slots than objects: a large N must not allocate N slots.
  const size_t cap = std::min(n, m.size());
  std::vector<sizeData> slots;
  slots.reserve(cap);
  int64_t rest = 0;
  for (const auto& [name, size] : m) {
    if (size <= 0) continue;
    sizeData d{name, size};
    if (name.empty() || (slots.size() == cap && !ranksBefore(d, slots.back()))) {
      rest = core::AddSaturating(rest, size);
      continue;
    }
    if (slots.size() == cap) {
      rest = core::AddSaturating(rest, slots.back().size);
      slots.pop_back();
    }
    slots.insert(std::upper_bound(slots.begin(), slots.end(), d, ranksBefore), d);
  }
  for (const auto& s : slots) out.emplace(std::string(s.name), s.size);
  if (rest > 0) {
    int64_t& other = out[std::string(kOther)];
    other = core::AddSaturating(other, rest);
  }
  return out;
}

}  // namespace

Sizes GetTopInt(const Sizes& sizes, const Rename& rename, size_t n) {
  if (!rename) return foldRanked(sizes, n);
  Sizes renamed;
  for (const auto& [name, size] : sizes) {
    if (size <= 0) continue;
    int64_t& s = renamed[rename(name)];
    s = core::AddSaturating(s, size);
  }
  return foldRanked(renamed, n);
}

ArraySizes GetArrayTopInt(const ArraySizes& sizes, const Rename& rename, size_t n) {
  size_t columns = 0;
  for (const auto& [name, list] : sizes) columns = std::max(columns, list.size());
  if (columns == 0) return {};

  ArraySizes renamed;
  if (rename) {
    for (const auto& [name, list] : sizes) {
      if (isZero(list)) continue;
      auto [it, fresh] = renamed.try_emplace(rename(name));
      if (fresh) {
        it->second = list;
      } else {
        // A merged list is the sum of the positive columns of its objects:
        // keeping the first object's negative columns would make the result
        // depend on the map's walk order.
        for (auto& v : it->second) v = std::max<int64_t>(v, 0);
        add(it->second, list);
      }
    }
  }
  const ArraySizes& m = rename ? renamed : sizes;
  if (m.empty()) return {};

  ArraySizes out;
  SizesInt other(columns, 0);
  if (n > 0) {
    Sizes column;
    column.reserve(m.size());
    for (size_t c = 0; c < columns; ++c) {
      column.clear();
      for (const auto& [name, list] : m) column[name] = c < list.size() ? list[c] : 0;
      for (const auto& [name, size] : foldRanked(column, n)) {
        if (name == kOther) continue;
        out.try_emplace(name, m.at(name));
      }
    }
  }
  for (const auto& [name, list] : m) {
    if (!out.contains(name)) add(other, list);
  }
  if (!isZero(other)) {
    // A ranked input object named "other" would have been skipped above, so
    // the key is free.
    out[std::string(kOther)] = std::move(other);
  }
  return out;
}

}  // namespace agents::metricagent::topn
