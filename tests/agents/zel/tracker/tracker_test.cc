// tracker_test.cc: the writer's and reader's steps on a sequence of tick
// times, and the two tasks on a manual ticker.
#include "agents/zel/tracker/tracker.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "agents/zel/tracker/fault_file.h"
#include "core/ts/ts.h"
#include "testlib/logcapture/log_capture.h"

namespace agents::zel::tracker {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class TrackerTest : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/rr-tracker-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir_); }
  // The lines logged since the last call.
  std::vector<std::string> takeLines() {
    auto all = log_.Lines();
    std::vector<std::string> out(all.begin() + static_cast<long>(taken_), all.end());
    taken_ = all.size();
    return out;
  }
  Config config() {
    return Config{.NotifyDir = dir_,
                  .Interlude = 120s,
                  .FaultFileName = "ri-rizar-oreruru-%s.fault",
                  .Host = 7,
                  .AgentName = "ri-rizar-oreruru"};
  }
  std::string path(std::string_view name) const { return (fs::path(dir_) / name).string(); }
  // A fault file of another agent, modified at `mtime`.
  void foreign(std::string_view name, std::string_view uuid, core::WallTime mtime) {
    {
      std::ofstream f(path(name));
      f << "{\"start\":1,\"uuid\":\"" << uuid << "\",\"category\":\"stall\",\"score\":9}\n";
    }
    setMtime(name, mtime);
  }
  void setMtime(std::string_view name, core::WallTime t) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    struct timespec ts[2];
    ts[0].tv_sec = ts[1].tv_sec = ns / 1'000'000'000;
    ts[0].tv_nsec = ts[1].tv_nsec = ns % 1'000'000'000;
    ASSERT_EQ(::utimensat(AT_FDCWD, path(name).c_str(), ts, 0), 0);
  }
  // Starts `t` on a manual ticker of its own, its two subscriptions' ticks
  // counting from now; the ticker and the queues are `ticker`, `in` and `out`.
  struct Running {
    core::polytick::Ticker ticker = core::polytick::NewManual(core::Chan<core::WallTime>(0));
    core::Chan<api_client::Event> in{5}, out{5};
  };
  static void startOnManual(Tracker& t, Running& run) {
    auto w = run.ticker.Subscribe("faultTracker1");
    auto r = run.ticker.Subscribe("faultTracker2");
    w.C();
    r.C();
    t.Start(w, r, run.in, run.out);
  }
  // Runs the reader's ticks t0 .. t0+last seconds; the faults forwarded, each
  // expected to be `uuid`.
  static int forwardedOverTicks(Tracker& t, core::WallTime t0, int last, const std::string& uuid) {
    core::Chan<api_client::Event> out(5);
    int forwarded = 0;
    for (int s = 0; s <= last; ++s) {
      EXPECT_TRUE(t.DetectFaults(t0 + std::chrono::seconds(s), out));
      while (auto e = out.TryReceive()) {
        EXPECT_EQ(e->UUID, uuid);
        ++forwarded;
      }
    }
    return forwarded;
  }

  std::string dir_;
  testlib::LogCapture log_{3};  // WARN: no pid in the lines
  size_t taken_ = 0;
  core::FakeClock clock_;
  checkin::Table checkins_{clock_};
};

api_client::Event event(uint32_t start, std::string uuid) {
  api_client::Event e;
  e.Start = start;
  e.UUID = std::move(uuid);
  e.Category = "stall";
  e.Duration = 1;
  e.Score = 8;
  return e;
}

