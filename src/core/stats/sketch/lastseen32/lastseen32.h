// lastseen32.h: Sketch, a fixed-memory map from 64-bit keys to the last 32-bit
// value (a second, a minute) stored for them. Answers are estimates: a key
// whose seven cells were all overwritten by others reads their smallest value.
//
// A value type: copies share the rows. Storing 0 empties cells, so callers
// store times that are never 0. No lock: one task owns a sketch.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/stats/sketch/lastseen/table.h"

namespace core::stats::sketch::lastseen32 {

class Sketch {
 public:
  // Panics with "NewSketch unsupported size" above lastseen::kMaxCapacity.
  explicit Sketch(int64_t capacity)
      : table_(std::make_shared<lastseen::Table<uint32_t>>(capacity)) {}

  // Stores v for k; true when all seven cells held a value before.
  bool Update(uint64_t k, uint32_t v);
  // The smallest of k's cells; 0 when any of them is empty.
  uint32_t Lookup(uint64_t k) const;
  // Lookup, then Update, in one pass.
  uint32_t LookupAndUpdate(uint64_t k, uint32_t v);
  void Reset() { table_->Clear(); }
  std::string String() const { return table_->String(); }
  // The sum of the row lengths over 10.
  int Capacity() const;
  // Per row, how many cells hold each value above `since`; the sum over values
  // of the largest count a value reaches in any one row.
  int CountDistinct(uint32_t since) const;

 private:
  std::shared_ptr<lastseen::Table<uint32_t>> table_;
};

inline Sketch NewSketch(int64_t capacity) { return Sketch(capacity); }

}  // namespace core::stats::sketch::lastseen32
