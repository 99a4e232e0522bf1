// lines_test.cc: splitting a log file into lines.
#include "agents/ri-rizar-oreruru/slowlog/parser/lines.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

namespace agents::ri_rizar_oreruru::slowlog::parser {
namespace {

// Writes `data` into a pipe from another thread and collects the lines.
core::Status readAll(const std::string& data, std::vector<std::string>* got) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  std::thread w([&] {
    size_t off = 0;
    while (off < data.size()) {
      ssize_t n = write(fds[1], data.data() + off, std::min<size_t>(data.size() - off, 7777));
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    close(fds[1]);
  });
  Lines out(Lines::kMaxCapacity);
  auto st = SendLines(fds[0], out);
  // Let the writer finish even when the reader stopped early.
  char sink[4096];
  while (read(fds[0], sink, sizeof sink) > 0) {
  }
  w.join();
  close(fds[0]);
  out.Close();
  while (auto l = out.Receive()) got->push_back(*l);
  return st;
}

TEST(SendLines, LineEnds) {
  std::vector<std::string> got;
  ASSERT_TRUE(readAll("a\r\nb\n\n\rc\nlast", &got).ok());
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "", "\rc", "last"}));
}

TEST(SendLines, LongLinesAcrossReads) {
  std::string a(kMaxLogLine - 1, 'a');  // with its line feed exactly at the limit
  std::string b(1000, 'b');
  std::vector<std::string> got;
  ASSERT_TRUE(readAll(b + "\n" + a + "\n" + b, &got).ok());
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[1], a);
  EXPECT_EQ(got[2], b);
}

// Fault guarded: a buffer that grows with a line that never ends.
TEST(SendLines, LineOverLimitIsAnError) {
  for (const std::string& data : {std::string(kMaxLogLine, 'x') + "\n", std::string(3 * kMaxLogLine, 'x')}) {
    std::vector<std::string> got;
    Lines unused(1);
    auto st = SendLines(-1, unused);  // a bad descriptor fails plainly
    EXPECT_FALSE(st.ok());
    st = readAll("ok\n" + data, &got);
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(st.error().Is(ErrLineTooLong()));
    EXPECT_EQ(got, std::vector<std::string>{"ok"});
  }
}

}  // namespace
}  // namespace agents::ri_rizar_oreruru::slowlog::parser
