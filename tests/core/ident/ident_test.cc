// Query ids against RFC 1321 vectors and the system's md5sum.
#include "core/ident/ident.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace core::ident {
namespace {

// Checks that a query id is the first eight bytes of a text's MD5 digest, with the first byte most
// significant, and that its written forms lose nothing. One table of texts is used twice, against
// stored digits and against the md5sum program where that is installed. The remaining tests take
// ids to hex and decimal and back from decimal, and refuse malformed numbers.
struct Vector {
  std::string text;
  const char* hex;  // `printf %s TEXT | md5sum | cut -c1-16`
};

// The escapes spell UTF-8 bytes, and the digest runs over bytes, so the accented row hashes five
// of them for four characters. A text with a zero byte would need an explicit length, since these
// are built from plain literals.
const Vector kVectors[] = {
    {"", "d41d8cd98f00b204"},
    {"abc", "900150983cd24fb0"},
    {"malformed query", "d4b19dbe58d566ca"},
    {"login", "d56b699830e77ba5"},
    {"unknown prepared statement", "4cf73f7d53fb0056"},
    {"SELECT * FROM t WHERE id = ?", "5093ab8f0e43237e"},
    {"caf\xc3\xa9", "07117fe4a1ebd544"},
    {"\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e\xe3\x81\xae\xe3\x82\xaf\xe3\x82\xa8\xe3\x83\xaa",
     "85e8ab0be5238f4f"},
    {"emoji \xf0\x9f\x90\x98", "f7ecc43c3758b6e0"},
    {"tab\tnew\nline", "c9283ea87caedc9d"},
};

TEST(Ident, MatchesTheRecordedVectors) {
  for (const auto& v : kVectors) {
    SCOPED_TRACE(v.text);
    uint64_t id = IDFromString(v.text);
    EXPECT_EQ(Hex(id), v.hex);
    // The byte form must agree with the text form; the cast just views the same characters as
    // bytes.
    EXPECT_EQ(IDFromBytes(std::span(reinterpret_cast<const uint8_t*>(v.text.data()), v.text.size())),
              id);
  }
}

// The same texts through the md5sum program, so the table above cannot drift
// from what another tool computes.
TEST(Ident, AgreesWithMd5sum) {
  if (std::system("command -v md5sum >/dev/null 2>&1") != 0) GTEST_SKIP() << "no md5sum";
  // Must be a writable array, because mkstemp replaces the six X characters in place.
  char path[] = "/tmp/ident_test_XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  for (const auto& v : kVectors) {
    SCOPED_TRACE(v.text);
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before md5sum reads it. Truncating removes the previous row's text.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << v.text;
    std::string cmd = std::string("md5sum ") + path;
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char buf[64] = {};
    ASSERT_NE(std::fgets(buf, sizeof buf, p), nullptr);
    pclose(p);
    // md5sum prints 32 digits and then the file name; the first 16 are the id.
    EXPECT_EQ(Hex(IDFromString(v.text)), std::string(buf, 16));
  }
  unlink(path);
}

TEST(Ident, WrittenFormsCoverTheWholeRange) {
  struct Case {
    uint64_t id;
    const char* hex;
    const char* dec;
  } cases[] = {
      {0, "0000000000000000", "0"},
      {0xff, "00000000000000ff", "255"},
      // Above 2^53 a double would lose the low digits; above 2^63 a signed
      // type would turn negative.
      {9007199254740993ull, "0020000000000001", "9007199254740993"},
      {18446744073709551615ull, "ffffffffffffffff", "18446744073709551615"},
      {15284527576400310788ull, "d41d8cd98f00b204", "15284527576400310788"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Hex(c.id), c.hex);
    EXPECT_EQ(Decimal(c.id), c.dec);
    auto back = ParseDecimal(c.dec);
    ASSERT_TRUE(back.ok()) << c.dec;
    EXPECT_EQ(*back, c.id);
  }
  EXPECT_EQ(IDFromString(""), 15284527576400310788ull);
}

// Parsing must consume the whole text, so "1e3" is not read as 1. The twenty-digit entry is 2^64,
// one above the largest id, and must be refused rather than wrap to 0.
TEST(Ident, ParseDecimalRefusesWhatDecimalNeverWrites) {
  for (const char* bad : {"", "-1", "+1", " 1", "1 ", "18446744073709551616", "0x10", "1e3"}) {
    EXPECT_FALSE(ParseDecimal(bad).ok()) << bad;
  }
}

}  // namespace
}  // namespace core::ident
