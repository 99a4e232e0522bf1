// output_test.cc: the built sqldigest end to end: its stop-word list, and
// output it could not write.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "testlib/run/run.h"

namespace {

// Runs sqldigest with the file `in` as standard input and standard output on
// `out_path`; returns the exit status (-1 when it did not exit).
int runTo(const std::string& in, const char* out_path) {
  const char* dir = std::getenv("RR_BIN_DIR");
  return testlib::RunWithFiles({std::string(dir ? dir : RR_TOOL_DIR) + "/sqldigest"}, in, out_path).status;
}

std::string writeStatements(size_t n) {
  char path[] = "/tmp/sqldigest_output_XXXXXX";
  int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  std::string text;
  for (size_t i = 0; i < n; ++i) text += "select a, b from t where c = " + std::to_string(i) + "\n";
  EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(fd);
  return path;
}

// Output of every size is lost on a full device: one short line that waits in
// the stream's buffer, and blocks of about 1 MiB that are written past it.
TEST(SqldigestOutput, WriteFailureIsAnError) {
  struct Case {
    const char* name;
    size_t statements;
  } cases[] = {{"one line", 1}, {"blocks past the buffer", 60000}};
  for (const auto& c : cases) {
    std::string in = writeStatements(c.statements);
    EXPECT_EQ(runTo(in, "/dev/null"), 0) << c.name;
    EXPECT_EQ(runTo(in, "/dev/full"), 1) << c.name;
    unlink(in.c_str());
  }
}

// A stray comma in the stop-word list leaves the digests as the words alone
// make them (the agent drops empty stop words too), instead of empty.
TEST(SqldigestTool, EmptyStopwordsAreDropped) {
  const char* dir = std::getenv("RR_BIN_DIR");
  std::string bin = std::string(dir ? dir : RR_TOOL_DIR) + "/sqldigest";
  for (const char* words : {"where", "where,", ",where", "where,,", ","}) {
    auto rr = testlib::Run({"/bin/sh", "-c", "printf 'select a from t where b = 1\\n' | exec \"$0\" --stopwords \"$1\" 2>/dev/null",
                            bin, words});
    ASSERT_EQ(rr.status, 0) << words;
    const std::string want = std::string(words) == "," ? "select a from t where b=?" : "select a from t where";
    EXPECT_EQ(rr.out.substr(rr.out.rfind('\t') + 1), want + "\n") << words;
  }
}

}  // namespace
