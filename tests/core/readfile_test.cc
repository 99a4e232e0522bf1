// Bounded whole-file reads: the bound on the bytes read, and only plain files opened without waiting.
#include "core/readfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "testlib/fifo/fifo_feeder.h"
#include "testlib/tempdir/temp_dir.h"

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

// Only a plain file is read; a pipe, a device or a folder is refused by
// identity, and a pipe without a writer does not hold the reader.
TEST(ReadPlainFileBounded, RefusesWhatIsNotAPlainFile) {
  testlib::TempDir dir("readfile");
  std::ofstream(dir.Path("plain"), std::ios::binary) << "abc";
  auto plain = ReadPlainFileBounded(dir.Path("plain"), 3);
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(*plain, "abc");
  EXPECT_FALSE(ReadPlainFileBounded(dir.Path("plain"), 2).ok());
  testlib::FifoFeeder fed(dir.Path("fed"), "abc");
  ASSERT_TRUE(fed.made());
  ASSERT_EQ(::mkfifo(dir.Path("idle").c_str(), 0600), 0);
  for (const std::string& path : {fed.path(), dir.Path("idle"), std::string("/dev/zero"), dir.path()}) {
    auto got = ReadPlainFileBounded(path, 1 << 16);
    ASSERT_FALSE(got.ok()) << path;
    EXPECT_TRUE(got.error().Is(ErrNotPlainFile())) << path << ": " << got.error().text();
  }
  auto missing = ReadPlainFileBounded(dir.Path("none"), 10);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().code(), "ENOENT");
}

// The null device, named or through a link, reads as an empty file: it is how
// a settings file is kept out (AWS_CONFIG_FILE=/dev/null), and refusing it
// as a device turned that working set-up into a failure.
TEST(ReadPlainFileBounded, NullDeviceReadsAsEmpty) {
  testlib::TempDir dir("readfile");
  ASSERT_EQ(::symlink("/dev/null", dir.Path("null").c_str()), 0);
  for (const std::string& path : {std::string("/dev/null"), dir.Path("null")}) {
    auto got = ReadPlainFileBounded(path, 16);
    ASSERT_TRUE(got.ok()) << path << ": " << got.error().text();
    EXPECT_EQ(*got, "") << path;
  }
}

// The open for reading or writing at a path someone else may have filled:
// a plain file opens (and is made with the mode asked), blocking again once
// open; a pipe, read or written, and a device or folder are refused without
// waiting, never opened for good.
TEST(OpenPlainFile, KeepsOnlyAPlainFileAndNeverWaits) {
  testlib::TempDir dir("readfile");
  auto made = OpenPlainFile(dir.Path("made"), O_WRONLY | O_CREAT | O_EXCL, 0640);
  ASSERT_TRUE(made.ok()) << made.error().text();
  struct stat st{};
  ASSERT_EQ(::fstat(*made, &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777 & ~0640u, 0u);  // the umask may take bits away, never add
  EXPECT_EQ(::fcntl(*made, F_GETFL) & O_NONBLOCK, 0);
  ASSERT_EQ(::write(*made, "abc", 3), 3);
  ::close(*made);
  auto read = OpenPlainFile(dir.Path("made"));
  ASSERT_TRUE(read.ok()) << read.error().text();
  EXPECT_EQ(*ReadAllBounded(*read, 16, "made"), "abc");
  ::close(*read);

  ASSERT_EQ(::mkfifo(dir.Path("idle").c_str(), 0600), 0);
  struct Case {
    std::string path;
    int flags;
  };
  for (const Case& c : {Case{dir.Path("idle"), O_RDONLY}, Case{"/dev/null", O_RDONLY}, Case{"/dev/null", O_WRONLY},
                        Case{dir.path(), O_RDONLY}}) {
    auto got = OpenPlainFile(c.path, c.flags);
    ASSERT_FALSE(got.ok()) << c.path;
    EXPECT_TRUE(got.error().Is(ErrNotPlainFile())) << c.path << ": " << got.error().text();
  }
  // A pipe opened for writing with no reader fails in the open itself.
  auto to_pipe = OpenPlainFile(dir.Path("idle"), O_WRONLY | O_APPEND);
  ASSERT_FALSE(to_pipe.ok());
  EXPECT_EQ(to_pipe.error().code(), "ENXIO");
  auto missing = OpenPlainFile(dir.Path("none"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().code(), "ENOENT");
}

}  // namespace
}  // namespace core
