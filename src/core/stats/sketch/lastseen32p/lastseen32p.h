// lastseen32p.h: Sketch, a fixed-memory map from 64-bit keys to the last time
// stored for them, with the certainty of the answer. Each cell holds the time
// in its upper 32 bits and the key's low 32 bits in its lower 32 bits, so a
// matching cell makes the answer definite.
//
// Stored times never go below the newest time seen so far and are never 0.
// No lock: one task owns a sketch.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "core/stats/sketch/lastseen/table.h"

namespace core::stats::sketch::lastseen32p {

using lastseen::SeenCertainty;
using lastseen::kDefinitelySeen;
using lastseen::kNeverSeen;
using lastseen::kPerhapsSeen;

struct Stats {
  uint32_t capacity = 0;
  uint32_t used_lower = 0;
  uint32_t used_upper = 0;
  uint32_t first_value = 0;  // first time ever stored, 0 before
  uint32_t last_value = 0;   // greatest time stored so far
};

struct Seen {
  uint32_t time = 0;
  SeenCertainty certainty = kNeverSeen;
  bool operator==(const Seen&) const = default;
};

class Sketch {
 public:
  // Panics with "NewSketch unsupported size" above lastseen::kMaxCapacity.
  explicit Sketch(int64_t capacity);

  SeenCertainty Update(uint64_t k, uint32_t t);
  Seen Lookup(uint64_t k) const;
  Seen LookupAndUpdate(uint64_t k, uint32_t t);
  void Reset();
  Stats GetStats() const { return {capacity_, used_lower_, used_upper_, first_, last_}; }
  // since 0: the count of keys recorded as never seen; otherwise the distinct
  // cells whose time is above since.
  uint32_t CountDistinct(uint32_t since) const;
  std::string String() const { return table_.String(); }

 private:
  uint32_t storedTime(uint32_t t);
  void write(const std::array<size_t, lastseen::kRows>& slots, uint64_t k, uint32_t t,
             SeenCertainty before);

  lastseen::Table<uint64_t> table_;
  uint32_t capacity_;
  uint32_t used_lower_ = 0;
  uint32_t used_upper_ = 0;
  uint32_t first_ = 0;
  uint32_t last_ = 0;
};

std::unique_ptr<Sketch> NewSketch(int64_t capacity);

}  // namespace core::stats::sketch::lastseen32p