TEST_F(TrackerTest, WriterKeepsOnlyRecentFaults) {
  Tracker t(config(), checkins_);
  core::WallTime start = core::ts::Ts(1'700'000'000).Time();
  struct Case {
    const char* uuid;
    core::WallTime now;
    bool written;
  } cases[] = {
      {"before-any-tick", core::WallTime{}, true},
      {"at-the-interlude", start + 120s, true},
      {"past-the-interlude", start + 121s, false},
  };
  for (const auto& c : cases) {
    t.RecordFault(event(1'700'000'000, c.uuid), c.now);
    std::string file = path(std::string("ri-rizar-oreruru-") + c.uuid + ".fault");
    EXPECT_EQ(fs::exists(file), c.written) << c.uuid;
    EXPECT_FALSE(fs::exists(file + ".tmp")) << c.uuid;
  }
  struct stat sb {};
  ASSERT_EQ(::stat(path("ri-rizar-oreruru-before-any-tick.fault").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0640u);

  // Guards an id that would put the file outside the folder.
  t.RecordFault(event(1'700'000'000, "../escape"), core::WallTime{});
  EXPECT_FALSE(fs::exists(fs::path(dir_).parent_path() / "escape.fault"));
  auto lines = takeLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("refusing fault file name"), std::string::npos) << lines[0];
}

// The interlude is an option: its longest values must not wrap the judge's
// sums, where "news for ever" read as "never news" and the reverse (the
// writer dropped every fault, the reader forwarded files of any age).
TEST_F(TrackerTest, LongestInterludesAreJudgedWithoutWrapping) {
  core::WallTime t0 = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
  const auto t0s = static_cast<uint32_t>(std::chrono::system_clock::to_time_t(t0));
  struct Case {
    const char* uuid;
    core::Duration interlude;
    bool news;  // written by the writer, forwarded by the reader
  } cases[] = {
      {"max", core::Duration::max(), true},
      {"h2562047", std::chrono::hours(2562047), true},
      {"minus-h2562047", -std::chrono::hours(2562047), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uuid);
    auto cfg = config();
    cfg.Interlude = c.interlude;
    Tracker t(cfg, checkins_);
    t.RecordFault(event(t0s - 3600, c.uuid), t0);
    EXPECT_EQ(fs::exists(path(std::string("ri-rizar-oreruru-") + c.uuid + ".fault")), c.news);
    std::string name = std::string("vi-other-") + c.uuid + ".fault";
    foreign(name, c.uuid, t0 - std::chrono::hours(1));
    core::Chan<api_client::Event> out(5);
    ASSERT_TRUE(t.DetectFaults(t0, out));
    EXPECT_EQ(out.TryReceive().has_value(), c.news);
  }
}

// The reader's protocol, tick by tick: a recent foreign file is sent once and
// deleted on the first tick more than 5 s after it was first seen; an old one
// is never sent but deleted the same way; invalid JSON is warned about once;
// the agent's own files and temporary files are never touched.
TEST_F(TrackerTest, ReaderProtocol) {
  Tracker t(config(), checkins_);
  core::WallTime t0 = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
  foreign("vi-other-new.fault", "new", t0 - 10s);
  foreign("vi-other-old.fault", "old", t0 - 121s);
  { std::ofstream(path("vi-other-bad.fault")) << "{not json"; }
  foreign("ri-rizar-oreruru-own.fault", "own", t0);
  foreign("vi-other-x.fault.tmp", "tmp", t0);
  { std::ofstream(path("notes.txt")) << "x"; }
  core::Chan<api_client::Event> out(5);

  ASSERT_TRUE(t.DetectFaults(t0, out));
  auto got = out.TryReceive();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->UUID, "new");
  EXPECT_EQ(got->Score, 9);
  EXPECT_FALSE(out.TryReceive());
  auto seen = t.FaultsSeen();
  EXPECT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen["vi-other-new.fault"], t0);
  auto lines = takeLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("[WARN] Couldn't unmarshall JSON for fault file vi-other-bad.fault: ", 0), 0u)
      << lines[0];

  for (int s = 1; s <= 5; ++s) {
    ASSERT_TRUE(t.DetectFaults(t0 + std::chrono::seconds(s), out));
    EXPECT_FALSE(out.TryReceive()) << s;
    EXPECT_TRUE(fs::exists(path("vi-other-new.fault"))) << s;
  }
  EXPECT_TRUE(takeLines().empty());  // the bad file is warned about once

  ASSERT_TRUE(t.DetectFaults(t0 + 6s, out));
  EXPECT_FALSE(fs::exists(path("vi-other-new.fault")));
  EXPECT_FALSE(fs::exists(path("vi-other-old.fault")));
  EXPECT_FALSE(fs::exists(path("vi-other-bad.fault")));
  EXPECT_TRUE(fs::exists(path("ri-rizar-oreruru-own.fault")));
  EXPECT_TRUE(fs::exists(path("vi-other-x.fault.tmp")));
  EXPECT_TRUE(fs::exists(path("notes.txt")));
  EXPECT_TRUE(t.FaultsSeen().empty());
  EXPECT_FALSE(out.TryReceive());
}

// Guards the wall clock set back after a file was seen: it was removed only
// once the clock had caught up again, and read as news by any agent started
// in between.
TEST_F(TrackerTest, ClockSetBackStillRemovesASeenFile) {
  for (auto back : {600s, 86'400s}) {
    Tracker t(config(), checkins_);
    core::WallTime t0 = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
    foreign("vi-other-new.fault", "new", t0 - 10s);
    core::Chan<api_client::Event> out(5);
    ASSERT_TRUE(t.DetectFaults(t0, out));
    ASSERT_TRUE(out.TryReceive());
    const core::WallTime stepped = t0 + 1s - back;
    for (auto s = 0s; s <= 5s; s += 1s) {
      ASSERT_TRUE(t.DetectFaults(stepped + s, out));
      EXPECT_TRUE(fs::exists(path("vi-other-new.fault"))) << back.count() << " " << s.count();
    }
    ASSERT_TRUE(t.DetectFaults(stepped + 6s, out));
    EXPECT_FALSE(fs::exists(path("vi-other-new.fault"))) << back.count();
    EXPECT_TRUE(t.FaultsSeen().empty());
    EXPECT_FALSE(out.TryReceive()) << "forwarded once";
  }
}

// A full outbound queue is not waited for: the file is offered again on the
// next tick.
TEST_F(TrackerTest, FullQueueRetriesNextTick) {
  Tracker t(config(), checkins_);
  core::WallTime t0 = std::chrono::system_clock::now();
  foreign("vi-other-a.fault", "a", t0);
  core::Chan<api_client::Event> out(1);
  ASSERT_TRUE(out.TrySend(api_client::Event{}));
  ASSERT_TRUE(t.DetectFaults(t0, out));
  EXPECT_TRUE(t.FaultsSeen().empty());
  ASSERT_TRUE(out.TryReceive());  // make room
  ASSERT_TRUE(t.DetectFaults(t0 + 1s, out));
  auto got = out.TryReceive();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->UUID, "a");
  EXPECT_EQ(t.FaultsSeen().at("vi-other-a.fault"), t0 + 1s);
}

// A host short of descriptors or memory when a fault file arrives must not
// cost that fault for good: the file is read again on the next ticks, the
// shortage logged once. Any other read error is final, as for a corrupt file.
TEST_F(TrackerTest, ReadFailingForWantOfResourcesIsTriedAgain) {
  struct Case {
    int err;
    bool retried;
  };
  for (Case c : {Case{EMFILE, true}, Case{ENFILE, true}, Case{ENOMEM, true},
                 Case{EACCES, false}, Case{EIO, false}}) {
    SCOPED_TRACE(c.err);
    int failures_left = 3;
    int reads = 0;
    Options options{.read_file = [&](const std::string& p) -> core::Result<std::string> {
      ++reads;
      if (failures_left > 0) {
        --failures_left;
        return core::ErrnoError("open " + p, c.err);
      }
      return ReadFaultFile(p);
    }};
    Tracker t(config(), checkins_, options);
    core::WallTime t0 = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
    foreign("vi-other-a.fault", "a", t0);
    int forwarded = forwardedOverTicks(t, t0, 12, "a");
    EXPECT_EQ(forwarded, c.retried ? 1 : 0);
    EXPECT_EQ(reads, c.retried ? 4 : 1);
    EXPECT_EQ(log_.Grep("open " + path("vi-other-a.fault")).size(), 1u) << log_.Text();
    // Read at the fourth tick, removed five seconds after it either way.
    EXPECT_FALSE(fs::exists(path("vi-other-a.fault")));
    log_.Clear();
  }
}

// The look at a file's modification time fails as a read does: for want of
// memory it is tried again on the next ticks and the shortage logged once;
// any other error is logged, not taken for the file being gone; only ENOENT
// (removed since the listing) passes without a word.
TEST_F(TrackerTest, ModificationTimeFailuresAreToldAndShortagesRetried) {
  struct Case {
    int err;
    int forwarded;
    size_t logged;
  };
  for (Case c : {Case{ENOMEM, 1, 1}, Case{EMFILE, 1, 1}, Case{EACCES, 0, 1}, Case{EIO, 0, 1},
                 Case{ENOENT, 0, 0}}) {
    SCOPED_TRACE(c.err);
    int failures_left = 3;
    int reads = 0;
    Options options{
        .read_file = [&](const std::string& p) {
          ++reads;
          return ReadFaultFile(p);
        },
        .mod_time = [&](const std::string& p) -> core::Result<core::WallTime> {
          if (failures_left > 0) {
            --failures_left;
            return core::ErrnoError("lstat " + p, c.err);
          }
          return std::chrono::system_clock::now();
        }};
    Tracker t(config(), checkins_, options);
    core::WallTime t0 = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
    foreign("vi-other-a.fault", "a", t0);
    int forwarded = forwardedOverTicks(t, t0, 12, "a");
    EXPECT_EQ(forwarded, c.forwarded);
    EXPECT_EQ(reads, c.forwarded);
    EXPECT_EQ(log_.Grep("lstat " + path("vi-other-a.fault")).size(), c.logged) << log_.Text();
    EXPECT_FALSE(fs::exists(path("vi-other-a.fault")));  // removed five seconds after either way
    log_.Clear();
  }
}

// A file that stays unreadable is tried only while it is news.
TEST_F(TrackerTest, UnreadableForWantOfResourcesUntilNoLongerNews) {
  int reads = 0;
  Options options{.read_file = [&](const std::string& p) -> core::Result<std::string> {
    ++reads;
    return core::ErrnoError("open " + p, EMFILE);
  }};
  Tracker t(config(), checkins_, options);
  core::WallTime t0 = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
  foreign("vi-other-a.fault", "a", t0 - 118s);
  core::Chan<api_client::Event> out(5);
  for (int s = 0; s <= 10; ++s) ASSERT_TRUE(t.DetectFaults(t0 + std::chrono::seconds(s), out));
  EXPECT_EQ(reads, 3);  // ticks 0, 1 and 2; at 3 it is older than the interlude
  EXPECT_FALSE(out.TryReceive());
  EXPECT_EQ(log_.Grep("open ").size(), 1u) << log_.Text();
  EXPECT_FALSE(fs::exists(path("vi-other-a.fault")));  // removed as any stale file
}

// Guards the table growing without end when another agent deletes a file
// first: names gone from the folder are forgotten.
TEST_F(TrackerTest, VanishedFilesAreForgotten) {
  Tracker t(config(), checkins_);
  core::WallTime t0 = std::chrono::system_clock::now();
  foreign("vi-other-a.fault", "a", t0);
  core::Chan<api_client::Event> out(5);
  ASSERT_TRUE(t.DetectFaults(t0, out));
  EXPECT_EQ(t.FaultsSeen().size(), 1u);
  fs::remove(path("vi-other-a.fault"));
  ASSERT_TRUE(t.DetectFaults(t0 + 1s, out));
  EXPECT_TRUE(t.FaultsSeen().empty());
}

// Makes the folder one whose files cannot be removed (as a read-only file
// system does): immutable, which holds for root as well, or else without
// write permission. False when neither holds.
bool makeUndeletable(const std::string& dir, bool& immutable) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  immutable = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 &&
              (flags |= FS_IMMUTABLE_FL, ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0);
  ::close(fd);
  if (!immutable) ::chmod(dir.c_str(), 0555);
  std::string probe = dir + "/probe";
  if (::unlink(probe.c_str()) == 0) return false;
  return errno != ENOENT || ::access(probe.c_str(), F_OK) != 0;
}

void makeDeletable(const std::string& dir, bool immutable) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0 && immutable) {
    int flags = 0;
    if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
      flags &= ~FS_IMMUTABLE_FL;
      (void)::ioctl(fd, FS_IOC_SETFLAGS, &flags);
    }
  }
  if (fd >= 0) ::close(fd);
  ::chmod(dir.c_str(), 0700);
}

