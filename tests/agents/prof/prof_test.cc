// prof_test.cc: Profile against a fake service: captures arrive as the
// profile endpoint's Base64 body, CPU captures hold samples of a busy thread,
// an upload failure does not end the loop, and option errors end it at once.
#include "agents/prof/prof.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "agents/prof/capture.h"
#include "agents/prof/option.h"
#include "api-client/harness.h"
#include "core/clock.h"
#include "core/hash.h"
#include "core/json.h"
#include "core/task.h"
#include "testlib/fdlimit/no_spare_descriptors.h"
#include "testlib/tempdir/temp_dir.h"

namespace agents::prof {
namespace {

using api_client::testing::Answer;
using api_client::testing::ApiTest;
using api_client::testing::apiPath;

// The bytes of an upload: the body is one JSON string holding them as Base64.
std::string uploaded(const testlib::fakeservice::Recorded& r) {
  core::Json j = r.BodyJson();
  if (!j.is_string()) return "";
  auto bytes = core::Base64Decode(j.get<std::string>());
  return bytes ? *bytes : "";
}

class ProfileTest : public ApiTest {
 protected:
  // Runs Profile on a task until stop() and returns its error.
  void start(std::string option, core::Clock* clock = nullptr) {
    auto [ctx, cancel] = core::WithCancel(core::Context::Background());
    cancel_ = cancel;
    RunOptions run;
    run.ctx = ctx;
    run.clock = clock;
    task_ = core::StartTask("prof-test", [this, option, run] {
      result_ = Profile(api(), 7, "ri-rizar-oreruru", option, run);
      ended_ = true;
    });
  }
  core::Status stop() {
    cancel_();
    task_.Join();
    return result_;
  }

  std::function<void()> cancel_;
  core::Task task_;
  core::Status result_;
  std::atomic<bool> ended_{false};  // Profile has returned
};

// Option errors end Profile at once, before anything is set up or sent.
TEST_F(ProfileTest, OptionErrorsReturnAtOnce) {
  for (std::string opt : {"cpu", "heap/0s", "memory/30s"}) {
    auto st = Profile(api(), 7, "x", opt);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().text(), ParseOption(opt).error().text());
  }
  EXPECT_EQ(svc().RequestCount(), 0u);
}

// Whether this process runs gperftools' malloc; the run that preloads it
// says so, so that a preload that failed is not taken for a refusal.
bool heapExpected() {
  const char* e = std::getenv("RR_EXPECT_HEAP_PROFILE");
  if (e != nullptr && std::string(e) == "1") {
    EXPECT_TRUE(HeapProfilesAvailable()) << "gperftools' malloc was preloaded but is not found";
  }
  return HeapProfilesAvailable();
}

// The must-have of a heap profile: the service holds a non-empty capture,
// posted to the agent's profile endpoint. Only that it arrives is asked, not
// when: with the profiler recording every sampled allocation, a loaded
// two-core machine takes over 4 s for the first one.
TEST_F(ProfileTest, HeapProfileArrives) {
  if (!heapExpected()) GTEST_SKIP() << "gperftools' malloc is not in this process (the default build)";
  start("heap/1s");
  bool arrived = svc().WaitForRequests(1, std::chrono::seconds(10));
  auto st = stop();
  ASSERT_TRUE(arrived);
  EXPECT_TRUE(st.error().Is(core::ErrCanceled())) << st.error().text();
  auto reqs = svc().Requests();
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, apiPath("/hosts/7/agents/ri-rizar-oreruru/profiles/heap"));
  std::string bytes = uploaded(reqs[0]);
  EXPECT_FALSE(bytes.empty());
  EXPECT_EQ(bytes.rfind("heap profile:", 0), 0u) << bytes.substr(0, 80);
}

