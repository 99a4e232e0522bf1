// set.cc: the seen-set sketch.
#include "core/stats/sketch/set/set.h"

#include <unordered_set>

namespace core::stats::sketch::set {

// Update and Lookup reduce a key to one cell per row plus a 32-bit fingerprint, and answer judges
// the key from those cells. Update then overwrites them all, so an older key sharing a cell loses
// its mark there.
std::unique_ptr<Sketch> NewSketch(int64_t capacity) { return std::make_unique<Sketch>(capacity); }

// The capacity is 70% of a row's length, rounded up: a length of 11 gives 86 / 10 = 8.
Sketch::Sketch(int64_t capacity)
    : table_(capacity), capacity_((table_.RowLength(0) * 7 + 9) / 10) {}

uint32_t Sketch::Fingerprint(uint64_t k) {
  auto lo = static_cast<uint32_t>(k);
  if (lo != 0) return lo;
  if (k > 0xFFFFFFFFull) return static_cast<uint32_t>(k >> 32);
  return 0x89a50209u;  // k = 0 still needs a non-empty fingerprint
}

SeenCertainty Sketch::answer(const std::array<size_t, lastseen::kRows>& slots, uint32_t fp) const {
  bool match = false;
  for (size_t s : slots) {
    uint32_t c = table_.At(s);
    // Update fills the key's cell in every row, so one empty cell rules the key out, even after a
    // match in an earlier row.
    if (c == 0) return kNeverSeen;
    if (c == fp) match = true;
  }
  return match ? kDefinitelySeen : kPerhapsSeen;
}

SeenCertainty Sketch::Update(uint64_t k) {
  auto slots = table_.Slots(k);
  uint32_t fp = Fingerprint(k);
  // Must precede the writes below, or every key would find its own fingerprint.
  auto a = answer(slots, fp);
  for (size_t s : slots) table_.At(s) = fp;
  if (a == kNeverSeen) {
    ++used_lower_;
    ++used_upper_;
  } else if (a == kPerhapsSeen) {
    ++used_upper_;
  }
  return a;
}

SeenCertainty Sketch::Lookup(uint64_t k) const { return answer(table_.Slots(k), Fingerprint(k)); }

void Sketch::Reset() {
  table_.Clear();
  used_lower_ = used_upper_ = 0;
}

uint32_t Sketch::CountDistinct(bool fast) const {
  if (fast) return used_lower_;
  std::unordered_set<uint32_t> seen;
  for (size_t i = 0; i < table_.TotalCells(); ++i) {
    if (table_.At(i) != 0) seen.insert(table_.At(i));
  }
  return static_cast<uint32_t>(seen.size());
}

}  // namespace core::stats::sketch::set
