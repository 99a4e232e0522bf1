// Whole-record appends: with the file short of room a record goes in whole or not at all.
#include "core/appendfile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "testlib/fsizelimit/fsize_limit.h"
#include "testlib/tempdir/temp_dir.h"

namespace core {
namespace {

// With room for `room` bytes more, a record goes in whole or not at all.
TEST(AppendWhole, RecordGoesInWholeOrNotAtAll) {
  struct Case {
    size_t room;
    bool ok;
  } cases[] = {{100, true}, {10, true}, {9, false}, {1, false}, {0, false}};
  testlib::TempDir dir("appendwhole-test");  // not a fixed name in the shared /tmp
  std::string path = dir.Path("appendwhole.txt");
  for (const auto& c : cases) {
    std::remove(path.c_str());
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(AppendWhole(fd, "head\n", path));
    Result<size_t> got = Error("unset");
    {
      testlib::FileSizeLimit full(5 + c.room);
      ASSERT_TRUE(full.ok());
      got = AppendWhole(fd, "0123456789", path);
    }
    ::close(fd);
    EXPECT_EQ(got.ok(), c.ok) << "room " << c.room;
    if (got.ok()) {
      EXPECT_EQ(*got, 10u);
      EXPECT_EQ(testlib::ReadFile(path), "head\n0123456789");
    } else {
      EXPECT_EQ(got.error().code(), "EFBIG");
      EXPECT_EQ(testlib::ReadFile(path), "head\n") << "room " << c.room;
    }
  }
  std::remove(path.c_str());
  // A device that is always full: the error, nothing else.
  int fd = ::open("/dev/full", O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto full = AppendWhole(fd, "x\n", "/dev/full");
  ::close(fd);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().code(), "ENOSPC");
}

}  // namespace
}  // namespace core