// A fault file that cannot be removed (read-only folder) is forwarded once,
// not again every few seconds as if it were new, and its removal error is
// logged once.
TEST_F(TrackerTest, FileThatCannotBeRemovedIsForwardedOnce) {
  Tracker t(config(), checkins_);
  core::WallTime t0 = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
  foreign("vi-other-a.fault", "a", t0);
  { std::ofstream(path("probe")) << "x"; }
  bool immutable = false;
  if (!makeUndeletable(dir_, immutable)) {
    makeDeletable(dir_, immutable);
    GTEST_SKIP() << "no way to make a folder whose files cannot be removed";
  }
  logging::SetLevel(6);  // the removal error is a debug line
  core::Chan<api_client::Event> out(50);
  int forwarded = 0;
  for (int s = 0; s <= 30; ++s) {
    ASSERT_TRUE(t.DetectFaults(t0 + std::chrono::seconds(s), out));
    while (out.TryReceive()) ++forwarded;
  }
  makeDeletable(dir_, immutable);
  EXPECT_EQ(forwarded, 1);
  EXPECT_TRUE(fs::exists(path("vi-other-a.fault")));
  EXPECT_EQ(log_.Grep("remove ").size(), 1u) << log_.Text();
  // Removable again: removed on the next tick and forgotten.
  ASSERT_TRUE(t.DetectFaults(t0 + 31s, out));
  EXPECT_FALSE(fs::exists(path("vi-other-a.fault")));
  EXPECT_TRUE(t.FaultsSeen().empty());
  EXPECT_FALSE(out.TryReceive());
}

