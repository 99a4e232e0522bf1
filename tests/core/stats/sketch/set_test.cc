// The seen-set sketch, its byte keys and CRC-64/XZ.
#include "core/stats/sketch/set/set.h"

#include <gtest/gtest.h>

#include "core/panic.h"
#include "core/stats/sketch/setbyte/setbyte.h"

namespace core::stats::sketch {
namespace {

// Checks a sketch that remembers which 64-bit keys it has seen, and the CRC that turns byte
// strings into such keys. An update places a key's fingerprint in one cell per row and answers
// from the state before the write. When the cells are full but hold other fingerprints, the answer
// is only "perhaps".
TEST(Crc64, CheckValue) {
  EXPECT_EQ(setbyte::Crc64("123456789"), 0x995DC9BBDF1939FAull);
  EXPECT_EQ(setbyte::Crc64(""), 0u);
}

// The capacity reported is not the number asked for: 7500 gives 7507 and 120 gives 122.
TEST(Set, CapacityFromRowZero) {
  EXPECT_EQ(set::Sketch(7500).GetStats().capacity, 7507u);
  EXPECT_EQ(set::Sketch(120).GetStats().capacity, 122u);
}

TEST(Set, LimitAndPanicText) {
  EXPECT_NO_THROW(set::NewSketch(1'048'588));
  try {
    set::NewSketch(1'048'589);
    ADD_FAILURE();
  } catch (const core::PanicError& e) {
    EXPECT_STREQ(e.what(), "NewSketch unsupported size");
  }
}

TEST(Set, UpdateAnswersFromBeforeAndCounts) {
  set::Sketch s(1000);
  EXPECT_EQ(s.Lookup(42), set::kNeverSeen);
  EXPECT_EQ(s.Update(42), set::kNeverSeen);
  EXPECT_EQ(s.Update(42), set::kDefinitelySeen);
  EXPECT_EQ(s.LookupAndUpdate(42), set::kDefinitelySeen);
  auto st = s.GetStats();
  // Only the first update counted; the two repeats left both bounds at 1.
  EXPECT_EQ(st.used_lower, 1u);
  EXPECT_EQ(st.used_upper, 1u);
  s.Reset();
  EXPECT_EQ(s.Lookup(42), set::kNeverSeen);
  EXPECT_EQ(s.GetStats().used_lower, 0u);
}

TEST(Set, Fingerprints) {
  EXPECT_EQ(set::Sketch::Fingerprint(0), set::Sketch::Fingerprint(0x89a50209));
  // Keys 2^32 and 1 differ but share fingerprint 1, so a fingerprint alone does not identify a
  // key.
  EXPECT_EQ(set::Sketch::Fingerprint(0x100000000ull), 1u);
  EXPECT_EQ(set::Sketch::Fingerprint(0x1), 1u);
  EXPECT_EQ(set::Sketch::Fingerprint(0xABCD00000000ull), 0xABCDu);
}

TEST(Set, PerhapsSeenWhenAllCellsTakenByOthers) {
  // Capacity 0: rows of 2..17 cells. Keys that are multiples of the product
  // of all row lengths share every cell, with different fingerprints.
  set::Sketch s(0);
  const uint64_t m = 2ull * 3 * 5 * 7 * 11 * 13 * 17;
  EXPECT_EQ(s.Update(m), set::kNeverSeen);
  EXPECT_EQ(s.Update(2 * m), set::kPerhapsSeen);
  auto st = s.GetStats();
  // The perhaps-seen key may be new or not, so it raises the upper bound only.
  EXPECT_EQ(st.used_lower, 1u);
  EXPECT_EQ(st.used_upper, 2u);
}

TEST(Set, CountDistinct) {
  set::Sketch s(100'000);
  // 7 comes twice but counts once.
  for (uint64_t k : {7, 8, 9, 7}) s.Update(k);
  EXPECT_EQ(s.CountDistinct(true), 3u);
  EXPECT_EQ(s.CountDistinct(false), 3u);
}

// Key 1 has remainder 1 in every row, so its fingerprint, also 1, shows at index 1, and unused
// cells print as 0.
TEST(Set, String) {
  set::Sketch s(0);
  s.Update(1);
  EXPECT_EQ(s.String(),
            "Modulus 2: [0 1]\nModulus 3: [0 1 0]\nModulus 5: [0 1 0 0 0]\n"
            "Modulus 7: [0 1 0 0 0 0 0]\nModulus 11: [0 1 0 0 0 0 0 0 0 0 0]\n"
            "Modulus 13: [0 1 0 0 0 0 0 0 0 0 0 0 0]\n"
            "Modulus 17: [0 1 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0]\n");
}

TEST(SetByte, KeysByCrc) {
  auto s = set::NewSketch(1000);
  EXPECT_EQ(setbyte::Update(*s, "123:db:shop"), set::kNeverSeen);
  EXPECT_EQ(setbyte::Update(*s, "123:db:shop"), set::kDefinitelySeen);
  EXPECT_EQ(s->Lookup(setbyte::Crc64("123:db:shop")), set::kDefinitelySeen);
  EXPECT_EQ(setbyte::Update(*s, "123:db:shoq"), set::kNeverSeen);
}

}  // namespace
}  // namespace core::stats::sketch
