// The process lock: held against a second lock and the flock command, other
// names free, modes of the file and folder, and the errors told apart.
#include "agents/sys/locking/locking.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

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

// The lock folder can be made by anyone before the agent (its parent,
// /var/lock, is world-writable): what stands at the lock file's name must
// not send the agent's open elsewhere, nor hold it.
TEST_F(LockTest, LinkOrFifoAtTheNameIsRefusedNotFollowed) {
  std::string dir = root_ + "/lock";
  fs::create_directories(dir);
  std::string target = root_ + "/elsewhere";  // what the link would create
  ASSERT_EQ(symlink(target.c_str(), (dir + "/x_1").c_str()), 0);
  ASSERT_EQ(symlink((root_ + "/held").c_str(), (dir + "/x_2").c_str()), 0);
  ASSERT_TRUE(std::system(("touch " + root_ + "/held").c_str()) == 0);
  ASSERT_EQ(mkfifo((dir + "/x_3").c_str(), 0600), 0);
  struct Case {
    std::string name;
    std::string what;
  };
  for (const Case& c : {Case{"x_1", "dangling link"}, Case{"x_2", "link to a file"},
                        Case{"x_3", "FIFO"}}) {
    // A FIFO without a writer would block a plain open for good: run the
    // lock beside a writer that releases it, so a regression fails here
    // rather than hanging the suite.
    std::atomic<bool> done{false};
    std::thread unblock([&] {
      for (int i = 0; i < 200 && !done; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      if (done) return;
      int w = open((dir + "/" + c.name).c_str(), O_WRONLY | O_NONBLOCK);
      if (w >= 0) close(w);
    });
    auto st = LockProcess(dir, c.name);
    done = true;
    unblock.join();
    ASSERT_FALSE(st.ok()) << c.what;
    EXPECT_FALSE(st.error().Is(ErrLocked())) << c.what;
    EXPECT_NE(st.error().text().find(c.name), std::string::npos)
        << c.what << ": " << st.error().text();
  }
  EXPECT_FALSE(fs::exists(target)) << "the link's target was created";
  std::string held_cmd = "flock -n " + root_ + "/held true";
  EXPECT_EQ(std::system(held_cmd.c_str()), 0) << "the link's target was locked";
}

TEST_F(LockTest, FolderThatCannotBeCreatedIsFatal) {
  std::string file = root_ + "/plain";
  ASSERT_TRUE(std::system(("touch " + file).c_str()) == 0);
  EXPECT_EXIT(LockProcess(file + "/lock", "x_1"), ::testing::ExitedWithCode(1),
              "error creating locking directory \\(" + root_ + "/plain/lock\\): ");
}

}  // namespace
}  // namespace agents::sys::locking