TEST_F(TrackerTest, UnreadableFolder) {
  struct Case {
    std::string dir;
    std::string error;
  };
  std::ofstream(path("plain")) << "x";
  const std::vector<Case> cases = {
      {dir_ + "/missing", "open " + dir_ + "/missing: No such file or directory"},
      {dir_ + "/plain", "open " + dir_ + "/plain: Not a directory"},
  };
  for (const auto& c : cases) {
    Config cfg = config();
    cfg.NotifyDir = c.dir;
    Tracker t(cfg, checkins_);
    core::Chan<api_client::Event> out(5);
    auto st = t.DetectFaults(std::chrono::system_clock::now(), out);
    ASSERT_FALSE(st) << c.dir;
    EXPECT_EQ(st.error().text(), c.error);
  }
}

// A folder whose listing takes the kernel several reads: every file is seen,
// once, and "." and ".." are no files.
TEST_F(TrackerTest, ListsAFolderOfManyFiles) {
  constexpr int kFiles = 300;  // about 24 KiB of directory records
  core::WallTime t0 = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
  std::set<std::string> want;
  for (int i = 0; i < kFiles; ++i) {
    std::string uuid = "uuid-" + std::to_string(i) + std::string(40, 'u');
    foreign("vi-other-" + uuid + ".fault", uuid, t0);
    want.insert(uuid);
  }
  Tracker t(config(), checkins_);
  core::Chan<api_client::Event> out(kFiles + 1);
  ASSERT_TRUE(t.DetectFaults(t0, out));
  std::set<std::string> got;
  while (auto e = out.TryReceive()) EXPECT_TRUE(got.insert(e->UUID).second) << e->UUID;
  EXPECT_EQ(got, want);
  EXPECT_EQ(t.FaultsSeen().size(), static_cast<size_t>(kFiles));
}

