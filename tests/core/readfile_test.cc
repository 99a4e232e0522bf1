#include "core/readfile.h"

#include <cstdio>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace core {
namespace {

TEST(ReadFileBounded, HoldsTheBoundOnWhatIsRead) {
  std::string dir = ::testing::TempDir();
  std::string path = dir + "/readfile_bound.txt";
  struct Case {
    size_t size, max;
    bool ok;
  } cases[] = {{0, 4, true}, {4, 4, true}, {5, 4, false}, {20000, 20000, true}, {20001, 20000, false}};
  for (const auto& c : cases) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << std::string(c.size, 'x');
    auto got = ReadFileBounded(path, c.max);
    EXPECT_EQ(got.ok(), c.ok) << c.size << " of " << c.max;
    if (got.ok()) {
      EXPECT_EQ(*got, std::string(c.size, 'x'));
    }
  }
  std::remove(path.c_str());
  // A device reports no size and never ends.
  EXPECT_FALSE(ReadFileBounded("/dev/zero", 1 << 16).ok());
  auto missing = ReadFileBounded(dir + "/readfile_no_such_file", 10);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().code(), "ENOENT");
}

}  // namespace
}  // namespace core
