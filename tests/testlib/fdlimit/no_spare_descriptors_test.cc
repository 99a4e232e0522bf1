// The shortage itself: every open of the test fails with EMFILE, in the
// sanitizers' builds too (the pipe left to the undefined-behaviour
// sanitizer's probe is its alone), and the limit comes back with the scope.
#include "testlib/fdlimit/no_spare_descriptors.h"

#include <fcntl.h>
#include <sys/socket.h>

#include <cerrno>

#include <gtest/gtest.h>

namespace {

TEST(NoSpareDescriptors, EveryOpenFailsUntilTheScopeEnds) {
  {
    testlib::NoSpareDescriptors none;
    ASSERT_TRUE(none.ok());
    int fds[2];
    errno = 0;
    EXPECT_EQ(::pipe(fds), -1);
    EXPECT_EQ(errno, EMFILE);
    errno = 0;
    EXPECT_EQ(::socket(AF_INET, SOCK_STREAM, 0), -1);
    EXPECT_EQ(errno, EMFILE);
    errno = 0;
    EXPECT_EQ(::open("/dev/null", O_RDONLY), -1);
    EXPECT_EQ(errno, EMFILE);
  }
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