// The two tasks on a manual ticker: a foreign fault is sent once and deleted
// more than 5 s later, an own fault is written, the reader's check-in shows a
// folder that cannot be listed, and ending one task ends both.
TEST_F(TrackerTest, TasksOnManualTicker) {
  core::WallTime t0 = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
  foreign("vi-other-new.fault", "new", t0);
  Running run;
  auto& [ticker, in, out] = run;
  Tracker t(config(), checkins_);
  startOnManual(t, run);

  ticker.Deliver(t0);
  auto got = out.Receive();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->UUID, "new");
  ASSERT_TRUE(in.Send(event(core::ts::FromTime(t0).Seconds(), "mine")));
  ticker.Deliver(t0 + 6s);
  t.Stop();
  t.Wait();

  EXPECT_FALSE(fs::exists(path("vi-other-new.fault")));
  EXPECT_TRUE(fs::exists(path("ri-rizar-oreruru-mine.fault")));
  EXPECT_FALSE(out.TryReceive());
  EXPECT_EQ(checkins_.Status("tracker.detectFaults"), "ExitedOK");
  EXPECT_EQ(checkins_.Status("tracker.recordFaults"), "ExitedOK");
  EXPECT_FALSE(ticker.IsSubscribed("faultTracker1"));
  EXPECT_FALSE(ticker.IsSubscribed("faultTracker2"));
}

