// table.h: Table<Cell>, the seven rows of prime length that every sketch is
// made of, in one allocation, with the cell of a key in each row.
#pragma once

#include <array>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <type_traits>

#include "core/format.h"
#include "core/stats/sketch/lastseen/rows.h"

namespace core::stats::sketch::lastseen {

template <typename Cell>
class Table {
 public:
  // Panics with kUnsupportedSize for a capacity above kMaxCapacity.
  explicit Table(int64_t capacity) : len_(RowLengths(capacity)) {
    size_t total = 0;
    for (int r = 0; r < kRows; ++r) {
      off_[r] = total;
      total += len_[r];
    }
    total_ = total;
    // All empty (zero). From calloc rather than a value-initialised new[]:
    // a table spans hundreds of kilobytes, tens of megabytes for a large
    // capacity, and calloc's fresh zeroed block is not written, so its pages
    // only become resident as keys land in them.
    cells_.reset(static_cast<Cell*>(std::calloc(total, sizeof(Cell))));
    if (!cells_ && total != 0) throw std::bad_alloc();
  }

  // The position of key k in row r: k modulo the row's length.
  size_t Slot(int r, uint64_t k) const { return off_[r] + k % len_[r]; }
  Cell& At(size_t slot) { return cells_[slot]; }
  const Cell& At(size_t slot) const { return cells_[slot]; }

  // The seven positions of k, computed once per operation.
  std::array<size_t, kRows> Slots(uint64_t k) const {
    std::array<size_t, kRows> s;
    for (int r = 0; r < kRows; ++r) s[r] = Slot(r, k);
    return s;
  }

  uint32_t RowLength(int r) const { return len_[r]; }
  size_t RowOffset(int r) const { return off_[r]; }
  size_t TotalCells() const { return total_; }
  void Clear() {
    for (size_t i = 0; i < total_; ++i) cells_[i] = Cell{};
  }

  // One line "Modulus %d: [c c c]" per row.
  std::string String() const {
    std::string out;
    for (int r = 0; r < kRows; ++r) {
      out += core::Sprintf("Modulus %d: [", len_[r]);
      for (uint32_t i = 0; i < len_[r]; ++i) {
        if (i) out += ' ';
        out += std::to_string(cells_[off_[r] + i]);
      }
      out += "]\n";
    }
    return out;
  }

 private:
  std::array<uint32_t, kRows> len_;
  std::array<size_t, kRows> off_{};
  static_assert(std::is_trivial_v<Cell>, "cells are created zeroed by calloc");
  struct FreeCells {
    void operator()(Cell* p) const { std::free(p); }
  };
  size_t total_ = 0;
  std::unique_ptr<Cell[], FreeCells> cells_;
};

// The answer of the seen-sets: 0 never seen, 1 perhaps seen, 2 definitely seen.
enum SeenCertainty : uint8_t { kNeverSeen = 0, kPerhapsSeen = 1, kDefinitelySeen = 2 };

}  // namespace core::stats::sketch::lastseen
