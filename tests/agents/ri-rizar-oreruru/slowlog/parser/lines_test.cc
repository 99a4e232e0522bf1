// lines_test.cc: splitting a log file into lines, over reads of any size.
#include "agents/ri-rizar-oreruru/slowlog/parser/lines.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

namespace agents::ri_rizar_oreruru::slowlog::parser {
namespace {

struct Read {
  core::Status status = core::Ok();
  std::vector<std::string> lines;
  std::vector<size_t> skipped;
};

// Writes `data` into a pipe from another thread, in pieces of `chunk` bytes
// (so lines cross reads), and collects the lines; `stop_after` lines end it.
Read readAll(const std::string& data, size_t chunk = 7777, size_t stop_after = SIZE_MAX) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  std::thread w([&] {
    size_t off = 0;
    while (off < data.size()) {
      ssize_t n = write(fds[1], data.data() + off, std::min<size_t>(data.size() - off, chunk));
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    close(fds[1]);
  });
  Read r;
  r.status = ForEachLine(
      fds[0],
      [&](std::string_view l) {
        r.lines.emplace_back(l);
        return r.lines.size() < stop_after;
      },
      [&](size_t n) { r.skipped.push_back(n); });
  // Let the writer finish even when the reader stopped early.
  char sink[4096];
  while (read(fds[0], sink, sizeof sink) > 0) {
  }
  w.join();
  close(fds[0]);
  return r;
}

TEST(ForEachLine, LineEnds) {
  for (size_t chunk : {size_t{1}, size_t{3}, size_t{7777}}) {
    auto r = readAll("a\r\nb\n\n\rc\nlast\r", chunk);
    ASSERT_TRUE(r.status.ok());
    EXPECT_EQ(r.lines, (std::vector<std::string>{"a", "b", "", "\rc", "last"})) << chunk;
    EXPECT_TRUE(r.skipped.empty());
  }
  EXPECT_EQ(readAll("a\nb\nc\n", 7777, 2).lines, (std::vector<std::string>{"a", "b"}));  // stopped
  EXPECT_FALSE(ForEachLine(-1, [](std::string_view) { return true; }, [](size_t) {}).ok());
}

// Guards: a line past the limit (a big IN list, or a file that never ends a
// line) neither grows a buffer with the input nor ends the reading; its
// backend's wait is ended by the mark, and the lines around it are whole.
TEST(ForEachLine, LinesPastTheLimitAreSkippedAndReadingGoesOn) {
  const std::string longest(kMaxLogLine - 1, 'a');  // with its line feed exactly at the limit
  const std::string b(1000, 'b');
  const std::string mark_x = kSkippedLineMark + std::string(kSkippedHead, 'x');
  const std::string mark_y = kSkippedLineMark + std::string(kSkippedHead, 'y');
  for (size_t chunk : {size_t{4096}, size_t{7777}, size_t{1} << 20}) {
    auto r = readAll(b + "\n" + longest + "\n" + std::string(kMaxLogLine, 'x') + "\r\n" +
                         std::string(3 * kMaxLogLine + 5, 'y') + "\n" + b + "\n" + longest,
                     chunk);
    ASSERT_TRUE(r.status.ok());
    EXPECT_EQ(r.lines, (std::vector<std::string>{b, longest, mark_x, mark_y, b, longest})) << chunk;
    EXPECT_EQ(r.skipped, (std::vector<size_t>{kMaxLogLine + 1, 3 * kMaxLogLine + 5})) << chunk;
  }
  // A last line past the limit without its line end: counted, no mark (no
  // later line of its backend can follow).
  auto r = readAll("ok\n" + std::string(3 * kMaxLogLine, 'z'));
  ASSERT_TRUE(r.status.ok());
  EXPECT_EQ(r.lines, std::vector<std::string>{"ok"});
  EXPECT_EQ(r.skipped, std::vector<size_t>{3 * kMaxLogLine});
  // The longest unended last line is read whole.
  r = readAll(std::string(kMaxLogLine - 1, 'w'));
  EXPECT_EQ(r.lines, std::vector<std::string>{std::string(kMaxLogLine - 1, 'w')});
  EXPECT_TRUE(r.skipped.empty());
}

}  // namespace
}  // namespace agents::ri_rizar_oreruru::slowlog::parser
