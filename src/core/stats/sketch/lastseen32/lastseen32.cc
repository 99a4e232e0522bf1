// lastseen32.cc: the last-seen sketch.
#include "core/stats/sketch/lastseen32/lastseen32.h"

#include <algorithm>
#include <unordered_map>

namespace core::stats::sketch::lastseen32 {

using lastseen::kRows;

// Each cell is tested before it is overwritten, so the result describes the state before this
// call. True can also come from other keys that filled the cells.
bool Sketch::Update(uint64_t k, uint32_t v) {
  bool all = true;
  for (size_t s : table_->Slots(k)) {
    if (table_->At(s) == 0) all = false;
    table_->At(s) = v;
  }
  return all;
}

uint32_t Sketch::Lookup(uint64_t k) const {
  uint32_t m = UINT32_MAX;
  for (size_t s : table_->Slots(k)) {
    uint32_t c = table_->At(s);
    if (c == 0) return 0;
    m = std::min(m, c);
  }
  return m;
}

uint32_t Sketch::LookupAndUpdate(uint64_t k, uint32_t v) {
  uint32_t m = UINT32_MAX;
  for (size_t s : table_->Slots(k)) {
    // No early return on an empty cell as in Lookup, since the remaining rows must still be
    // written; the 0 carries through min and gives the same answer.
    m = std::min(m, table_->At(s));
    table_->At(s) = v;
  }
  return m;
}

int Sketch::Capacity() const {
  int64_t sum = 0;
  for (int r = 0; r < kRows; ++r) sum += table_->RowLength(r);
  // Each row has about capacity*10/7 cells, and rounding up to primes adds more: capacity 7 gives
  // rows 11 to 31, sum 143, result 14.
  return static_cast<int>(sum / 10);
}

int Sketch::CountDistinct(uint32_t since) const {
  std::unordered_map<uint32_t, int> best;
  for (int r = 0; r < kRows; ++r) {
    std::unordered_map<uint32_t, int> row;
    size_t off = table_->RowOffset(r);
    for (uint32_t i = 0; i < table_->RowLength(r); ++i) {
      uint32_t c = table_->At(off + i);
      if (c > since) ++row[c];
    }
    // Keys sharing a cell lower a row's count, so the fullest row counts: two keys stored at 50
    // may show 1 in one row, 2 in another.
    for (auto [v, n] : row) best[v] = std::max(best[v], n);
  }
  int sum = 0;
  for (auto [v, n] : best) sum += n;
  return sum;
}

}  // namespace core::stats::sketch::lastseen32
