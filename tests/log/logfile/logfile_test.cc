// logfile_test.cc: rotation names, pruning, unrelated files and recreation of
// the rotating log file, with rotation stamps from a fake clock.
#include "log/logfile/logfile.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/timefmt.h"
#include "testlib/fsizelimit/fsize_limit.h"

namespace logging::logfile {
namespace {

namespace fs = std::filesystem;
using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

// 2024-01-31 12:34:56 UTC.
const core::WallTime kNoon = core::WallTime(seconds(1706704496));

class LogFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/logfile_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/agent.log";
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::unique_ptr<logFileWriter> open(Options opts) {
    auto w = New(path_, opts, clock_);
    EXPECT_TRUE(w.ok()) << (w.ok() ? "" : w.error().text());
    return w.ok() ? std::move(*w) : nullptr;
  }
  // Names in the folder, sorted.
  std::set<std::string> files() const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.insert(e.path().filename().string());
    return out;
  }
  void touch(const std::string& name, const std::string& body = "old\n") {
    std::ofstream(dir_ + "/" + name) << body;
  }
  std::string read(const std::string& name) const {
    std::ifstream in(dir_ + "/" + name);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::string dir_;
  std::string path_;
  core::FakeClock clock_{kNoon};
};

TEST_F(LogFileTest, NewCreatesFileWithMode0640) {
  auto w = open({});
  ASSERT_NE(w, nullptr);
  struct stat sb;
  ASSERT_EQ(stat(path_.c_str(), &sb), 0);
  mode_t umask_now = umask(0);
  umask(umask_now);
  EXPECT_EQ(sb.st_mode & 0777, 0640 & ~umask_now);
}

TEST_F(LogFileTest, NewInMissingFolderReturnsOpenError) {
  auto w = New(dir_ + "/missing/agent.log", {}, clock_);
  ASSERT_FALSE(w.ok());
  EXPECT_NE(w.error().text().find("open "), std::string::npos) << w.error().text();
}

// The log folder may be writable by others: what another user put at the
// log's name is never written through. A link made the agent append to (or
// create) the file it names, with the agent's rights; a FIFO held the open.
TEST_F(LogFileTest, LinkOrFifoAtPathIsRefused) {
  const std::string victim = dir_ + "/victim";
  // A link is another user's only when root can give it away; this user's
  // own is the operator's, and followed (OwnLinkAtPathIsFollowed).
  constexpr uid_t kOther = 65534;
  struct Case {
    const char* name;
    void (*plant)(const std::string& path, const std::string& victim);
    bool needs_root;
  };
  const Case cases[] = {
      {"another user's link to an existing file",
       [](const std::string& p, const std::string& v) {
         std::ofstream(v) << "precious\n";
         ASSERT_EQ(symlink(v.c_str(), p.c_str()), 0);
         ASSERT_EQ(lchown(p.c_str(), kOther, kOther), 0);
       },
       true},
      {"another user's link to a missing file",
       [](const std::string& p, const std::string& v) {
         ASSERT_EQ(symlink(v.c_str(), p.c_str()), 0);
         ASSERT_EQ(lchown(p.c_str(), kOther, kOther), 0);
       },
       true},
      {"FIFO", [](const std::string& p, const std::string&) { ASSERT_EQ(mkfifo(p.c_str(), 0666), 0); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && geteuid() != 0) continue;
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    c.plant(path_, victim);
    // A reader on the FIFO, so that an open that goes through it returns
    // (and the test fails) instead of waiting for one.
    int reader = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    struct stat before {};
    bool had_victim = stat(victim.c_str(), &before) == 0;
    auto w = New(path_, {}, clock_);
    if (reader >= 0) ::close(reader);
    EXPECT_FALSE(w.ok()) << "the writer went through what was planted at its name";
    if (w.ok()) (void)(*w)->Write("line\n");
    struct stat after {};
    if (had_victim) {
      EXPECT_EQ(read("victim"), "precious\n");
    } else {
      EXPECT_NE(stat(victim.c_str(), &after), 0) << "a file was created where the link points";
    }
  }
}

// A link of the agent's own user at the log's name is the operator's and is
// written through, as before links were refused: into a folder elsewhere
// (appended to, never emptied), and to standard output under a supervisor,
// where /dev/stdout leads through /proc/self/fd to a pipe.
TEST_F(LogFileTest, OwnLinkAtPathIsFollowed) {
  // Inside the test's folder, so a failing run leaves nothing behind.
  const std::string elsewhere = dir_ + "/elsewhere";
  fs::create_directory(elsewhere);
  std::ofstream(elsewhere + "/agent.log") << "before\n";
  ASSERT_EQ(symlink((elsewhere + "/agent.log").c_str(), path_.c_str()), 0);
  {
    auto w = open({});
    ASSERT_NE(w, nullptr);
    ASSERT_TRUE(w->Write("line\n").ok());
  }
  std::ifstream in(elsewhere + "/agent.log");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "before\nline\n");
  fs::remove_all(elsewhere);

  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  ASSERT_EQ(unlink(path_.c_str()), 0);
  ASSERT_EQ(symlink(("/proc/self/fd/" + std::to_string(fds[1])).c_str(), path_.c_str()), 0);
  {
    auto w = open({.MaxSize = 1000});
    ASSERT_NE(w, nullptr);
    ASSERT_TRUE(w->Write("one\n").ok());
    ASSERT_TRUE(w->Write("two\n").ok());
  }
  ::close(fds[1]);
  char buf[64];
  ssize_t n = ::read(fds[0], buf, sizeof buf);
  ::close(fds[0]);
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), "one\ntwo\n");
}

