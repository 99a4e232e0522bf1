// log_test.cc: line shapes, level filtering and clamping, the source position,
// the fatal and panic paths and the switch to a log file.
#include "log/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/format.h"
#include "core/panic.h"
#include "core/timefmt.h"

namespace logging {
namespace {

using std::chrono::seconds;

// Records each write separately: one write must carry one whole line.
class CaptureSink : public Sink {
 public:
  core::Result<size_t> Write(std::string_view data) override {
    std::lock_guard<std::mutex> lock(mu_);
    writes_.emplace_back(data);
    return data.size();
  }
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> lock(mu_);
    return std::move(writes_);
  }

 private:
  std::mutex mu_;
  std::vector<std::string> writes_;
};

// 2024-01-31 12:34:56 UTC is 2024-02-01 02:34:56 at UTC+14: the local date
// differs from the UTC one, so a UTC stamp cannot pass.
const core::WallTime kNow = core::WallTime(seconds(1706704496));
constexpr const char* kStamp = "2024/02/01 02:34:56 ";

class LogTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    setenv("TZ", "<+14>-14", 1);
    core::ReloadTimeZone();
  }
  static void TearDownTestSuite() {
    unsetenv("TZ");
    core::ReloadTimeZone();
  }
  void SetUp() override {
    sink_ = std::make_shared<CaptureSink>();
    InstallStdLogger(
        std::make_unique<StdLogger>(sink_, StdLogger::kDate | StdLogger::kTime, &clock_));
    SetLevel(4);
  }
  void TearDown() override { SetLevel(4); }

  std::string pid() const { return "pid[" + std::to_string(getpid()) + "] "; }

  std::shared_ptr<CaptureSink> sink_;
  core::FakeClock clock_{kNow};
};

TEST_F(LogTest, LineShapesByLevel) {
  struct Row {
    int64_t set;       // SetLevel argument
    bool debug, warn, info, error, verbose;
  };
  const std::vector<Row> rows = {
      {0, false, false, false, false, false}, {1, false, false, false, false, false},
      {2, false, false, false, true, false},   {3, false, true, false, true, false},
      {4, false, true, true, true, false},     {5, false, true, true, true, true},
      {6, true, true, true, true, true},
  };
  for (const Row& r : rows) {
    SetLevel(r.set);
    Debugf("d %d", 1);
    Warnf("w %s", "x");
    Printf("i %v", 2.5);
    Writef(LogLevel::kError, "e %q", "q");
    Writef(LogLevel::kVerbose, "v");
    std::string deco_pid = r.set >= 4 ? pid() : "";
    std::vector<std::string> want;
    if (r.debug) want.push_back(std::string(kStamp) + "[DEBUG] " + deco_pid + "d 1\n");
    if (r.warn) want.push_back(std::string(kStamp) + "[WARN] " + deco_pid + "w x\n");
    if (r.info) want.push_back(std::string(kStamp) + "[INFO] " + deco_pid + "i 2.5\n");
    if (r.error) want.push_back(std::string(kStamp) + "[ERROR] " + deco_pid + "e \"q\"\n");
    if (r.verbose) want.push_back(std::string(kStamp) + "[VERBOSE] " + deco_pid + "v\n");
    EXPECT_EQ(sink_->Take(), want) << "level " << r.set;
  }
}

TEST_F(LogTest, PlainLineAndFormatForms) {
  Print("a", "b", 1, 2);
  Println("a", "b", 1);
  Printf("ends with newline\n");
  Warn(core::Error("e1"), 3);
  Warnln();
  const std::string p = std::string(kStamp) + "[INFO] " + pid();
  const std::string w = std::string(kStamp) + "[WARN] " + pid();
  EXPECT_EQ(sink_->Take(), (std::vector<std::string>{p + "ab1 2\n", p + "a b 1\n",
                                                     p + "ends with newline\n", w + "e1 3\n",
                                                     w + "\n"}));
}

// Text from outside (a server error naming a role, a query, an error body)
// must not forge a line of its own nor act on a terminal: a line inside the
// message that would begin at the margin is indented by a tab (an indented
// one, as a stack's frames, stays as it is), other control bytes and invalid
// UTF-8 are escaped, and printable text, quotes and backslashes stay as they
// are.
TEST_F(LogTest, OutsideTextCannotForgeOrHideLines) {
  const std::string p = std::string(kStamp) + "[WARN] " + pid();
  const std::string forged = std::string(kStamp) + "[FATAL] pid[1] forged";
  struct Row {
    std::string message;  // as the caller formats it
    std::string written;  // what follows the decoration
  };
  const std::vector<Row> rows = {
      {"role \"x\n" + forged + "\" does not exist", "role \"x\n\t" + forged + "\" does not exist\n"},
      {"a\r\nb\n", "a\\r\n\tb\n"},
      {"ok\rhidden", "ok\\rhidden\n"},
      {"\x1b[2Jcleared", "\\x1b[2Jcleared\n"},
      {std::string("nul\0byte", 8), "nul\\x00byte\n"},
      {"bad \xff\xc3 utf8", "bad \\xff\\xc3 utf8\n"},
      {"sep\xe2\x80\xa8line \xc2\x85", "sep\\u2028line \\u0085\n"},
      {"na\xc3\xafve\ttab \"q\" C:\\dir", "na\xc3\xafve\ttab \"q\" C:\\dir\n"},
      {"two ends\n\n", "two ends\n\n"},
      {"PANIC: boom\n  frame (a.cc:1)\n\tframe", "PANIC: boom\n  frame (a.cc:1)\n\tframe\n"},
  };
  for (const auto& r : rows) {
    Warnf("%s", r.message);
    EXPECT_EQ(sink_->Take(), std::vector<std::string>{p + r.written}) << core::Quote(r.message);
  }
  Std().Println("plain\nline");
  EXPECT_EQ(sink_->Take(), std::vector<std::string>{std::string(kStamp) + "plain\n\tline\n"});
}

