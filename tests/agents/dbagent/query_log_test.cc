// The CSV query log: file mode, quoting, and records read back by a standard
// CSV reader (Python's csv module).
#include "agents/dbagent/query_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <regex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agents/dbagent/fake_query_event.h"
#include "testlib/fsizelimit/fsize_limit.h"
#include "testlib/tempdir/temp_dir.h"
#include "testlib/wait/wait_until.h"

namespace agents::dbagent {
namespace {

// A path in a folder of this process's own: a fixed name in the shared /tmp
// could be another account's file, or another run's.
std::string tempPath(const char* name) {
  static const testlib::TempDir dir("qlog-test");
  std::string p = dir.Path(name);
  std::remove(p.c_str());
  return p;
}

TEST(QueryLog, CreatedWithModeSixHundred) {
  auto path = tempPath("qlog_mode.csv");
  {
    std::ofstream(path) << "";
    ::chmod(path.c_str(), 0644);  // an older, looser file is narrowed
  }
  auto log = QueryLog::Open(path);
  ASSERT_TRUE(log) << log.error().text();
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::remove(path.c_str());
  auto fresh = QueryLog::Open(path);
  ASSERT_TRUE(fresh);
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A path that leads to a node others use (a FIFO here; /dev/null through
// /dev/stdout in the field) keeps that node's permission bits.
TEST(QueryLog, NodeThatIsNoRegularFileKeepsItsMode) {
  auto path = tempPath("qlog_fifo");
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
  int reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);  // so the open does not wait
  ASSERT_GE(reader, 0);
  {
    auto log = QueryLog::Open(path);
    ASSERT_TRUE(log) << log.error().text();
    ASSERT_TRUE((*log)->WriteRecord({"a", "b"}));
  }
  char buf[16] = {};
  EXPECT_EQ(::read(reader, buf, sizeof buf), 4);
  ::close(reader);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666u) << "the FIFO's permissions were changed";
  std::remove(path.c_str());
}

// What another user put at the path in a shared folder is not written
// through: their link (to a file of this user here; to /etc/passwd or a disk
// in the field), their own file, which they could read, nor their FIFO, from
// which they read what goes in. A link of this user's own is followed, as
// /dev/stdout is.
TEST(QueryLog, PathPlantedByAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to another user";
  constexpr uid_t kOther = 65534;
  enum Kind { kLink, kFile, kFifo };  // a link to a file of this user, or a node at the path
  struct Case {
    const char* name;
    Kind kind;
    uid_t owner;      // of the link, or of the node
    bool refused;
  } cases[] = {
      {"another user's link", kLink, kOther, true},
      {"another user's file", kFile, kOther, true},
      {"another user's FIFO", kFifo, kOther, true},
      {"this user's link", kLink, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto path = tempPath("qlog_planted.csv");
    auto target = tempPath("qlog_target");
    {
      std::ofstream(target) << "precious\n";
    }
    ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
    int reader = -1;
    switch (c.kind) {
      case kLink:
        ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
        ASSERT_EQ(::lchown(path.c_str(), c.owner, c.owner), 0);
        break;
      case kFile:
        std::ofstream(path) << "";
        ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
        ASSERT_EQ(::chown(path.c_str(), c.owner, c.owner), 0);
        break;
      case kFifo:
        ASSERT_EQ(::mkfifo(path.c_str(), 0666), 0);
        ASSERT_EQ(::chown(path.c_str(), c.owner, c.owner), 0);
        reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);  // theirs, reading
        ASSERT_GE(reader, 0);
        break;
    }
    {
      auto log = QueryLog::Open(path);
      EXPECT_EQ(!log, c.refused) << (log ? "opened" : log.error().text());
      if (log) {
        ASSERT_TRUE((*log)->WriteRecord({"a", "b"}));
      }
    }
    if (reader >= 0) {
      char buf[16];
      EXPECT_LE(::read(reader, buf, sizeof buf), 0) << "texts were written to another user's FIFO";
      ::close(reader);
    }
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    if (c.refused) {
      EXPECT_EQ(testlib::ReadFile(target), "precious\n");
      EXPECT_EQ(st.st_mode & 0777, 0644u) << "the link's target was narrowed";
      if (c.kind == kFile) {
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_size, 0) << "texts were written to another user's file";
      }
    } else {
      EXPECT_EQ(testlib::ReadFile(target), "precious\na,b\n");
    }
    std::remove(path.c_str());
    std::remove(target.c_str());
  }
}

// A FIFO at the path that nobody reads yet: another user's is refused at
// once, where the open waited (the start-up with it) until they read it; this
// user's own is waited on as before, and written once its reader comes.
TEST(QueryLog, FifoWithoutAReaderIsWaitedOnOnlyWhenOurs) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to another user";
  constexpr uid_t kOther = 65534;
  for (uid_t owner : {kOther, ::geteuid()}) {
    SCOPED_TRACE(owner == kOther ? "another user's" : "this user's");
    auto path = tempPath("qlog_unread");
    ASSERT_EQ(::mkfifo(path.c_str(), 0666), 0);
    ASSERT_EQ(::chown(path.c_str(), owner, owner), 0);
    std::atomic<bool> done{false};
    bool opened = false;
    std::thread opener([&] {
      auto log = QueryLog::Open(path);
      opened = static_cast<bool>(log);
      if (log) (void)(*log)->WriteRecord({"a", "b"});
      done = true;
    });
    if (owner == kOther) {
      bool refused_at_once = testlib::WaitUntil([&] { return done.load(); });
      // An open still waiting is let go, so the test ends either way.
      int rescue = refused_at_once ? -1 : ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      opener.join();
      if (rescue >= 0) ::close(rescue);
      EXPECT_TRUE(refused_at_once) << "the open waited for a reader of another user's FIFO";
      EXPECT_FALSE(opened);
    } else {
      int reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      ASSERT_GE(reader, 0);
      opener.join();
      EXPECT_TRUE(opened);
      char buf[16] = {};
      EXPECT_EQ(::read(reader, buf, sizeof buf), 4);
      ::close(reader);
    }
    std::remove(path.c_str());
  }
}