// Fault guarded: rotation renamed the link itself, so from the first rotation
// on the file the operator linked to got nothing more and a plain file grew
// at the link's name. The file behind the link is rotated instead, beside
// itself and under its own name, its old backups pruned there, and the link
// stays, naming the new file.
TEST_F(LogFileTest, OperatorsLinkRotatesTheFileBehindIt) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> links;  // name in dir_ -> target
  } cases[] = {
      {"absolute link", {{"agent.log", "@/elsewhere/real.log"}}},
      {"relative link", {{"agent.log", "elsewhere/real.log"}}},
      {"two links", {{"agent.log", "hop"}, {"hop", "@/elsewhere/./real.log"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string elsewhere = dir_ + "/elsewhere";
    fs::remove_all(dir_);
    fs::create_directories(elsewhere);
    std::ofstream(elsewhere + "/real.log") << "";
    std::ofstream(elsewhere + "/real.log.20240101.0000") << "oldest\n";
    std::ofstream(elsewhere + "/real.log.20240102.0000") << "older\n";
    for (const auto& [name, target] : c.links) {
      std::string t = target[0] == '@' ? dir_ + target.substr(1) : target;
      ASSERT_EQ(symlink(t.c_str(), (dir_ + "/" + name).c_str()), 0);
    }
    const std::string link_target = fs::read_symlink(path_).string();
    {
      auto w = open({.MaxSize = 10, .MaxBackups = 2});
      ASSERT_NE(w, nullptr);
      ASSERT_TRUE(w->Write("12345\n").ok());
      ASSERT_TRUE(w->Write("1234\n").ok());      // 11 > 10: rotates
      ASSERT_TRUE(w->Write("abcdefg\n").ok());   // rotates again, in the same minute
      ASSERT_TRUE(w->Write("z\n").ok());
    }
    ASSERT_TRUE(fs::is_symlink(path_));
    EXPECT_EQ(fs::read_symlink(path_).string(), link_target);
    std::set<std::string> in_elsewhere;
    for (const auto& e : fs::directory_iterator(elsewhere)) {
      in_elsewhere.insert(e.path().filename().string());
    }
    EXPECT_EQ(in_elsewhere, (std::set<std::string>{"real.log", "real.log.20240131.1234",
                                                   "real.log.20240131.1234.1"}));
    EXPECT_EQ(read("elsewhere/real.log.20240131.1234"), "12345\n");
    EXPECT_EQ(read("elsewhere/real.log.20240131.1234.1"), "1234\n");
    EXPECT_EQ(read("elsewhere/real.log"), "abcdefg\nz\n");  // 10 bytes: no third
    for (const auto& f : files()) {
      EXPECT_EQ(f.find(".2024"), std::string::npos) << "a backup beside the link: " << f;
    }
  }
}

// A link through the kernel's process links names an open file of a process:
// a terminal, a pipe, or (as /dev/stdout does under a supervisor whose output
// goes to a file) a plain file the supervisor writes through its own
// descriptor. Renaming that would move the supervisor's log away under it;
// such a log is written through and never rotated, whatever its size.
TEST_F(LogFileTest, LinkToAProcessesOpenFileIsNeverRotated) {
  const std::string out = dir_ + "/supervisor.out";
  int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  const std::string proc_link = "/proc/self/fd/" + std::to_string(fd);
  for (bool via_own_link : {false, true}) {
    SCOPED_TRACE(via_own_link ? "through a link like /dev/stdout" : "straight to /proc");
    ::unlink(path_.c_str());
    ::unlink((dir_ + "/stdout").c_str());
    ASSERT_EQ(::ftruncate(fd, 0), 0);
    if (via_own_link) {
      ASSERT_EQ(symlink(proc_link.c_str(), (dir_ + "/stdout").c_str()), 0);
      ASSERT_EQ(symlink((dir_ + "/stdout").c_str(), path_.c_str()), 0);
    } else {
      ASSERT_EQ(symlink(proc_link.c_str(), path_.c_str()), 0);
    }
    {
      auto w = open({.MaxSize = 10, .MaxBackups = 1});
      ASSERT_NE(w, nullptr);
      for (const char* line : {"12345\n", "1234\n", "abcdefghijk\n"}) {
        ASSERT_TRUE(w->Write(line).ok());
      }
    }
    EXPECT_EQ(read("supervisor.out"), "12345\n1234\nabcdefghijk\n");
    EXPECT_TRUE(fs::is_symlink(path_));
    for (const auto& f : files()) EXPECT_EQ(f.find(".2024"), std::string::npos) << f;
  }
  ::close(fd);
}

// Rotation renames a file and deletes backups beside it: another user's link
// on the way from the operator's link would choose which. The log is written
// as the open allows, and never rotated.
TEST_F(LogFileTest, AnotherUsersLinkOnTheWayIsNeverRotated) {
  if (geteuid() != 0) GTEST_SKIP() << "only root can give a link away";
  std::ofstream(dir_ + "/real.log") << "precious\n";
  ASSERT_EQ(symlink((dir_ + "/real.log").c_str(), (dir_ + "/hop").c_str()), 0);
  ASSERT_EQ(lchown((dir_ + "/hop").c_str(), 65534, 65534), 0);
  ASSERT_EQ(symlink((dir_ + "/hop").c_str(), path_.c_str()), 0);
  {
    auto w = open({.MaxSize = 10});
    ASSERT_NE(w, nullptr);
    ASSERT_TRUE(w->Write("12345\n").ok());
  }
  EXPECT_EQ(read("real.log"), "precious\n12345\n");
  EXPECT_EQ(files(), (std::set<std::string>{"agent.log", "hop", "real.log"}));
}

TEST_F(LogFileTest, AppendsAndNeverRotatesWithoutMaxSize) {
  touch("agent.log", "before\n");
  auto w = open({});
  std::string line(1000, 'x');
  line.push_back('\n');
  for (int i = 0; i < 100; ++i) {
    auto n = w->Write(line);
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(*n, line.size());
  }
  EXPECT_EQ(files(), std::set<std::string>{"agent.log"});
  EXPECT_EQ(read("agent.log").size(), 7 + 100 * line.size());
}

// Guards: a run killed (or a host that lost power) while it wrote a line
// leaves that line cut, and the next run's first line was glued to it, its
// time stamp in mid-line.
TEST_F(LogFileTest, LineCutByAnEarlierRunIsEndedBeforeTheFirstWrite) {
  struct Case {
    const char* before;  // nullptr: no file yet
    const char* after;
  };
  const Case cases[] = {
      {nullptr, "next\n"},
      {"", "next\n"},
      {"whole\n", "whole\nnext\n"},
      {"whole\ncut in mi", "whole\ncut in mi\nnext\n"},
  };
  for (const auto& c : cases) {
    fs::remove(path_);
    if (c.before != nullptr) touch("agent.log", c.before);
    {
      auto w = open({});
      ASSERT_NE(w, nullptr);
      ASSERT_TRUE(w->Write("next\n").ok());
    }
    EXPECT_EQ(read("agent.log"), c.after) << (c.before ? c.before : "(none)");
  }
  // A power cut can leave zeros where the last line was: kept, and ended.
  std::string zeros = std::string("zeros a power cut left") + '\0' + '\0';
  fs::remove(path_);
  touch("agent.log", zeros);
  auto w = open({});
  ASSERT_TRUE(w->Write("next\n").ok());
  EXPECT_EQ(read("agent.log"), zeros + "\nnext\n");
}

TEST_F(LogFileTest, RotatesWhenWriteWouldPassMaxSize) {
  auto w = open({.MaxSize = 10});
  ASSERT_TRUE(w->Write("12345\n").ok());
  ASSERT_TRUE(w->Write("1234\n").ok());  // 11 > 10: this one goes to a new file
  EXPECT_EQ(read("agent.log.20240131.1234"), "12345\n");
  EXPECT_EQ(read("agent.log"), "1234\n");
}

TEST_F(LogFileTest, OversizedWriteRotatesEvenEmptyFileThenGoesWhole) {
  auto w = open({.MaxSize = 4});
  std::string big = "0123456789\n";
  ASSERT_TRUE(w->Write(big).ok());  // rotates the empty file first
  EXPECT_EQ(read("agent.log"), big);
  EXPECT_EQ(read("agent.log.20240131.1234"), "");
  ASSERT_TRUE(w->Write(big).ok());  // and rotates again
  EXPECT_EQ(read("agent.log.20240131.1234.1"), big);
  EXPECT_EQ(read("agent.log"), big);
}

TEST_F(LogFileTest, RotationsWithinOneMinuteAreNumbered) {
  auto w = open({.MaxSize = 1});
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(w->Write("ab").ok());  // each one rotates
  EXPECT_EQ(files(), (std::set<std::string>{"agent.log", "agent.log.20240131.1234",
                                             "agent.log.20240131.1234.1",
                                             "agent.log.20240131.1234.2"}));
  clock_.Advance(minutes(1));  // a new minute starts again without an index
  ASSERT_TRUE(w->Write("ab").ok());
  EXPECT_TRUE(files().count("agent.log.20240131.1235"));
}

TEST_F(LogFileTest, RestartContinuesNumberingFromFolder) {
  touch("agent.log.20240131.1234");
  touch("agent.log.20240131.1234.3");
  touch("agent.log.20240131.1234.12");  // index compared as a number, not as text
  auto w = open({.MaxSize = 1});
  ASSERT_TRUE(w->Write("ab").ok());
  EXPECT_TRUE(files().count("agent.log.20240131.1234.13"));
}

// The wall clock set back past earlier rotations: a backup of the minute it
// lands in already exists, and must not be replaced by the new one.
TEST_F(LogFileTest, ClockSetBackNeverReplacesABackup) {
  auto w = open({.MaxSize = 1});
  ASSERT_TRUE(w->Write("first").ok());  // rotates the empty file: .1234
  ASSERT_TRUE(w->Write("second").ok());  // .1234.1 holds "first"
  clock_.Advance(minutes(1));
  ASSERT_TRUE(w->Write("third").ok());  // .1235 holds "second"
  clock_.SetWall(kNoon);                // back to 12:34
  ASSERT_TRUE(w->Write("fourth").ok());  // "third" goes to a new backup
  clock_.SetWall(kNoon + minutes(1));    // and forward again to 12:35
  ASSERT_TRUE(w->Write("fifth").ok());  // "fourth" goes to a new backup
  EXPECT_EQ(read("agent.log.20240131.1234"), "");
  EXPECT_EQ(read("agent.log.20240131.1234.1"), "first");
  EXPECT_EQ(read("agent.log.20240131.1235"), "second");
  EXPECT_EQ(read("agent.log.20240131.1234.2"), "third");
  EXPECT_EQ(read("agent.log.20240131.1235.1"), "fourth");
  EXPECT_EQ(read("agent.log"), "fifth");
  EXPECT_EQ(files().size(), 6u);
}

TEST_F(LogFileTest, MaxBackupsPrunesOldest) {
  for (const char* b : {"agent.log.20240101.0000", "agent.log.20240102.0000",
                        "agent.log.20240103.0000", "agent.log.20240103.0000.1",
                        "agent.log.20240104.0000"}) {
    touch(b);
  }
  touch("agent.log", "current\n");
  auto w = open({.MaxSize = 5, .MaxBackups = 3});
  ASSERT_TRUE(w->Write("next\n").ok());
  EXPECT_EQ(files(), (std::set<std::string>{"agent.log", "agent.log.20240103.0000.1",
                                             "agent.log.20240104.0000",
                                             "agent.log.20240131.1234"}));
  EXPECT_EQ(read("agent.log.20240131.1234"), "current\n");
}

// Guards the wall clock set back past earlier rotations: the backups stamped
// after it sorted as the newest, so each rotation deleted the one made just
// before and kept the older ones, losing the logs of the whole step.
TEST_F(LogFileTest, MaxBackupsAfterTheClockIsSetBackPrunesTheOlderContent) {
  touch("agent.log.20240201.0000", "before the step 1\n");  // the clock read a day later then
  touch("agent.log.20240201.0100", "before the step 2\n");
  auto w = open({.MaxSize = 2, .MaxBackups = 3});
  for (const char* line : {"a\n", "b\n", "c\n", "d\n"}) {
    ASSERT_TRUE(w->Write(line).ok());  // each one after the first rotates
    clock_.Advance(minutes(1));
  }
  EXPECT_EQ(files(), (std::set<std::string>{"agent.log", "agent.log.20240131.1235",
                                             "agent.log.20240131.1236",
                                             "agent.log.20240131.1237"}));
  EXPECT_EQ(read("agent.log.20240131.1237"), "c\n");
  EXPECT_EQ(read("agent.log"), "d\n");
}

TEST_F(LogFileTest, MaxBackupsZeroKeepsAll) {
  for (int i = 1; i <= 5; ++i) touch("agent.log.2024010" + std::to_string(i) + ".0000");
  auto w = open({.MaxSize = 1, .MaxBackups = 0});
  ASSERT_TRUE(w->Write("ab").ok());
  ASSERT_TRUE(w->Write("ab").ok());
  EXPECT_EQ(files().size(), 1u + 5 + 2);
}

// Files that merely resemble backups must never be counted or deleted: a
// pruning bug here would delete other programs' data.
TEST_F(LogFileTest, UnrelatedFilesAreNeverTouched) {
  const std::set<std::string> unrelated = {
      "agent.log.bak",           "other.log.20240101.0000",  "agent.log.20240101.000",
      "agent.log.20240101.0000.x", "agent.log.2024010a.0000", "agent.log.20240101.00000",
      "xagent.log.20240101.0000", "agent.log.20240101.0000.",  "agent.logs.20240101.0000",
  };
  for (const auto& f : unrelated) touch(f);
  touch("agent.log.20240101.0000");
  auto w = open({.MaxSize = 1, .MaxBackups = 1});
  ASSERT_TRUE(w->Write("ab").ok());
  ASSERT_TRUE(w->Write("ab").ok());
  std::set<std::string> want = unrelated;
  want.insert("agent.log");
  want.insert("agent.log.20240131.1234.1");  // MaxBackups 1: only the newest survives
  EXPECT_EQ(files(), want);
}

// Glob characters in the log's own name must not widen what counts as a backup.
TEST_F(LogFileTest, GlobCharactersInPathAreLiteral) {
  path_ = dir_ + "/a[1].log";
  touch("a1.log.20240101.0000");
  touch("a[1].log.20240101.0000");
  auto w = open({.MaxSize = 1, .MaxBackups = 1});
  ASSERT_TRUE(w->Write("ab").ok());
  EXPECT_TRUE(files().count("a1.log.20240101.0000"));
  EXPECT_FALSE(files().count("a[1].log.20240101.0000"));
  EXPECT_TRUE(files().count("a[1].log.20240131.1234"));
}

TEST_F(LogFileTest, StampsAreUtcNotLocal) {
  setenv("TZ", "<+14>-14", 1);  // UTC+14: 2024-02-01 00:30 local is 2024-01-31 10:30 UTC
  core::ReloadTimeZone();
  clock_.SetWall(core::WallTime(seconds(1706697000)));
  auto w = open({.MaxSize = 1});
  ASSERT_TRUE(w->Write("ab").ok());
  unsetenv("TZ");
  core::ReloadTimeZone();
  EXPECT_TRUE(files().count("agent.log.20240131.1030")) << *files().begin();
}

TEST_F(LogFileTest, DeletedFileIsRecreated) {
  auto w = open({});
  ASSERT_TRUE(w->Write("one\n").ok());
  ASSERT_EQ(unlink(path_.c_str()), 0);
  ASSERT_TRUE(w->Write("two\n").ok());
  EXPECT_EQ(read("agent.log"), "two\n");
}

TEST_F(LogFileTest, MovedAwayFileIsRecreatedAndOldOneLeftAlone) {
  auto w = open({});
  ASSERT_TRUE(w->Write("one\n").ok());
  fs::rename(path_, dir_ + "/moved.log");
  ASSERT_TRUE(w->Write("two\n").ok());
  EXPECT_EQ(read("moved.log"), "one\n");
  EXPECT_EQ(read("agent.log"), "two\n");
}

// A rotator that moves the file away and puts another at the path (a new
// empty file, or one renamed over it): later lines go to the file at the
// path, which the size limit measures, never on into the moved one.
TEST_F(LogFileTest, FileReplacedAtPathIsFollowed) {
  struct Case {
    const char* name;
    bool move_first;  // move the log away before the new file appears
  };
  for (const Case& c : {Case{"created after move", true}, Case{"renamed over", false}}) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    auto w = open({.MaxSize = 20});
    ASSERT_TRUE(w->Write("one\n").ok());
    if (c.move_first) {
      fs::rename(path_, dir_ + "/moved.log");
      touch("agent.log", "theirs\n");
    } else {
      ASSERT_EQ(link(path_.c_str(), (dir_ + "/moved.log").c_str()), 0);
      touch("other.log", "theirs\n");
      fs::rename(dir_ + "/other.log", path_);
    }
    ASSERT_TRUE(w->Write("two\n").ok());
    EXPECT_EQ(read("moved.log"), "one\n");
    EXPECT_EQ(read("agent.log"), "theirs\ntwo\n");
    // The size limit now counts the new file: 11 bytes + 10 passes 20.
    ASSERT_TRUE(w->Write("three....\n").ok());
    EXPECT_EQ(read("agent.log"), "three....\n");
    EXPECT_EQ(read("moved.log"), "one\n");
  }
}

// A path the agent may no longer look up (its folder made unsearchable to
// it), or a rotation whose rename is refused while the file's mode no longer
// lets the agent open it: the open descriptor still writes, and the log goes
// on in it rather than stopping at an open that is refused the same way.
TEST_F(LogFileTest, RefusedLookupKeepsWritingToTheOpenFile) {
  struct Case {
    const char* name;
    int64_t max_size;
    mode_t dir_mode;
    mode_t file_mode;
  } cases[] = {
      {"folder not searchable", 0, 0, 0640},
      {"rename refused while rotating", 6, 0555, 0440},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    auto w = open({.MaxSize = c.max_size});
    ASSERT_TRUE(w);
    ASSERT_TRUE(w->Write("one\n").ok());
    ASSERT_EQ(::chmod(path_.c_str(), c.file_mode), 0);
    ASSERT_EQ(::chmod(dir_.c_str(), c.dir_mode), 0);
    // Root is refused nothing: the write runs in a child with no rights.
    pid_t pid = ::fork();
    if (pid == 0) {
      if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
      ::_exit(w->Write("two\n").ok() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_EQ(::chmod(dir_.c_str(), 0700), 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(read("agent.log"), "one\ntwo\n");
    EXPECT_EQ(files(), std::set<std::string>{"agent.log"});
  }
}

TEST_F(LogFileTest, WriteReportsOpenFailureAndRetries) {
  auto w = open({});
  fs::remove_all(dir_);
  auto n = w->Write("lost\n");
  ASSERT_FALSE(n.ok());
  fs::create_directory(dir_);
  ASSERT_TRUE(w->Write("back\n").ok());
  EXPECT_EQ(read("agent.log"), "back\n");
}

// A line that does not fit whole (the disk filled up while it was written) is
// lost whole; the next line after room came back starts a line of its own.
TEST_F(LogFileTest, LineThatDoesNotFitLeavesNoPiece) {
  auto w = open({});
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->Write("first line\n"));  // 11 bytes
  {
    testlib::FileSizeLimit full(16);
    ASSERT_TRUE(full.ok());
    EXPECT_FALSE(w->Write("second line, too long\n"));
  }
  ASSERT_TRUE(w->Write("third line\n"));
  EXPECT_EQ(read("agent.log"), "first line\nthird line\n");
}

TEST_F(LogFileTest, CloseWithoutFileIsInvalidArgument) {
  auto w = open({});
  EXPECT_TRUE(w->Close().ok());
  auto st = w->Close();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), "invalid argument");
}

}  // namespace
}  // namespace logging::logfile
