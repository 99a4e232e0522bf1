// set.h: Sketch, a fixed-memory set of 64-bit keys that answers whether a key
// was seen before: never, perhaps (all seven cells taken by others) or
// definitely (a cell holds the key's fingerprint).
//
//   auto s = set::NewSketch(7500);
//   if (s->Update(id) == set::kDefinitelySeen) ...   // records id as well
//
// No lock: one task owns a sketch.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/stats/sketch/lastseen/table.h"

namespace core::stats::sketch::set {

using lastseen::SeenCertainty;
using lastseen::kDefinitelySeen;
using lastseen::kNeverSeen;
using lastseen::kPerhapsSeen;

struct Stats {
  uint32_t capacity = 0;
  uint32_t used_lower = 0;  // keys recorded as never seen
  uint32_t used_upper = 0;  // ... plus those recorded as perhaps seen
};

class Sketch {
 public:
  // Panics with "NewSketch unsupported size" above lastseen::kMaxCapacity.
  explicit Sketch(int64_t capacity);

  // Records k; answers from the cells as they were before.
  SeenCertainty Update(uint64_t k);
  SeenCertainty LookupAndUpdate(uint64_t k) { return Update(k); }
  SeenCertainty Lookup(uint64_t k) const;
  void Reset();
  Stats GetStats() const { return {capacity_, used_lower_, used_upper_}; }
  // fast: the count of keys recorded as never seen; otherwise the distinct
  // fingerprints over all cells (walks the whole table).
  uint32_t CountDistinct(bool fast) const;
  std::string String() const { return table_.String(); }

  // The 32-bit fingerprint of a key; never 0, which marks an empty cell.
  static uint32_t Fingerprint(uint64_t k);

 private:
  SeenCertainty answer(const std::array<size_t, lastseen::kRows>& slots, uint32_t fp) const;

  lastseen::Table<uint32_t> table_;
  uint32_t capacity_;
  uint32_t used_lower_ = 0;
  uint32_t used_upper_ = 0;
};

std::unique_ptr<Sketch> NewSketch(int64_t capacity);

}  // namespace core::stats::sketch::set
