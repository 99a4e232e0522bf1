// The process lock: held against a second lock and the flock command, other
// names free, modes of the file and folder, and the errors told apart.
#include "agents/sys/locking/locking.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace agents::sys::locking {
namespace {

namespace fs = std::filesystem;

class LockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/rr_lock_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  void TearDown() override { fs::remove_all(root_); }
  std::string root_;
};

TEST_F(LockTest, SecondLockOnTheSameNameIsRefusedOthersSucceed) {
  umask(022);
  std::string dir = root_ + "/a/b/lock";
  ASSERT_TRUE(LockProcess(dir, "ri-rizar-oreruru_7").ok());
  auto again = LockProcess(dir, "ri-rizar-oreruru_7");
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(again.error().Is(ErrLocked()));
  EXPECT_EQ(again.error().text(), "Cannot lock file");
  EXPECT_TRUE(LockProcess(dir, "ri-rizar-oreruru_8").ok()) << "another host id";

  struct stat st;
  ASSERT_EQ(stat((dir + "/ri-rizar-oreruru_7").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0400u) << "lock file read-only for its owner";
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(stat((root_ + "/a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u) << "parents too";

  // Another process sees it held.
  std::string cmd = "flock -n " + dir + "/ri-rizar-oreruru_7 true";
  EXPECT_NE(std::system(cmd.c_str()), 0) << "flock -n took the held lock";
  std::string free_cmd = "flock -n " + root_ + "/free true";
  EXPECT_EQ(std::system(free_cmd.c_str()), 0);
}

// A lock file that cannot be opened is a different failure from a lock held
// elsewhere: the start-up names it instead of blaming another instance.
TEST_F(LockTest, OpenFailureIsNotALockHeldElsewhere) {
  fs::create_directories(root_ + "/lock/ri-rizar-oreruru_9");  // a folder where the file goes
  auto st = LockProcess(root_ + "/lock", "ri-rizar-oreruru_9");
  ASSERT_FALSE(st.ok());
  EXPECT_FALSE(st.error().Is(ErrLocked()));
  EXPECT_NE(st.error().text().find("Is a directory"), std::string::npos) << st.error().text();
  EXPECT_NE(st.error().text().find("ri-rizar-oreruru_9"), std::string::npos);
}

TEST_F(LockTest, FolderThatCannotBeCreatedIsFatal) {
  std::string file = root_ + "/plain";
  ASSERT_TRUE(std::system(("touch " + file).c_str()) == 0);
  EXPECT_EXIT(LockProcess(file + "/lock", "x_1"), ::testing::ExitedWithCode(1),
              "error creating locking directory \\(" + root_ + "/plain/lock\\): ");
}

}  // namespace
}  // namespace agents::sys::locking