// A task that panics is restarted, and the panic is logged: a tracker whose
// reader panicked on every fault file would otherwise forward nothing while
// the log and check-ins looked healthy.
TEST_F(TrackerTest, PanicInATaskIsLoggedAndTheTaskRestarted) {
  core::WallTime t0 = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
  foreign("vi-other-a.fault", "a", t0);
  core::Chan<int> first_read(1);
  bool thrown = false;
  Options options{.read_file = [&](const std::string& p) -> core::Result<std::string> {
    if (!thrown) {
      thrown = true;
      (void)first_read.TrySend(1);
      throw std::runtime_error("reader tripped");
    }
    return ReadFaultFile(p);
  }};
  Running run;
  auto& [ticker, in, out] = run;
  Tracker t(config(), checkins_, options);
  startOnManual(t, run);
  ticker.Deliver(t0);  // the reader panics on the file ...
  ASSERT_TRUE(first_read.Receive());
  ticker.Deliver(t0 + 1s);  // ... and, restarted, reads it
  auto got = out.Receive();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->UUID, "a");
  t.Stop();
  t.Wait();
  EXPECT_EQ(log_.Grep("[gritwise] reader tripped").size(), 1u) << log_.Text();
}

TEST_F(TrackerTest, ReaderCheckinShowsListingError) {
  Config c = config();
  c.NotifyDir = dir_ + "/missing";
  Running run;
  auto& [ticker, in, out] = run;
  Tracker t(c, checkins_);
  startOnManual(t, run);
  ticker.Deliver(std::chrono::system_clock::now());
  // Closing the inbound queue ends the writer, which ends the reader after
  // the tick it holds.
  in.Close();
  t.Wait();
  EXPECT_EQ(checkins_.Status("tracker.detectFaults"), "Exited");  // after "Error"
  EXPECT_EQ(checkins_.Status("tracker.recordFaults"), "ExitedOK");
  auto lines = takeLines();
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines[0].find("missing"), std::string::npos);
}

}  // namespace
}  // namespace agents::zel::tracker
