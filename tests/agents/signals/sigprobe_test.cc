// The sigprobe tool as a whole process: SIGINT and SIGTERM end it with
// status 0, one "Agent Shutdown" event at the fake service, and the exit line
// last; a silent service or a stuck hook cannot hold it past the limit.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include "agents/checkin/harness.h"
#include "agents/common/child_process.h"

namespace {

using namespace std::chrono_literals;
using agents::testing::Answer;
using agents::testing::ServiceTest;
using agents::testing::WaitUntil;
using testutil::Spawn;
using testutil::TempFile;
using testutil::Wait;

std::string lastLine(const std::string& text) {
  std::string t = text;
  while (!t.empty() && t.back() == '\n') t.pop_back();
  size_t nl = t.rfind('\n');
  return nl == std::string::npos ? t : t.substr(nl + 1);
}

class SigprobeTest : public ServiceTest {
 protected:
  struct Run {
    testutil::Exit exit;
    std::string err;
  };
  // blocked: the child starts with SIGINT and SIGTERM in its signal mask,
  // as a parent that blocks them hands it on through exec.
  Run run(std::vector<std::string> args, int sig, bool blocked = false) {
    TempFile out, err;
    args.insert(args.begin(), {"--api-uri", svc_->BaseUrl(), "--host-id", "12"});
    sigset_t stops, before;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    if (blocked) {
      EXPECT_EQ(pthread_sigmask(SIG_BLOCK, &stops, &before), 0);
    }
    auto c = Spawn(testutil::toolPath("sigprobe"), args, out.fd(), err.fd());
    if (blocked) {
      EXPECT_EQ(pthread_sigmask(SIG_SETMASK, &before, nullptr), 0);
    }
    EXPECT_TRUE(WaitUntil([&] { return out.Read() == "ready\n"; }, 20s)) << err.Read();
    kill(c.pid, sig);
    Run r;
    r.exit = Wait(c, 30s);
    r.err = err.Read();
    return r;
  }
};

TEST_F(SigprobeTest, InterruptAndTerminateExitZeroWithOneShutdownEvent) {
  for (auto [sig, text] : std::vector<std::pair<int, std::string>>{{SIGINT, "interrupt"},
                                                                    {SIGTERM, "terminated"}}) {
    svc_->Reset();
    Run r = run({"--hook-delay", "200ms"}, sig);
    ASSERT_TRUE(r.exit.exited) << r.err;
    EXPECT_EQ(r.exit.status, 0);
    auto reqs = RequestsTo("/events");
    ASSERT_EQ(reqs.size(), 1u) << r.err;
    auto body = reqs[0].BodyJson();
    EXPECT_EQ(body["type"], "Agent Shutdown");
    EXPECT_EQ(body["host"], 12);
    EXPECT_EQ(body["message"], "sigprobe 0.1 stopped: signal received (" + text + ")");
    std::string last = lastLine(r.err);
    EXPECT_NE(last.find("[INFO] pid["), std::string::npos) << last;
    EXPECT_NE(last.find("sigprobe version 0.1 exiting on " + text + " [event:sent] [extra:clean]"),
              std::string::npos)
        << last;
  }
}

// A parent that blocks the stop signals (a supervisor's thread that keeps
// them for itself) starts the agent with them blocked: the mask outlives
// exec. Left so, the agent never saw a stop request and had to be killed.
TEST_F(SigprobeTest, StopsOnSignalsTheParentHadBlocked) {
  for (auto [sig, text] : std::vector<std::pair<int, std::string>>{{SIGINT, "interrupt"},
                                                                    {SIGTERM, "terminated"}}) {
    svc_->Reset();
    Run r = run({}, sig, /*blocked=*/true);
    ASSERT_TRUE(r.exit.exited) << text << " never taken\n" << r.err;
    EXPECT_EQ(r.exit.status, 0);
    EXPECT_NE(lastLine(r.err).find("exiting on " + text + " [event:sent] [extra:clean]"),
              std::string::npos)
        << r.err;
  }
}

// The alarm of the exit watchdog's fallback (armed when no thread can start)
// must reach the process whatever mask the parent passed on. The kernel hands
// a process's signal to any thread that does not block it, so some thread of
// the probe must leave it unblocked (each thread's mask is in its status
// file; a thread being started blocks everything for a moment).
TEST_F(SigprobeTest, AlarmSignalReachesTheProcess) {
  TempFile out, err;
  sigset_t alarm_signal, before;
  sigemptyset(&alarm_signal);
  sigaddset(&alarm_signal, SIGALRM);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &alarm_signal, &before), 0);
  auto c = Spawn(testutil::toolPath("sigprobe"), {"--api-uri", svc_->BaseUrl(), "--host-id", "12"},
                 out.fd(), err.fd());
  ASSERT_EQ(pthread_sigmask(SIG_SETMASK, &before, nullptr), 0);
  ASSERT_TRUE(WaitUntil([&] { return out.Read() == "ready\n"; }, 20s)) << err.Read();
  const std::string tasks = "/proc/" + std::to_string(c.pid) + "/task";
  size_t threads = 0, taking = 0;
  for (const auto& task : std::filesystem::directory_iterator(tasks)) {
    std::ifstream status(task.path() / "status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("SigBlk:", 0) != 0) continue;
      const unsigned long long blocked = std::stoull(line.substr(7), nullptr, 16);
      ++threads;
      if ((blocked & (1ull << (SIGALRM - 1))) == 0) ++taking;
    }
  }
  ASSERT_GT(threads, 0u);
  EXPECT_GT(taking, 0u) << "every one of " << threads << " threads blocks SIGALRM";
  kill(c.pid, SIGTERM);
  testutil::Exit e = Wait(c, 30s);
  ASSERT_TRUE(e.exited) << err.Read();
  EXPECT_EQ(e.status, 0);
}