TEST_F(LogTest, LevelNames) {
  const char* names[] = {"DISABLED", "FATAL", "ERROR", "WARN", "INFO", "VERBOSE", "DEBUG",
                         "SOURCE"};
  for (int i = 0; i <= 7; ++i) EXPECT_EQ(String(static_cast<LogLevel>(i)), names[i]);
  EXPECT_EQ(String(static_cast<LogLevel>(8)), "");
  EXPECT_EQ(core::Sprintf("%v %d", LogLevel::kWarn, LogLevel::kWarn), "WARN 3");
}

TEST_F(LogTest, ClampsBelowZeroToDisabled) {
  SetLevel(-3);
  EXPECT_EQ(Level(), LogLevel::kDisabled);
  Debug("x");
  Warn("x");
  Print("x");
  EXPECT_THROW(Panic("still raises"), core::PanicError);
  EXPECT_TRUE(sink_->Take().empty());
}

TEST_F(LogTest, ClampsAboveSevenToSourceAndShowsPosition) {
  SetLevel(9);
  EXPECT_EQ(Level(), LogLevel::kDebug);  // SOURCE is held as DEBUG + the position switch
  EXPECT_TRUE(Std().Flags() & StdLogger::kShortFile);
  int line = __LINE__ + 1;
  Debugf("x=%d", 1);
  Logger{}.Warn("via value");
  int line2 = __LINE__ - 1;
  EXPECT_EQ(sink_->Take(),
            (std::vector<std::string>{
                std::string(kStamp) + "log_test.cc:" + std::to_string(line) + ": [DEBUG] " +
                    pid() + "x=1\n",
                std::string(kStamp) + "log_test.cc:" + std::to_string(line2) + ": [WARN] " +
                    pid() + "via value\n"}));
  SetLevel(6);
  EXPECT_FALSE(Std().Flags() & StdLogger::kShortFile);
}

TEST_F(LogTest, PanicWritesFromErrorLevelAndRaisesBareText) {
  SetLevel(1);
  try {
    Panicf("bad %d", 7);
    FAIL() << "no panic";
  } catch (const core::PanicError& e) {
    EXPECT_STREQ(e.what(), "bad 7");
  }
  EXPECT_TRUE(sink_->Take().empty());
  SetLevel(2);
  EXPECT_THROW(Panicln("bad", 8), core::PanicError);
  EXPECT_EQ(sink_->Take(), std::vector<std::string>{std::string(kStamp) + "[FATAL] bad 8\n"});
}

TEST_F(LogTest, LoggerValueForwards) {
  Logger l;
  l.Warnf("api %s", "slow");
  l.Write(LogLevel::kError, "err");
  l.Writeln(LogLevel::kVerbose, "hidden");
  EXPECT_EQ(sink_->Take(), (std::vector<std::string>{
                               std::string(kStamp) + "[WARN] " + pid() + "api slow\n",
                               std::string(kStamp) + "[ERROR] " + pid() + "err\n"}));
}

TEST_F(LogTest, StdLoggerPrintsUndecorated) {
  Std().Printf("plain %d", 1);
  Std().Println("a", 2);
  EXPECT_THROW(Std().Panicf("boom %s", "x"), core::PanicError);
  EXPECT_EQ(sink_->Take(), (std::vector<std::string>{std::string(kStamp) + "plain 1\n",
                                                     std::string(kStamp) + "a 2\n",
                                                     std::string(kStamp) + "boom x\n"}));
}

TEST_F(LogTest, UseSyslogIsUnsupported) {
  auto st = UseSyslog("agent");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), "syslog unsupported");
}

TEST_F(LogTest, UseLogfileMissingFolderKeepsWriter) {
  StdLogger* before = &Std();
  auto st = UseLogfile("/nonexistent-folder-for-log-test/agent.log");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(&Std(), before);
  Print("still here");
  EXPECT_EQ(sink_->Take().size(), 1u);
}

