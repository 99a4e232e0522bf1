// lastseen32p.cc: the last-seen sketch with certainty.
#include "core/stats/sketch/lastseen32p/lastseen32p.h"

#include <algorithm>
#include <unordered_set>

namespace core::stats::sketch::lastseen32p {

using lastseen::kRows;

namespace {

uint32_t timeOf(uint64_t cell) { return static_cast<uint32_t>(cell >> 32); }
uint32_t keyOf(uint64_t cell) { return static_cast<uint32_t>(cell); }

// The answer over the seven cells before a write.
Seen answer(const lastseen::Table<uint64_t>& t, const std::array<size_t, kRows>& slots,
            uint64_t k) {
  auto lo = static_cast<uint32_t>(k);
  uint32_t min_time = UINT32_MAX;
  bool have_match = false;
  uint32_t match_time = 0;
  for (size_t s : slots) {
    uint64_t c = t.At(s);
    // A write fills all seven cells with non-zero values, so one empty cell proves k was not
    // stored since the last Reset, even if an earlier row matched.
    if (c == 0) return {0, kNeverSeen};
    if (!have_match && keyOf(c) == lo) {
      have_match = true;
      match_time = timeOf(c);
    }
    // Stored times never go back, so an overwritten cell holds a time no older than k's own; the
    // smallest is the closest estimate.
    min_time = std::min(min_time, timeOf(c));
  }
  if (have_match) return {match_time, kDefinitelySeen};
  return {min_time, kPerhapsSeen};
}

}  // namespace

std::unique_ptr<Sketch> NewSketch(int64_t capacity) { return std::make_unique<Sketch>(capacity); }

// Rounds up from the first row alone: capacity 7 gives a first row of 11 cells and (77 + 9) / 10 =
// 8. table_ is declared first, so it is ready here.
Sketch::Sketch(int64_t capacity)
    : table_(capacity), capacity_((table_.RowLength(0) * 7 + 9) / 10) {}

// Keeps times from going back: after 100, a t of 90 is stored as 100.
uint32_t Sketch::storedTime(uint32_t t) {
  if (first_ == 0) {
    uint32_t v = t == 0 ? 1 : t;  // 0 would read as an empty cell
    first_ = last_ = v;
    return v;
  }
  if (t >= last_) {
    last_ = t;
    return t;
  }
  return last_;
}

void Sketch::write(const std::array<size_t, kRows>& slots, uint64_t k, uint32_t t,
                   SeenCertainty before) {
  uint64_t cell = (uint64_t{storedTime(t)} << 32) | static_cast<uint32_t>(k);
  for (size_t s : slots) table_.At(s) = cell;
  // A perhaps-seen key may be new, so it raises only the upper bound; a definitely seen one raises
  // neither, which keeps used_lower_ <= used_upper_.
  if (before == kNeverSeen) {
    ++used_lower_;
    ++used_upper_;
  } else if (before == kPerhapsSeen) {
    ++used_upper_;
  }
}

SeenCertainty Sketch::Update(uint64_t k, uint32_t t) {
  auto slots = table_.Slots(k);
  // Must come before write, which overwrites the cells this answer is read from.
  auto a = answer(table_, slots, k);
  write(slots, k, t, a.certainty);
  return a.certainty;
}

Seen Sketch::Lookup(uint64_t k) const { return answer(table_, table_.Slots(k), k); }

Seen Sketch::LookupAndUpdate(uint64_t k, uint32_t t) {
  auto slots = table_.Slots(k);
  auto a = answer(table_, slots, k);
  write(slots, k, t, a.certainty);
  return a;
}

void Sketch::Reset() {
  table_.Clear();
  // With first_ at 0, storedTime accepts a new starting time, even one older than before.
  used_lower_ = used_upper_ = first_ = last_ = 0;
}

uint32_t Sketch::CountDistinct(uint32_t since) const {
  if (since == 0) return used_lower_;
  std::unordered_set<uint64_t> seen;
  for (size_t i = 0; i < table_.TotalCells(); ++i) {
    uint64_t c = table_.At(i);
    // The set folds a key's up to seven equal cells into one, so a key counts while at least one
    // of its cells survives.
    if (c != 0 && timeOf(c) > since) seen.insert(c);
  }
  return static_cast<uint32_t>(seen.size());
}

}  // namespace core::stats::sketch::lastseen32p