TEST(QueryLog, OpenErrorIsReported) {
  auto log = QueryLog::Open("/nonexistent-dir/q.csv");
  EXPECT_FALSE(log);
}

// The process-wide log exists only for a non-empty path and writes to it.
TEST(SharedQueryLog, OpenedOnlyForAPath) {
  ASSERT_TRUE(OpenSharedQueryLog(""));
  EXPECT_EQ(SharedQueryLog(), nullptr);
  auto path = tempPath("qlog_shared.csv");
  ASSERT_TRUE(OpenSharedQueryLog(path));
  ASSERT_NE(SharedQueryLog(), nullptr);
  testing::FakeQueryEvent e;
  LogQuery(*SharedQueryLog(), e);
  EXPECT_NE(testlib::ReadFile(path).find(",4660,select ?,select 1\n"), std::string::npos) << testlib::ReadFile(path);
  EXPECT_FALSE(OpenSharedQueryLog("/nonexistent-dir/q.csv"));
  ASSERT_TRUE(OpenSharedQueryLog(""));
  EXPECT_EQ(SharedQueryLog(), nullptr);
  std::remove(path.c_str());
}

TEST(CsvRecord, Quoting) {
  struct Case {
    std::vector<std::string> fields;
    const char* want;
  } cases[] = {
      {{"a", "b"}, "a,b\n"},
      {{"a,b", "c\"d", ""}, "\"a,b\",\"c\"\"d\",\n"},
      {{"line\nbreak", " lead"}, "\"line\nbreak\",\" lead\"\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(CsvRecord(c.fields), c.want);
}

TEST(QueryLog, ReadableByAStandardCsvReader) {
  auto path = tempPath("qlog_read.csv");
  auto log = QueryLog::Open(path);
  ASSERT_TRUE(log);
  testing::FakeQueryEvent e;
  e.id = 18'446'744'073'709'551'615ull;
  e.digest = "select * from t where a = ?";
  e.text = "select * from t where a = 'x, \"y\"'\n  and b = 1";
  LogQuery(**log, e);
  e.id = 1;
  e.text = "select 1";
  LogQuery(**log, e);
  std::string cmd =
      "python3 -c 'import csv,json,sys; print(json.dumps(list(csv.reader(open(sys.argv[1], "
      "newline=\"\")))))' " + path;
  std::unique_ptr<FILE, int (*)(FILE*)> p(popen(cmd.c_str(), "r"), pclose);
  ASSERT_TRUE(p);
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p.get())) > 0) out.append(buf, n);
  auto rows = core::Json::parse(out);
  ASSERT_EQ(rows.size(), 2u) << out;
  ASSERT_EQ(rows[0].size(), 4u);
  EXPECT_EQ(rows[0][1], "18446744073709551615");
  EXPECT_EQ(rows[0][2], "select * from t where a = ?");
  EXPECT_EQ(rows[0][3], e.digest.empty() ? "" : "select * from t where a = 'x, \"y\"'\n  and b = 1");
  EXPECT_EQ(rows[1][1], "1");
  // "2023-11-14 22:13:20 +0000 UTC": date, time, offset, zone (local time).
  std::regex time_form(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d+)? [+-]\d{4} \S+)");
  EXPECT_TRUE(std::regex_match(rows[0][0].get<std::string>(), time_form)) << rows[0][0];
}