// The CPU profiler's SIGPROF, blocked by the parent: the kernel hands it to
// the thread that spent the time only when that thread takes it, so every
// thread of the probe must (a thread that blocks it has its time lost, or
// charged to one that takes it, such as the idle one that started the
// profiler: a busy thread's two seconds gave one sample instead of 40). A
// thread being started blocks everything for a moment, so the check is made
// again until the masks settle.
TEST_F(SigprobeTest, ProfilerSignalReachesEveryThread) {
  TempFile out, err;
  sigset_t prof_signal, before;
  sigemptyset(&prof_signal);
  sigaddset(&prof_signal, SIGPROF);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &prof_signal, &before), 0);
  auto c = Spawn(testutil::toolPath("sigprobe"), {"--api-uri", svc_->BaseUrl(), "--host-id", "12"},
                 out.fd(), err.fd());
  ASSERT_EQ(pthread_sigmask(SIG_SETMASK, &before, nullptr), 0);
  ASSERT_TRUE(WaitUntil([&] { return out.Read() == "ready\n"; }, 20s)) << err.Read();
  const std::string tasks = "/proc/" + std::to_string(c.pid) + "/task";
  size_t threads = 0, blocking = 0;
  auto count = [&] {
    threads = blocking = 0;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
      std::ifstream status(task.path() / "status");
      std::string line;
      while (std::getline(status, line)) {
        if (line.rfind("SigBlk:", 0) != 0) continue;
        const unsigned long long blocked = std::stoull(line.substr(7), nullptr, 16);
        ++threads;
        if ((blocked & (1ull << (SIGPROF - 1))) != 0) ++blocking;
      }
    }
    return threads > 0 && blocking == 0;
  };
  EXPECT_TRUE(WaitUntil(count, 10s)) << blocking << " of " << threads << " threads block SIGPROF";
  kill(c.pid, SIGTERM);
  testutil::Exit e = Wait(c, 30s);
  ASSERT_TRUE(e.exited) << err.Read();
  EXPECT_EQ(e.status, 0);
}

// Neither a service that never answers nor a hook that never returns can
// keep the process past the limit of 5.5 s; the line says what was missing.
TEST_F(SigprobeTest, SilentServiceAndHangingHookStillExitAtTheLimit) {
  Answer never = Answer::Status(200);
  never.delay = 60s;
  svc_->SetDefault(never);
  Run r = run({"--hook-delay", "60s", "--stage", "handleSamples"}, SIGINT);
  ASSERT_TRUE(r.exit.exited) << r.err;
  EXPECT_EQ(r.exit.status, 0);
  EXPECT_GE(r.exit.after, 5s);
  EXPECT_LT(r.exit.after, 15s);
  EXPECT_NE(lastLine(r.err).find("exiting on interrupt [event:timeout] "
                                 "[extra:timeout:handleSamples]"),
            std::string::npos)
      << r.err;
}

// A standard error that nobody reads (a stalled log collector on the other
// end of the pipe) blocks every log line, the exit line too. The stop must
// still end the process, with status 0, shortly after the limit.
TEST_F(SigprobeTest, StandardErrorNobodyReadsCannotHoldTheExit) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  // Filled before the child shares it: the flag belongs to the open pipe, and
  // the child's writes must block, not fail.
  ASSERT_EQ(fcntl(fds[1], F_SETFL, O_NONBLOCK), 0);
  std::string chunk(4096, 'x');
  while (write(fds[1], chunk.data(), chunk.size()) > 0) {
  }
  ASSERT_EQ(errno, EAGAIN);
  ASSERT_EQ(fcntl(fds[1], F_SETFL, 0), 0);

  TempFile out;
  auto c = Spawn(testutil::toolPath("sigprobe"), {"--api-uri", svc_->BaseUrl(), "--host-id", "12"},
                 out.fd(), fds[1]);
  ASSERT_TRUE(WaitUntil([&] { return out.Read() == "ready\n"; }, 20s));
  kill(c.pid, SIGTERM);
  testutil::Exit e = Wait(c, 60s);
  close(fds[0]);
  close(fds[1]);
  ASSERT_TRUE(e.exited) << "still running 60 s after the start";
  EXPECT_EQ(e.status, 0);
}

TEST_F(SigprobeTest, ThrowingHookIsReportedAndTheExitGoesOn) {
  Run r = run({"--hook-panic"}, SIGINT);
  ASSERT_TRUE(r.exit.exited) << r.err;
  EXPECT_EQ(r.exit.status, 0);
  EXPECT_NE(r.err.find("EXIT CLEANUP PANIC: sigprobe hook panic\n"), std::string::npos) << r.err;
  EXPECT_NE(lastLine(r.err).find("[event:sent] [extra:panic]"), std::string::npos) << r.err;
}

}  // namespace

namespace {

// A host id must be a plain unsigned number: a sign would wrap around.
TEST(Sigprobe, RefusesBadHostId) {
  for (const char* id : {"-1", "", "12x", "18446744073709551616"}) {
    TempFile err;
    auto c = Spawn(testutil::toolPath("sigprobe"), {"--api-uri", "http://127.0.0.1:9", "--host-id", id}, -1,
                   err.fd());
    testutil::Exit e = Wait(c, 30s);
    ASSERT_TRUE(e.exited) << id;
    EXPECT_EQ(e.status, 2) << id;
    EXPECT_NE(err.Read().find("bad --host-id"), std::string::npos) << id;
  }
}

}  // namespace
