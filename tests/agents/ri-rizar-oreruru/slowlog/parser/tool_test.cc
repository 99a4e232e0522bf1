// tool_test.cc: the built slowlog tool reports output it could not write.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "testlib/run/run.h"

namespace {

// Runs slowlog over `log` with standard output on `out_path`; returns the
// exit status (-1 when it did not exit).
int runTo(const std::string& log, const char* out_path) {
  const char* dir = std::getenv("RR_BIN_DIR");
  return testlib::RunWithFiles({std::string(dir ? dir : RR_TOOL_DIR) + "/slowlog", log}, "/dev/null", out_path)
      .status;
}

std::string writeLog(const std::string& text) {
  char path[] = "/tmp/slowlog_tool_XXXXXX";
  int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(fd);
  return path;
}

// Events are lost on a full device whatever their size: a short one waits in
// the stream's buffer, one longer than the buffer is written past it.
TEST(SlowlogTool, WriteFailureIsAnError) {
  const std::string prefix = "2020-05-01 10:00:00 UTC:10.1.5.74(41065):cron@analytics:[1065]:LOG:  ";
  struct Case {
    const char* name;
    std::string select_list;
  } cases[] = {{"short event", "1"}, {"event past the buffer", std::string(20000, 'a')}};
  for (const auto& c : cases) {
    std::string log = writeLog(prefix + "statement: SELECT " + c.select_list + "\n" + prefix +
                               "duration: 3.870 ms\n" + prefix + "statement: SELECT 2\n");
    EXPECT_EQ(runTo(log, "/dev/null"), 0) << c.name;
    EXPECT_EQ(runTo(log, "/dev/full"), 1) << c.name;
    unlink(log.c_str());
  }
}

// Guards: the tool stopped at a line longer than 64 KiB, where the agent
// skips it and reads on; a log with one big IN list read as almost empty.
TEST(SlowlogTool, LongLineIsSkippedAsTheAgentSkipsIt) {
  const std::string a = "2020-05-01 10:00:00 UTC:10.1.5.74(41065):cron@analytics:[1065]:LOG:  ";
  const std::string b = "2020-05-01 10:00:00 UTC:10.1.5.74(41066):cron@analytics:[1066]:LOG:  ";
  std::string log = writeLog(a + "statement: SELECT 1\n" + a + "duration: 3.870 ms\n" + b + "statement: SELECT " +
                             std::string(70000, 'q') + "\n" + b + "duration: 1.000 ms\n" + a +
                             "statement: SELECT 2\n" + a + "duration: 2.000 ms\n");
  char out[] = "/tmp/slowlog_tool_out_XXXXXX";
  int fd = mkstemp(out);
  ASSERT_GE(fd, 0);
  close(fd);
  EXPECT_EQ(runTo(log, out), 0);
  std::ifstream in(out);
  std::stringstream got;
  got << in.rdbuf();
  unlink(out);
  unlink(log.c_str());
  // The statements around it; the skipped one is dropped, not sent cut.
  EXPECT_NE(got.str().find("\"text\":\"SELECT 1\""), std::string::npos) << got.str();
  EXPECT_NE(got.str().find("\"text\":\"SELECT 2\""), std::string::npos) << got.str();
  EXPECT_EQ(got.str().find("qqq"), std::string::npos);
}

}  // namespace
