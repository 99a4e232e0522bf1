// input_test.cc: sqldigest's strict numbers and bounded statement reading.
#include "input.h"

#include <gtest/gtest.h>

#include <sstream>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "testlib/tempdir/temp_dir.h"

namespace sqldigest {
namespace {

// "--flags zz" silently became flags 0; every malformed number must be refused.
TEST(InputTest, NumbersMustReadWhole) {
  EXPECT_EQ(ParseHex32("4014"), 0x4014u);
  EXPECT_EQ(ParseHex32("0x4014"), 0x4014u);
  for (const char* bad : {"zz", "", "12g", "0x", "1ffffffff", "-1", " 1"}) {
    EXPECT_FALSE(ParseHex32(bad)) << bad;
  }
  EXPECT_EQ(ParseCount("1024"), 1024);
  for (const char* bad : {"x", "", "-5", "10k", "99999999999999999999"}) {
    EXPECT_FALSE(ParseCount(bad)) << bad;
  }
}

// An oversized statement was read whole into memory before being refused.
TEST(InputTest, OversizedStatementIsCountedNotHeld) {
  std::istringstream in("select 1\n" + std::string(100, 'x') + "\nselect 2");
  std::string stmt;
  std::optional<size_t> too_long;
  ASSERT_TRUE(ReadStatement(in, '\n', 16, &stmt, &too_long));
  EXPECT_EQ(stmt, "select 1");
  EXPECT_FALSE(too_long);
  ASSERT_TRUE(ReadStatement(in, '\n', 16, &stmt, &too_long));
  EXPECT_EQ(too_long, 100u);
  EXPECT_TRUE(stmt.empty());
  EXPECT_LE(stmt.capacity(), 32u) << "the statement's bytes past the limit were kept";
  ASSERT_TRUE(ReadStatement(in, '\n', 16, &stmt, &too_long));
  EXPECT_EQ(stmt, "select 2");
  EXPECT_FALSE(ReadStatement(in, '\n', 16, &stmt, &too_long));
}

// The block reader keeps ReadStatement's contract across block boundaries:
// statements split by a block end, oversized ones counted, a last one
// without a separator.
TEST(InputTest, BlockReaderAgreesWithReadStatement) {
  std::string input;
  for (int i = 0; i < 3000; ++i) {
    input += "select " + std::string(static_cast<size_t>(i % 700), 'x');
    input += '\0';
  }
  input += std::string(5000, 'y') + '\0' + "tail";
  testlib::TempDir dir("sqldigest-test");  // not a fixed name in the shared /tmp
  std::string path = dir.Path("blocks");
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fwrite(input.data(), 1, input.size(), f);
  std::fclose(f);
  int fd = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  BlockReader blocks(fd);
  std::istringstream in(input);
  std::string a, b;
  std::optional<size_t> ta, tb;
  int n = 0;
  for (;;) {
    bool ra = ReadStatement(in, '\0', 4096, &a, &ta);
    bool rb = blocks.Next('\0', 4096, &b, &tb);
    ASSERT_EQ(ra, rb) << n;
    if (!ra) break;
    ASSERT_EQ(a, b) << n;
    ASSERT_EQ(ta, tb) << n;
    ++n;
  }
  EXPECT_EQ(n, 3002);
  EXPECT_EQ(blocks.Error(), 0);
  ::close(fd);
}

}  // namespace
}  // namespace sqldigest