TEST_F(LogTest, UseLogfileKeepsSourceSwitch) {
  char tmpl[] = "/tmp/log_test.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string path = std::string(tmpl) + "/agent.log";
  SetLevel(7);
  ASSERT_TRUE(UseLogfile(path).ok());
  int line = __LINE__ + 1;
  Printf("to file");
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, std::string(kStamp) + "log_test.cc:" + std::to_string(line) + ": [INFO] " +
                      pid() + "to file\n");
  std::filesystem::remove_all(tmpl);
}

// Lines logged from many threads at once into a file that rotates every few
// lines: across the file and all its backups each line is there exactly
// once, whole, and no line is torn or runs into another.
TEST_F(LogTest, ManyThreadsThroughRotationsLoseAndRepeatNoLine) {
  char tmpl[] = "/tmp/log_test.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  logfile::Options opts;
  opts.MaxSize = 2000;  // about twenty lines a file
  ASSERT_TRUE(UseLogfile(dir + "/agent.log", opts).ok());
  constexpr int kThreads = 8, kLines = 400;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) Printf("thread %d line %d %s", t, i, std::string(40 + i % 30, 'x'));
    });
  }
  for (auto& th : threads) th.join();
  InstallStdLogger(std::make_unique<StdLogger>(sink_, StdLogger::kDate | StdLogger::kTime, &clock_));
  std::map<std::string, int> seen;
  size_t files = 0;
  const std::string head = std::string(kStamp) + "[INFO] " + pid() + "thread ";
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    ++files;
    std::ifstream in(e.path());
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_LE(text.size(), 2000u) << e.path();
    ASSERT_FALSE(text.empty()) << e.path();
    EXPECT_EQ(text.back(), '\n') << e.path();
    std::istringstream lines(text);
    for (std::string l; std::getline(lines, l);) {
      ASSERT_EQ(l.compare(0, head.size(), head), 0) << l;
      int t = -1, i = -1;
      ASSERT_EQ(sscanf(l.c_str() + head.size(), "%d line %d", &t, &i), 2) << l;
      std::string want = head + std::to_string(t) + " line " + std::to_string(i) + " " +
                         std::string(40 + i % 30, 'x');
      EXPECT_EQ(l, want);
      ++seen[std::to_string(t) + "/" + std::to_string(i)];
    }
  }
  EXPECT_GT(files, 100u);
  EXPECT_EQ(seen.size(), size_t{kThreads} * kLines);
  for (const auto& [k, n] : seen) EXPECT_EQ(n, 1) << k;
  std::filesystem::remove_all(dir);
}

// Standard error shared with a parent that set it non-blocking: a pipe that
// is full for the moment must hold the line until the reader takes it. The
// write failed at once instead, and the line was lost after its first part.
// The pipe is one page and the line 256 of them: the reader, however quick,
// cannot empty it before each of the writer's next writes.
TEST(StderrSinkTest, WaitsOnNonBlockingPipeInsteadOfLosingTheLine) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_GT(fcntl(fds[1], F_SETPIPE_SZ, 4096), 0);
  ASSERT_EQ(fcntl(fds[1], F_SETFL, O_NONBLOCK), 0);
  const std::string fill(4096, 'f');
  size_t filled = 0;
  for (ssize_t n; (n = write(fds[1], fill.data(), fill.size())) > 0;) filled += static_cast<size_t>(n);
  ASSERT_EQ(errno, EAGAIN);
  const int saved = dup(STDERR_FILENO);
  ASSERT_GE(saved, 0);
  ASSERT_EQ(dup2(fds[1], STDERR_FILENO), STDERR_FILENO);
  close(fds[1]);

  const std::string line = std::string(256 * 4096, 'x') + "\n";
  std::optional<core::Result<size_t>> wrote;
  std::thread writer([&] {
    wrote = StderrSink()->Write(line);
    dup2(saved, STDERR_FILENO);  // the pipe's last write end goes: the reader sees the end
  });
  std::string got;
  char buf[65536];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  writer.join();
  close(saved);
  close(fds[0]);
  ASSERT_TRUE(*wrote) << wrote->error().text();
  EXPECT_EQ(**wrote, line.size());
  ASSERT_EQ(got.size(), filled + line.size());
  EXPECT_EQ(got.substr(filled), line);
}

using LogDeathTest = LogTest;

TEST_F(LogDeathTest, FatalExitsWithStatusOne) {
  EXPECT_EXIT(Fatalf("fatal %d", 1), ::testing::ExitedWithCode(1), "");
  SetLevel(-3);  // even with nothing written
  EXPECT_EXIT(Fatal("quiet"), ::testing::ExitedWithCode(1), "");
  EXPECT_EXIT(Std().Fatalln("std"), ::testing::ExitedWithCode(1), "");
}

TEST_F(LogDeathTest, FatalLineReachesStderrBeforeExit) {
  InstallStdLogger(std::make_unique<StdLogger>(StderrSink(), StdLogger::kDate | StdLogger::kTime));
  SetLevel(3);
  EXPECT_EXIT(Fatalf("cannot open %q", "x"), ::testing::ExitedWithCode(1),
              "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} \\[FATAL\\] cannot open "
              "\"x\"\n$");
}

}  // namespace
}  // namespace logging