// The heap profile's folder lives as long as its capture: its lock is held
// all that time, so that no sweep of another namespace, which cannot see
// this process's id, takes it.
TEST_F(ProfileTest, HeapProfileFolderIsHeldWhileItRuns) {
  if (!heapExpected()) GTEST_SKIP() << "gperftools' malloc is not in this process (the default build)";
  testlib::TempDir tmp("prof-heap-held");
  const char* old = std::getenv("TMPDIR");
  const std::string saved = old != nullptr ? old : "";
  ASSERT_EQ(::setenv("TMPDIR", tmp.path().c_str(), 1), 0);
  {
    auto cap = Capture::Setup("heap");
    ASSERT_TRUE(cap.ok()) << cap.error().text();
    int folders = 0;
    for (const auto& e : std::filesystem::directory_iterator(tmp.path())) {
      ++folders;
      int fd = ::open(e.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      EXPECT_NE(::flock(fd, LOCK_EX | LOCK_NB), 0) << e.path();
      ::close(fd);
    }
    EXPECT_EQ(folders, 1);
  }
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
  if (old != nullptr) {
    ::setenv("TMPDIR", saved.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
}

// Without gperftools' malloc the heap type is refused at set-up, before
// anything is captured or sent, rather than uploading empty profiles.
TEST_F(ProfileTest, HeapProfileRefusedWithoutItsMalloc) {
  if (heapExpected()) GTEST_SKIP() << "gperftools' malloc is in this process";
  auto st = Profile(api(), 7, "ri-rizar-oreruru", "heap/1s");
  EXPECT_FALSE(st.ok());
  EXPECT_FALSE(Capture::Setup("heap").ok());
  EXPECT_EQ(svc().RequestCount(), 0u);
}

// A CPU capture taken while a thread spins holds samples (the profiler's
// timer really fired and the capture is the profiler's own format).
TEST_F(ProfileTest, CpuProfileHoldsSamples) {
  std::atomic<bool> spin{true};
  core::Task busy = core::StartTask("busy", [&] {
    volatile uint64_t x = 0;
    while (spin.load(std::memory_order_relaxed)) x = x + 1;
  });
  start("cpu/1s");
  // Only that a capture arrives is asked here, not when: a loaded machine
  // (or a sanitizer build) can take over 3 s for the first one.
  bool arrived = svc().WaitForRequests(1, std::chrono::seconds(10));
  (void)stop();
  spin = false;
  busy.Join();
  ASSERT_TRUE(arrived);
  auto reqs = svc().Requests();
  EXPECT_EQ(reqs[0].path, apiPath("/hosts/7/agents/ri-rizar-oreruru/profiles/cpu"));
  auto samples = CpuProfileSamples(uploaded(reqs[0]));
  ASSERT_TRUE(samples.ok()) << samples.error().text();
  EXPECT_GT(*samples, 0);
}

// An upload failure is logged and the next capture follows after the next
// interval: driven by a fake clock, so nothing waits for real time.
TEST_F(ProfileTest, UploadFailureDoesNotEndTheLoop) {
  core::FakeClock clock;
  svc().Enqueue(Answer::Status(500));
  start("threadcreate/1m", &clock);
  for (size_t n = 1; n <= 2; ++n) {
    while (clock.PendingTimers() == 0) std::this_thread::yield();  // Profile is sleeping
    clock.Advance(std::chrono::minutes(1));
    ASSERT_TRUE(svc().WaitForRequests(n, std::chrono::seconds(10)));
  }
  auto st = stop();
  EXPECT_TRUE(st.error().Is(core::ErrCanceled()));
  auto reqs = svc().Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(uploaded(reqs[1]).rfind("threadcreate profile: total ", 0), 0u);
}

// A CPU profile whose start the profiler refused for want of a descriptor
// (it opens its file then) is started again after the interval, and its
// captures arrive; ended there, the profile would be off for the run. (In a
// child process: the descriptor limit is the process's.)
class CpuShortTest : public ProfileTest {
 protected:
  // The child's part of the test below: 0 when the captures arrived, else
  // the step that failed.
  int startShortThenCapture(bool loaded_before) {
    // The profiles' scratch folders go in a folder of the child's own, which
    // must be empty at the end: a refused start leaves none behind either.
    testlib::TempDir tmp("prof-short");
    if (::setenv("TMPDIR", tmp.path().c_str(), 1) != 0) return 8;
    int rc = shortThenCapture(loaded_before);
    if (rc == 0 && !std::filesystem::is_empty(tmp.path())) rc = 7;
    return rc;
  }
  int shortThenCapture(bool loaded_before) {
    // With the profiler's library loaded before the shortage only the start
    // is refused; without, its load is refused first.
    if (loaded_before) {
      auto warm = Capture::Setup("cpu");
      if (!warm || !(*warm)->Begin()) return 2;
    }
    core::FakeClock clock;
    testlib::NoSpareDescriptors limit;
    if (!limit.ok()) return 3;
    start("cpu/1m", &clock);
    while (clock.PendingTimers() == 0 && !ended_) std::this_thread::yield();
    limit.Restore();
    if (ended_) return 4;  // Profile ended on the refused start
    clock.Advance(std::chrono::minutes(1));  // the start again, now with descriptors
    while (clock.PendingTimers() == 0 && !ended_) std::this_thread::yield();
    clock.Advance(std::chrono::minutes(1));  // the capture and its upload
    bool arrived = svc().WaitForRequests(1, std::chrono::seconds(10));
    auto st = stop();
    if (!arrived) return 5;
    return st.error().Is(core::ErrCanceled()) ? 0 : 6;
  }
  // In a death test's child, which ends with the run's outcome as its
  // status. The child set up a service of its own, and a death test's child
  // never tears the suite down: the service is ended here, as the suite's
  // end would, so that its CA file goes and its serving threads are joined
  // (left running at the exit, their TLS state reads as leaked).
  [[noreturn]] void runThenExit(bool loaded_before) {
    int rc = startShortThenCapture(loaded_before);
    client_.reset();
    TearDownTestSuite();
    std::exit(rc);
  }
};

TEST_F(CpuShortTest, StartShortOfDescriptorsIsTriedAgain) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(runThenExit(/*loaded_before=*/true), ::testing::ExitedWithCode(0), "");
}

// The profiler's library, loaded at the first start, cannot be opened for
// want of a descriptor: that start too is tried again after the interval,
// and the load with it (a failed load kept for the process would leave CPU
// profiles off for the run).
TEST_F(CpuShortTest, LoadShortOfDescriptorsIsTriedAgain) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(runThenExit(/*loaded_before=*/false), ::testing::ExitedWithCode(0), "");
}

// A CPU capture leaves nothing on disk while it runs, so a process that ends
// mid-capture (a stop exits without unwinding the profiling task) leaves no
// folder behind; each interval's profile is still read back whole.
TEST(CpuCapture, LeavesNothingOnDiskWhileItRuns) {
  testlib::TempDir tmp("prof-test");
  const char* old = std::getenv("TMPDIR");
  const std::string saved = old != nullptr ? old : "";
  ASSERT_EQ(::setenv("TMPDIR", tmp.path().c_str(), 1), 0);
  auto empty = [&] { return std::filesystem::is_empty(tmp.path()); };
  {
    auto cap = Capture::Setup("cpu");
    ASSERT_TRUE(cap.ok()) << cap.error().text();
    for (int interval = 0; interval < 2; ++interval) {
      auto begun = (*cap)->Begin();
      ASSERT_TRUE(begun.ok()) << begun.error().text();
      EXPECT_TRUE(empty()) << "interval " << interval;
      auto bytes = (*cap)->Collect();
      ASSERT_TRUE(bytes.ok()) << bytes.error().text();
      EXPECT_TRUE(CpuProfileSamples(*bytes).ok()) << "interval " << interval;
    }
    ASSERT_TRUE((*cap)->Begin().ok());
  }  // dropped mid-interval
  EXPECT_TRUE(empty());
  if (old != nullptr) {
    ::setenv("TMPDIR", saved.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
}

// The child's part of the test below, in a mount namespace of its own: a
// file system of one page, filled, as TMPDIR, and one CPU capture. 0 when
// the capture came back whole; kNoNamespace when no such file system can be
// had here.
constexpr int kNoNamespace = 77;
int captureOnFullDisk(const std::string& dir) {
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  if (::unshare(CLONE_NEWNS) != 0) {
    // Not root: a user namespace gives the right to mount, the user mapped
    // to itself so that files can be made.
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return kNoNamespace;
    auto put = [](const char* file, const std::string& text) {
      int fd = ::open(file, O_WRONLY | O_CLOEXEC);
      bool ok = fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
      if (fd >= 0) ::close(fd);
      return ok;
    };
    if (!put("/proc/self/setgroups", "deny") ||
        !put("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1") ||
        !put("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1")) {
      return kNoNamespace;
    }
  }
  // Private first: the mount must not reach the host's namespace.
  if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return kNoNamespace;
  if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=4k,mode=0700") != 0) return kNoNamespace;
  int fill = ::open((dir + "/fill").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fill < 0) return 2;
  char page[4096] = {};
  while (::write(fill, page, sizeof page) > 0) {
  }
  ::close(fill);
  if (::setenv("TMPDIR", dir.c_str(), 1) != 0) return 3;
  auto cap = Capture::Setup("cpu");
  if (!cap.ok()) return 4;
  if (!(*cap)->Begin().ok()) return 5;
  auto bytes = (*cap)->Collect();
  if (!bytes.ok()) return 6;
  return CpuProfileSamples(*bytes).ok() ? 0 : 7;
}

// Guards: the CPU profiler ends the process when a write to its file fails,
// and its file was in the temporary folder: a full one (or one past its
// quota) killed the agent at the end of the interval. With TMPDIR on a full
// file system a capture comes back whole. (In a child process: the mount
// namespace and the exit are the child's.)
TEST(CpuCapture, FullTemporaryFolderDoesNotEndTheProcess) {
  testlib::TempDir tmp("prof-full");
  const std::string full = tmp.path() + "/full";
  ASSERT_EQ(::mkdir(full.c_str(), 0700), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(captureOnFullDisk(full));
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "the capture ended the process by signal " << WTERMSIG(status);
  if (WEXITSTATUS(status) == kNoNamespace) GTEST_SKIP() << "no mount namespace of this test's own here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A temporary folder of its own as TMPDIR (restored when it ends, also after
// a failed assertion) and the id of a process that has ended, for the
// captures' sweep of scratch folders.
struct SweepFolder {
  explicit SweepFolder(const char* name) : tmp(name) {
    if (const char* old = std::getenv("TMPDIR")) saved = old;
    ::setenv("TMPDIR", tmp.path().c_str(), 1);
    dead = ::fork();
    if (dead == 0) _exit(0);
    if (dead > 0 && ::waitpid(dead, nullptr, 0) != dead) dead = -1;
  }
  ~SweepFolder() {
    if (saved) {
      ::setenv("TMPDIR", saved->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }
  // One CPU capture, begun and collected: its set-up sweeps the folder.
  static void CaptureOnce() {
    auto cap = Capture::Setup("cpu");
    ASSERT_TRUE(cap.ok()) << cap.error().text();
    auto begun = (*cap)->Begin();
    ASSERT_TRUE(begun.ok()) << begun.error().text();
    (void)(*cap)->Collect();
  }
  testlib::TempDir tmp;
  std::optional<std::string> saved;
  pid_t dead = -1;
};

// Guards: a run killed outright (the OOM killer, a power cut) while a heap
// profile ran left its scratch folder in the temporary folder, one more for
// every such run, for good. The next capture's set-up removes the folders
// of this user's processes that are gone, and only those.
TEST(Capture, ScratchFoldersOfProcessesThatAreGoneAreRemoved) {
  SweepFolder sweep("prof-sweep");
  const testlib::TempDir& tmp = sweep.tmp;
  const pid_t dead = sweep.dead;
  ASSERT_GT(dead, 0);
  const std::string gone = "rr-prof-" + std::to_string(dead) + "-Ab3dEf";
  struct Case {
    std::string name;
    bool kept;
  };
  const Case cases[] = {
      {gone, false},
      {"rr-prof-" + std::to_string(::getppid()) + "-Ab3dEf", true},  // its process runs
      {"rr-prof-Ab3dEf", true},                                       // no id in the name
      {"rr-prof-" + std::to_string(dead) + "-Ab3dEfX", true},         // not mkdtemp's
      {"rr-prof-" + std::to_string(dead) + "x-Ab3dEf", true},
      {"other-" + std::to_string(dead) + "-Ab3dEf", true},
  };
  namespace fs = std::filesystem;
  for (const auto& c : cases) {
    fs::create_directory(tmp.path() + "/" + c.name);
    std::FILE* f = std::fopen((tmp.path() + "/" + c.name + "/heap.0001.heap").c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
  }
  // A link at a gone process's name leads elsewhere: neither it nor what it
  // leads to is touched.
  const std::string linked = "rr-prof-" + std::to_string(dead) + "-Lnk3dE";
  fs::create_directory_symlink(tmp.path() + "/other-" + std::to_string(dead) + "-Ab3dEf",
                               tmp.path() + "/" + linked);
  ASSERT_NO_FATAL_FAILURE(SweepFolder::CaptureOnce());
  for (const auto& c : cases) EXPECT_EQ(fs::exists(tmp.path() + "/" + c.name), c.kept) << c.name;
  EXPECT_TRUE(fs::is_symlink(tmp.path() + "/" + linked));
  EXPECT_TRUE(fs::exists(tmp.path() + "/other-" + std::to_string(dead) + "-Ab3dEf/heap.0001.heap"));
}

// Guards: the sweep took the folder of a living process whenever its id was
// not one of this process's namespace (an agent in a container sharing the
// temporary folder with one on the host): that agent's heap profile lost
// its folder mid-run. A folder whose owner still holds its lock stays
// whatever its id says; one held by no one goes.
TEST(Capture, ScratchFolderStillHeldIsKeptWhateverItsId) {
  SweepFolder sweep("prof-held");
  const testlib::TempDir& tmp = sweep.tmp;
  const pid_t dead = sweep.dead;
  ASSERT_GT(dead, 0);
  namespace fs = std::filesystem;
  const std::string held = tmp.path() + "/rr-prof-" + std::to_string(dead) + "-Held01";
  const std::string unheld = tmp.path() + "/rr-prof-" + std::to_string(dead) + "-Free01";
  for (const auto& d : {held, unheld}) ASSERT_TRUE(fs::create_directory(d));
  // As the other namespace's agent holds it: a lock on the folder.
  int lock = ::open(held.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(::flock(lock, LOCK_SH), 0);
  ASSERT_NO_FATAL_FAILURE(SweepFolder::CaptureOnce());
  EXPECT_TRUE(fs::exists(held));
  EXPECT_FALSE(fs::exists(unheld));
  ::close(lock);
}

// CPU profiles that the parser refuses: a corrupt header, a record running
// past the end, and no end marker.
TEST(CpuProfileSamples, RefusesCorruptProfiles) {
  auto words = [](std::vector<uintptr_t> w) {
    return std::string(reinterpret_cast<const char*>(w.data()), w.size() * sizeof(uintptr_t));
  };
  EXPECT_EQ(*CpuProfileSamples(words({0, 3, 0, 10000, 0, 4, 2, 0x1, 0x2, 0, 1, 0})), 4);
  EXPECT_FALSE(CpuProfileSamples(words({1, 3, 0, 10000, 0, 0, 1, 0})).ok());
  EXPECT_FALSE(CpuProfileSamples(words({0, 3, 0, 10000, 0, 4, 99, 0x1, 0, 1, 0})).ok());
  EXPECT_FALSE(CpuProfileSamples(words({0, 3, 0, 10000, 0, 4, 1, 0x1})).ok());
  EXPECT_FALSE(CpuProfileSamples("").ok());
}

}  // namespace
}  // namespace agents::prof
