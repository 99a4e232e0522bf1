// reader_test.cc: the local reader's line rules, long lines included.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "agents/ri-rizar-oreruru/slowlog/parser/parser.h"
#include "agents/ri-rizar-oreruru/slowlog/slowlog.h"
#include "testlib/logcapture/log_capture.h"

namespace agents::ri_rizar_oreruru::slowlog {
namespace {

// The lines ReadLocalLog sends for a file holding `content`.
std::vector<std::string> readAll(const std::string& content) {
  char path[] = "/tmp/rr-slowlog-reader.XXXXXX";
  int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  lseek(fd, 0, SEEK_SET);
  unlink(path);
  Lines lines(100'000);
  EXPECT_TRUE(ReadLocalLog(fd, lines).ok());
  close(fd);
  lines.Close();
  std::vector<std::string> out;
  while (auto l = lines.Receive()) out.push_back(std::move(*l));
  return out;
}

TEST(ReadLocalLog, LineRules) {
  struct Case {
    std::string content;
    std::vector<std::string> lines;
  } cases[] = {
      {"a\nb\n", {"a", "b"}},
      {"a\r\nb", {"a", "b"}},  // CR before LF dropped; last line without LF counts
      {"a\n\nb\n", {"a", "", "b"}},  // empty lines reset the parser: sent
      {"", {}},
      // Corrupt bytes pass through untouched: the parser judges them.
      {std::string("a\0b\n\xff\xfe\r\r\n", 9), {std::string("a\0b", 3), "\xff\xfe\r"}},
  };
  for (const auto& c : cases) EXPECT_EQ(readAll(c.content), c.lines) << c.content;
}

// Guards: one statement longer than the reader's limit (a big IN list) used
// to end the agent; it is skipped with one warning and reading goes on.
TEST(ReadLocalLog, OverlongLineIsSkippedWithItsLength) {
  testlib::LogCapture log;
  const std::string longest(65'535, 'x');  // with its LF exactly 64 KiB: read whole
  const std::string too_long(70'000, 'y');
  auto got = readAll("first\n" + too_long + "\n" + longest + "\n" + too_long + "\nlast");
  // A skipped line leaves its mark and first bytes in its place, for the
  // parser to end its backend's wait.
  const std::string mark = parser::kSkippedLineMark + std::string(parser::kSkippedHead, 'y');
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0], "first");
  EXPECT_EQ(got[1], mark);
  EXPECT_EQ(got[2], longest);
  EXPECT_EQ(got[3], mark);
  EXPECT_EQ(got[4], "last");
  auto warns = log.Grep("slow-log line of 70000 bytes skipped");
  EXPECT_EQ(warns.size(), 2u);
  for (const auto& w : warns) EXPECT_EQ(w.find("yyy"), std::string::npos);
}

TEST(ReadLocalLog, OverlongLastLineWithoutLineEnd) {
  testlib::LogCapture log;
  auto got = readAll("a\n" + std::string(70'000, 'z'));
  EXPECT_EQ(got, std::vector<std::string>{"a"});
  EXPECT_EQ(log.Grep("slow-log line of 70000 bytes skipped").size(), 1u);
}

// As the server wrote it: a statement continued over lines, its value on a
// line too long to read, while another backend's statement runs. The
// statement must not reach the parser without that line, as a shorter
// statement that never ran; the other backend's is still timed.
TEST(ReadLocalLog, StatementContinuedByASkippedLineIsDropped) {
  testlib::LogCapture log;
  const std::string a = "2026-12-15 17:28:46 UTC:127.0.0.1(60318):app@shop:[6122]:LOG:  ";
  const std::string b = "2026-12-15 17:28:46 UTC:127.0.0.1(60322):app@shop:[6138]:LOG:  ";
  const std::string c = "2026-12-15 17:28:46 UTC:127.0.0.1(60338):app@shop:[6145]:LOG:  ";
  const std::string d = "2026-12-15 17:28:46 UTC:127.0.0.1(60340):app@shop:[6150]:LOG:  ";
  const std::string content = a + "statement: SELECT 'before'\n" + a + "duration: 3.661 ms\n" + d +
                              "statement: SELECT 'concurrent'\n" + b +
                              "statement: INSERT INTO docs (id, body) VALUES (1,\n\t'" + std::string(70'000, 'j') +
                              "')\n" + b + "duration: 13.292 ms\n" + d + "duration: 5.000 ms\n" + c +
                              "statement: SELECT 'after'\n" + c + "duration: 2.314 ms\n" + b +
                              "statement: " + std::string(70'000, 'k') + "\n" + b + "duration: 1.000 ms\n";
  const auto got = readAll(content);
  parser::Events events(16);
  {
    parser::Parser p(events);
    for (const auto& l : got) p.Line(l);
  }
  events.Close();
  std::vector<std::string> texts;
  while (auto ev = events.Receive()) texts.push_back((*ev)->Text());
  EXPECT_EQ(texts, (std::vector<std::string>{"SELECT 'before'", "SELECT 'concurrent'", "SELECT 'after'"}));
}

}  // namespace
}  // namespace agents::ri_rizar_oreruru::slowlog