// A record that does not fit whole (the disk filled up while it was written)
// is lost whole: no piece of it, here an open quote, stays to swallow the
// records written once there is room again.
TEST(QueryLog, RecordThatDoesNotFitLeavesNoPiece) {
  auto path = tempPath("qlog_full.csv");
  auto log = QueryLog::Open(path);
  ASSERT_TRUE(log);
  ASSERT_TRUE((*log)->WriteRecord({"1", "first"}));  // 8 bytes
  {
    testlib::FileSizeLimit full(12);
    ASSERT_TRUE(full.ok());
    EXPECT_FALSE((*log)->WriteRecord({"2", "a \"quoted\", long text"}));
    EXPECT_FALSE((*log)->WriteRecord({"3", "more"}));  // fits no better
  }
  ASSERT_TRUE((*log)->WriteRecord({"4", "after"}));
  EXPECT_EQ(testlib::ReadFile(path), "1,first\n4,after\n");
  std::remove(path.c_str());
}

// Guards: a query log moved away by an outside rotator, or removed, stayed
// open: every later record went to the moved file, or, once that was
// deleted, to no file at all while it held its disk space. The next record
// opens the log again at its path; the moved file keeps what it had.
TEST(QueryLog, FileMovedOrRemovedIsFollowedAtItsPath) {
  auto path = tempPath("qlog_rotated.csv");
  const std::string moved = path + ".1";
  auto log = QueryLog::Open(path);
  ASSERT_TRUE(log);
  ASSERT_TRUE((*log)->WriteRecord({"1", "before"}));
  ASSERT_EQ(::rename(path.c_str(), moved.c_str()), 0);
  ASSERT_TRUE((*log)->WriteRecord({"2", "after the move"}));
  EXPECT_EQ(testlib::ReadFile(path), "2,after the move\n");
  ASSERT_EQ(::unlink(path.c_str()), 0);
  ASSERT_TRUE((*log)->WriteRecord({"3", "after the removal"}));
  ASSERT_TRUE((*log)->WriteRecord({"4", "and on"}));
  EXPECT_EQ(testlib::ReadFile(moved), "1,before\n");
  EXPECT_EQ(testlib::ReadFile(path), "3,after the removal\n4,and on\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u) << "made again under the same rules";
  if (::geteuid() == 0) {
    // Another user's link put at the emptied path is not followed: the
    // records stay with the file open.
    const std::string target = tempPath("qlog_rotated_target");
    std::ofstream(target) << "precious\n";
    ASSERT_EQ(::unlink(path.c_str()), 0);
    ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
    ASSERT_EQ(::lchown(path.c_str(), 65534, 65534), 0);
    ASSERT_TRUE((*log)->WriteRecord({"5", "not theirs"}));
    EXPECT_EQ(testlib::ReadFile(target), "precious\n");
    std::remove(target.c_str());
  }
  std::remove(path.c_str());
  std::remove(moved.c_str());
}

// Guards: a run killed while it appended a record (or a power cut) left a
// piece of it at the end, and the next run's records were glued to it; with
// an open quote in the piece a CSV reader took all of them for part of one
// text. The piece goes; whole records, line ends in quoted texts included,
// stay.
TEST(QueryLog, RecordCutByAnEarlierRunIsDroppedBeforeTheNextOne) {
  const std::string whole = "1,\"a \"\"text\"\"\nover, lines\"\n2,plain\n";
  struct Case {
    std::string before;
    std::string after;
  };
  const Case cases[] = {
      {"", "9,next\n"},
      {whole, whole + "9,next\n"},
      {whole + "3,\"open quote, cut\nin a line", whole + "9,next\n"},
      {whole + "3,\"closed\"\"\"", whole + "9,next\n"},
      {whole + "3,unquoted cu", whole + "9,next\n"},
      {"3,\"the only record, cut", "9,next\n"},
  };
  for (const auto& c : cases) {
    auto path = tempPath("qlog_cut.csv");
    std::ofstream(path, std::ios::binary) << c.before;
    {
      auto log = QueryLog::Open(path);
      ASSERT_TRUE(log) << log.error().text();
      ASSERT_TRUE((*log)->WriteRecord({"9", "next"}));
    }
    EXPECT_EQ(testlib::ReadFile(path), c.after) << c.before;
  }
}

// A cut that went unseen (just after a line end inside a quoted text) turns
// the quotes round for every record after it; a later cut must not then
// take all of them for its piece. Past any record's size the piece stays
// and only its line is ended.
TEST(QueryLog, CutPieceLongerThanAnyRecordIsKept) {
  std::string before = "1,\"an unseen cut\n";
  const std::string line = "2,\"a text\"\n";
  while (before.size() < (size_t{65} << 20)) before += line;
  before += "3,\"cut";
  auto path = tempPath("qlog_cut_long.csv");
  std::ofstream(path, std::ios::binary) << before;
  {
    auto log = QueryLog::Open(path);
    ASSERT_TRUE(log) << log.error().text();
    ASSERT_TRUE((*log)->WriteRecord({"9", "next"}));
  }
  const std::string after = testlib::ReadFile(path);
  ASSERT_EQ(after.size(), before.size() + 8);
  EXPECT_EQ(after.compare(0, before.size(), before), 0);
  EXPECT_EQ(after.substr(before.size()), "\n9,next\n");
  std::filesystem::remove(path);
}

// Guards: a query log reached through a process's open file (/dev/stdout
// under a supervisor that sends the output to a file) is that process's
// file, with whatever else it writes there: its last line was read as a cut
// record (its quotes counted as CSV ones) and up to 64 MiB of it cut off.
// Such a file keeps every byte and only has its line ended, as the log
// file's is; through the operator's own link the piece still goes.
TEST(QueryLog, CutPieceInAProcessesOpenFileIsKept) {
  const std::string before = "1,kept\nsomeone's \"output, cut";
  auto path = tempPath("qlog_proc_link.csv");
  auto link = tempPath("qlog_proc_link.lnk");
  std::ofstream(path, std::ios::binary) << before;
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  struct Case {
    std::string via;
    std::string after;
  };
  const Case cases[] = {
      {"/proc/self/fd/" + std::to_string(fd), before + "\n9,next\n"},
      {"/dev/fd/" + std::to_string(fd), before + "\n9,next\n"},
      {link, "1,kept\n9,next\n"},
  };
  ASSERT_EQ(::symlink(path.c_str(), link.c_str()), 0);
  for (const auto& c : cases) {
    {
      auto log = QueryLog::Open(c.via);
      ASSERT_TRUE(log) << c.via << ": " << log.error().text();
      ASSERT_TRUE((*log)->WriteRecord({"9", "next"}));
    }
    EXPECT_EQ(testlib::ReadFile(path), c.after) << c.via;
    std::ofstream(path, std::ios::binary | std::ios::trunc) << before;
  }
  ::close(fd);
  std::remove(link.c_str());
  std::remove(path.c_str());
}

// A file reached through a process's open file was handed to the agent by
// whoever started it (/dev/stdout under a supervisor appending the output to
// a file of its own, often root's): it is written, whoever owns it, and
// keeps its bits. A link of the operator's own to a plain file is the log's
// file and is narrowed, as the file at the path itself is.
TEST(QueryLog, FileHandedThroughAProcessesOpenFileKeepsItsOwnerAndBits) {
  const bool root = ::geteuid() == 0;
  auto path = tempPath("qlog_handed.csv");
  auto link = tempPath("qlog_handed.lnk");
  struct Case {
    const char* name;
    bool through_process;
    uid_t owner;
    mode_t after;
  };
  std::vector<Case> cases = {
      {"through /proc/self/fd", true, ::geteuid(), 0644},
      {"through the operator's link", false, ::geteuid(), 0600},
  };
  if (root) cases.push_back({"another user's, through /proc/self/fd", true, 65534, 0644});
  ASSERT_EQ(::symlink(path.c_str(), link.c_str()), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << "started\n";
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    if (root) {
      ASSERT_EQ(::chown(path.c_str(), c.owner, c.owner), 0);
    }
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    {
      auto log = QueryLog::Open(c.through_process ? "/proc/self/fd/" + std::to_string(fd) : link);
      ASSERT_TRUE(log) << log.error().text();
      ASSERT_TRUE((*log)->WriteRecord({"9", "next"}));
    }
    ::close(fd);
    EXPECT_EQ(testlib::ReadFile(path), "started\n9,next\n");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, c.after);
    EXPECT_EQ(st.st_uid, c.owner);
  }
  std::remove(link.c_str());
  std::remove(path.c_str());
}

}  // namespace
}  // namespace agents::dbagent
