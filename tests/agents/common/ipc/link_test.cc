// The link between agents: set-up failures, workers and their verdicts,
// reconnection, a second client taking over, the settings sender, and the
// ordered shut-down.
#include "agents/common/ipc/link.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <system_error>

#include "agents/common/ipc/ipc_harness.h"
#include "core/task.h"
#include "recstream/hexbytes.h"
#include "recstream/reader.h"

namespace agents::common::ipc {
namespace {

using namespace std::chrono_literals;
using ipc_testing::Dial;
using ipc_testing::Dir;
using ipc_testing::WaitUntil;
using ipc_testing::LogCapture;
using ipc_testing::ReadN;

LinkOptions withTable(checkin::Table& t) {
  LinkOptions o;
  o.checkins = &t;
  return o;
}

// Reads the connection until it fails, then asks for a new one.
CommFunc readUntilEnd(std::atomic<int>* runs = nullptr) {
  return [runs](core::NetConn& c, core::Latch&) {
    if (runs) ++*runs;
    char b[64];
    while (c.Read(b, sizeof b)) {
    }
    return CommFuncReconnect;
  };
}

// Echoes one byte, then asks for a new connection.
CommFunc echoOneByte() {
  return [](core::NetConn& c, core::Latch&) {
    char b = 0;
    if (!c.Read(&b, 1)) return CommFuncReconnect;
    (void)c.Write(&b, 1);
    return CommFuncReconnect;
  };
}

TEST(Link, NoWorkersStartsNothing) {
  Dir dir;
  checkin::Table t;
  auto ends = ConnectAgents(dir.Path("a/ipc"), "link", false, nullptr, {}, withTable(t));
  ASSERT_TRUE(ends.ok());
  EXPECT_TRUE(ends->exit_completed->IsSet());
  EXPECT_FALSE(std::filesystem::exists(dir.Path("a"))) << "nothing may be set up";
  EXPECT_EQ(t.Status("link"), "");
}

TEST(Link, SetupFailures) {
  Dir dir;
  checkin::Table t;
  struct Case {
    std::string socket;
    bool active;
    std::string want;
  } cases[] = {
      {"ipc", false, "invalid socket path ipc"},
      {"/ipc", false, "invalid socket path /ipc"},
      {"  ", false, "invalid socket name"},
      {dir.Path("what?/ipc"), false, "invalid socket name"},
      {"?", true, "error resolving address: ? invalid socket name"},
  };
  for (const auto& c : cases) {
    auto ends = ConnectAgents(c.socket, "link", c.active, nullptr, {readUntilEnd()}, withTable(t));
    ASSERT_FALSE(ends.ok()) << c.socket;
    EXPECT_EQ(ends.error().text(), c.want);
  }
  // A run folder that cannot be made.
  ASSERT_EQ(::mkdir(dir.Path("file").c_str(), 0700), 0);
  ASSERT_TRUE(std::filesystem::remove(dir.Path("file")));
  { FILE* f = fopen(dir.Path("file").c_str(), "w"); fclose(f); }
  auto ends = ConnectAgents(dir.Path("file/sub/ipc"), "link", false, nullptr, {readUntilEnd()},
                            withTable(t));
  ASSERT_FALSE(ends.ok());
  EXPECT_EQ(ends.error().text().rfind("error creating run dir: ", 0), 0u) << ends.error().text();
}

// Ending the link while it waits for a client: the accept ends, everything
// closes, and the completion is signalled.
TEST(Link, EndWhileAcceptPending) {
  Dir dir;
  checkin::Table t;
  auto ends = ConnectAgents(dir.Path("run/ipc"), "link", false, nullptr, {readUntilEnd()},
                            withTable(t));
  ASSERT_TRUE(ends.ok()) << ends.error().text();
  struct stat st{};
  ASSERT_EQ(::stat(dir.Path("run").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u) << "the pipe's folder is private";
  ASSERT_TRUE(WaitUntil([&] { return t.Status("link") == "Started"; }));
  ends->exit_request->Set();
  ASSERT_TRUE(ends->exit_completed->WaitFor(5s));
  ASSERT_TRUE(WaitUntil([&] { return t.Status("link") == "ExitedOK"; })) << t.Status("link");
  EXPECT_FALSE(std::filesystem::exists(dir.Path("run/ipc")));
}

// The run folders made on the way to the pipe's own folder are 0755 whatever
// the process's umask: a group- or world-writable run folder would let
// another user rename the pipe's folder away and put their own in its place.
TEST(Link, RunFoldersAreNotOpenedUpByTheUmask) {
  for (mode_t mask : {mode_t{0}, mode_t{002}, mode_t{022}}) {
    Dir dir;
    checkin::Table t;
    mode_t old = ::umask(mask);
    auto ends = ConnectAgents(dir.Path("run/agents/pipe/ipc"), "link", false, nullptr,
                              {readUntilEnd()}, withTable(t));
    ::umask(old);
    ASSERT_TRUE(ends.ok()) << ends.error().text();
    for (const char* folder : {"run", "run/agents"}) {
      struct stat st{};
      ASSERT_EQ(::stat(dir.Path(folder).c_str(), &st), 0) << folder;
      EXPECT_EQ(st.st_mode & 07777, 0755u) << folder << " with umask 0" << std::oct << mask;
    }
    struct stat st{};
    ASSERT_EQ(::stat(dir.Path("run/agents/pipe").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u) << "the pipe's folder is private";
    ends->exit_request->Set();
    ASSERT_TRUE(ends->exit_completed->WaitFor(5s));
  }
}

// Each verdict does what it says: kReconnect closes the connection and waits
// for the next client; kStop closes it and ends the link.
TEST(Link, Verdicts) {
  Dir dir;
  checkin::Table t;
  std::atomic<int> runs = 0;
  CommFunc byCommand = [&](core::NetConn& c, core::Latch&) {
    ++runs;
    char b = 0;
    if (!c.Read(&b, 1)) return CommFuncReconnect;
    return b == 's' ? CommFuncStop : CommFuncReconnect;
  };
  auto ends = ConnectAgents(dir.Path("ipc/ipc"), "link", false, nullptr, {byCommand}, withTable(t));
  ASSERT_TRUE(ends.ok());

  auto c1 = Dial(dir.Path("ipc/ipc"));
  ASSERT_TRUE(c1);
  ASSERT_TRUE(c1->Write("r", 1).ok());
  char b;
  auto r = c1->Read(&b, 1);
  ASSERT_FALSE(r.ok()) << "the link closes a connection its worker gave up";
  EXPECT_TRUE(r.error().Is(core::ErrEOF()));
  EXPECT_EQ(t.Status("link"), "OK");

  auto c2 = Dial(dir.Path("ipc/ipc"));
  ASSERT_TRUE(c2);
  ASSERT_TRUE(c2->Write("s", 1).ok());
  ASSERT_TRUE(ends->exit_completed->WaitFor(5s)) << "a stop verdict ends the link";
  EXPECT_EQ(runs.load(), 2);
  EXPECT_FALSE(c2->Read(&b, 1).ok());
}

// A worker that is done for good is dropped; the others go on, on this
// connection and the next; with none left the link ends.
TEST(Link, FinishedWorkersAreDropped) {
  Dir dir;
  checkin::Table t;
  std::atomic<int> once_runs = 0, reader_runs = 0;
  CommFunc once = [&](core::NetConn&, core::Latch&) {
    ++once_runs;
    return CommFuncFinished;
  };
  CommFunc reader = [&](core::NetConn& c, core::Latch&) {
    ++reader_runs;
    char b = 0;
    if (!c.Read(&b, 1)) return CommFuncReconnect;
    return b == 'f' ? CommFuncFinished : CommFuncReconnect;
  };
  auto ends = ConnectAgents(dir.Path("ipc/ipc"), "link", false, nullptr, {once, reader}, withTable(t));
  ASSERT_TRUE(ends.ok());
  auto c1 = Dial(dir.Path("ipc/ipc"));
  ASSERT_TRUE(WaitUntil([&] { return once_runs == 1 && reader_runs == 1; }));
  // The finished worker leaves the connection open for the reader.
  ASSERT_TRUE(c1->Write("x", 1).ok());
  char b;
  EXPECT_FALSE(c1->Read(&b, 1).ok());

  auto c2 = Dial(dir.Path("ipc/ipc"));
  ASSERT_TRUE(WaitUntil([&] { return reader_runs == 2; }));
  EXPECT_EQ(once_runs.load(), 1) << "a finished worker never runs again";
  ASSERT_TRUE(c2->Write("f", 1).ok());
  ASSERT_TRUE(ends->exit_completed->WaitFor(5s)) << "no worker left: the link ends";
}

// A client arriving while the previous one is served takes over: the link
// closes the previous connection, waits for its workers, and only then
// serves the new one.
TEST(Link, SecondClientTakesOver) {
  Dir dir;
  checkin::Table t;
  std::atomic<int> runs = 0;
  std::atomic<bool> first_returned = false;
  CommFunc worker = [&](core::NetConn& c, core::Latch& restart) {
    int n = ++runs;
    if (n == 1) {
      restart.Wait();  // waits on nothing but its restart signal
      first_returned = true;
      return CommFuncReconnect;
    }
    // The second connection's worker must not start before the first ended.
    EXPECT_TRUE(first_returned.load());
    char b = 0;
    if (c.Read(&b, 1)) (void)c.Write(&b, 1);
    return CommFuncReconnect;
  };
  auto ends = ConnectAgents(dir.Path("ipc/ipc"), "link", false, nullptr, {worker}, withTable(t));
  ASSERT_TRUE(ends.ok());
  auto c1 = Dial(dir.Path("ipc/ipc"));
  ASSERT_TRUE(WaitUntil([&] { return runs == 1; }));
  auto c2 = Dial(dir.Path("ipc/ipc"));
  char b;
  auto r = c1->Read(&b, 1);
  EXPECT_FALSE(r.ok()) << "the previous client's connection is closed";
  ASSERT_TRUE(c2->Write("z", 1).ok());
  EXPECT_EQ(ReadN(*c2, 1), "z") << "the new client is served";
  ends->exit_request->Set();
  ASSERT_TRUE(ends->exit_completed->WaitFor(5s));
}

// Settings go out with their type's definition first on every connection;
// records sent while nobody is connected wait in the queue.
TEST(Link, SenderDefinesItsTypeOnEachConnection) {
  Dir dir;
  checkin::Table t;
  LogCapture log;
  core::Chan<MetricAgentData> info(512);
  std::atomic<int> readers = 0;
  auto ends = ConnectAgents(dir.Path("ipc/ipc"), "link", false, nullptr,
                            {GetMetricAgentDataSenderFunc(info), readUntilEnd(&readers)},
                            withTable(t));
  ASSERT_TRUE(ends.ok());
  ASSERT_TRUE(info.TrySend(MetricAgentData{MetricAgentDataType::kSetting,
                                           "log_min_duration_statement", "250"}));
  const std::string definition = recstream::testing::HexBytes(
      "38 7F 03 01 01 0F \"MetricAgentData\" 01 FF 80 00"
      " 01 03 01 04 \"Type\" 01 06 00 01 04 \"Name\" 01 0C 00 01 05 \"Value\" 01 0C 00 00 00");
  const std::string value = recstream::testing::HexBytes(
      "26 FF 80 01 01 01 1A \"log_min_duration_statement\" 01 03 \"250\" 00");
  for (int round = 0; round < 2; ++round) {
    auto c = Dial(dir.Path("ipc/ipc"));
    ASSERT_TRUE(c);
    // Workers start on a new connection only after every worker of the last
    // one has returned; a record sent now can only reach this connection.
    ASSERT_TRUE(WaitUntil([&] { return readers == round + 1; }));
    if (round == 1) {
      ASSERT_TRUE(info.TrySend(MetricAgentData{MetricAgentDataType::kSetting,
                                               "log_min_duration_statement", "250"}));
    }
    EXPECT_EQ(recstream::testing::Hex(ReadN(*c, definition.size() + value.size())),
              recstream::testing::Hex(definition + value))
        << "round " << round;
    EXPECT_EQ(t.Status("link"), "OK");
    // The sniffer goes away: the reader's verdict restarts the sender too.
    ASSERT_TRUE(c->Close().ok());
  }
  // Closing the queue stops the sender and, with it, the link.
  auto c = Dial(dir.Path("ipc/ipc"));
  ASSERT_TRUE(WaitUntil([&] { return readers == 3; }));
  info.Close();
  ASSERT_TRUE(ends->exit_completed->WaitFor(5s));
  EXPECT_TRUE(log.Grep("error encoding attr:").empty());
}

// Active mode: the link dials a pipe served elsewhere, failing (and counting
// the failures) until it is there.
TEST(Link, ActiveModeDialsUntilServed) {
  Dir dir;
  checkin::Table t;
  LogCapture log;
  LinkOptions o = withTable(t);
  o.retry_pause = 0ms;
  o.dial_limit = 1ms;
  CommFunc hello = [](core::NetConn& c, core::Latch&) {
    (void)c.Write("hi", 2);
    return CommFuncFinished;
  };
  std::string path = dir.Path("srv/ipc");
  auto ends = ConnectAgents(path, "dialer", true, nullptr, {hello}, o);
  ASSERT_TRUE(ends.ok());
  ASSERT_TRUE(WaitUntil([&] { return !log.Grep("error dialing connection:").empty(); }))
      << "every 240th failed dial is logged";
  EXPECT_EQ(t.Status("dialer"), "Error");
  ASSERT_EQ(::mkdir(dir.Path("srv").c_str(), 0700), 0);
  auto l = npipe::PipeListener::Listen(path);
  ASSERT_TRUE(l.ok());
  auto server = (*l)->Accept();
  ASSERT_TRUE(server.ok());
  EXPECT_EQ(ReadN(**server, 2), "hi");
  ASSERT_TRUE(ends->exit_completed->WaitFor(5s)) << "its only worker finished";
}

// A worker that cannot be started (no thread to be had: the thread or memory
// limit) costs that one connection, not the link: the failure is told, the
// connection closed, and the next client served once threads are free again.
// Escaping, it ended the link for good (the pipe removed) and left its wait
// group counting a worker that never ran, so the shut-down never completed.
TEST(Link, WorkerThatCannotStartCostsOnlyItsConnection) {
  for (bool active : {false, true}) {
    SCOPED_TRACE(active ? "active" : "passive");
    Dir dir;
    checkin::Table t;
    LogCapture log;
    std::atomic<int> refused = 2;  // the second worker of the first connection
    std::atomic<int> calls = 0;
    std::atomic<int> echoes = 0;
    LinkOptions o = withTable(t);
    o.retry_pause = 0ms;
    o.worker_starter = [&](std::function<void()> body) {
      if (++calls == refused) throw std::system_error(EAGAIN, std::generic_category());
      core::StartTask("linkWorker", std::move(body)).Detach();
    };
    CommFunc echo = [&](core::NetConn& c, core::Latch&) {
      char b = 0;
      if (!c.Read(&b, 1)) return CommFuncReconnect;
      ++echoes;
      (void)c.Write(&b, 1);
      return CommFuncReconnect;
    };
    std::string path = dir.Path("ipc/ipc");
    std::unique_ptr<npipe::PipeListener> server;
    if (active) {
      ASSERT_EQ(::mkdir(dir.Path("ipc").c_str(), 0700), 0);
      auto l = npipe::PipeListener::Listen(path);
      ASSERT_TRUE(l.ok());
      server = std::move(*l);
    }
    // The first worker only waits for its restart signal: the echo alone
    // reads the connection.
    CommFunc idle = [](core::NetConn&, core::Latch& restart) {
      restart.Wait();
      return CommFuncReconnect;
    };
    auto ends = ConnectAgents(path, "link", active, nullptr, {idle, echo}, o);
    ASSERT_TRUE(ends.ok()) << ends.error().text();
    auto connect = [&]() -> std::unique_ptr<core::NetConn> {
      if (!active) return Dial(path);
      auto c = server->Accept();
      if (!c) return nullptr;
      return std::move(*c);
    };

    auto c1 = connect();
    ASSERT_TRUE(c1);
    char b;
    auto r = c1->Read(&b, 1);
    ASSERT_FALSE(r.ok()) << "the connection whose worker could not start is closed";
    ASSERT_TRUE(WaitUntil([&] { return !log.Grep("error starting connection workers:").empty(); }));

    auto c2 = connect();
    ASSERT_TRUE(c2) << "the link goes on";
    ASSERT_TRUE(c2->Write("e", 1).ok());
    EXPECT_EQ(ReadN(*c2, 1), "e") << "the next connection is served in full";
    EXPECT_EQ(echoes.load(), 1);
    ASSERT_TRUE(WaitUntil([&] { return t.Status("link") == "OK"; })) << t.Status("link");

    ends->exit_request->Set();
    ASSERT_TRUE(ends->exit_completed->WaitFor(5s)) << "nothing is left counted";
  }
}

// A shortage of threads that lasts while the peer keeps connecting (it
// dials again every retry pause) is told once, not at every connection: four
// lines a second otherwise. Once a connection is served again, the next
// shortage is told anew.
TEST(Link, WorkersThatCannotStartAreToldOncePerShortage) {
  Dir dir;
  checkin::Table t;
  LogCapture log;
  std::atomic<bool> short_of_threads = true;
  LinkOptions o = withTable(t);
  o.retry_pause = 0ms;
  o.worker_starter = [&](std::function<void()> body) {
    if (short_of_threads) throw std::system_error(EAGAIN, std::generic_category());
    core::StartTask("linkWorker", std::move(body)).Detach();
  };
  CommFunc echo = echoOneByte();
  std::string path = dir.Path("ipc/ipc");
  auto ends = ConnectAgents(path, "link", false, nullptr, {echo}, o);
  ASSERT_TRUE(ends.ok()) << ends.error().text();
  auto refused = [&] {
    auto c = Dial(path);
    ASSERT_TRUE(c);
    char b;
    ASSERT_FALSE(c->Read(&b, 1).ok()) << "closed for want of a worker";
  };
  auto told = [&] { return log.Grep("error starting connection workers:").size(); };
  for (int i = 0; i < 5; ++i) refused();
  ASSERT_TRUE(WaitUntil([&] { return t.Status("link") == "Error"; })) << t.Status("link");
  EXPECT_EQ(told(), 1u);

  short_of_threads = false;
  auto c = Dial(path);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Write("e", 1).ok());
  EXPECT_EQ(ReadN(*c, 1), "e");
  short_of_threads = true;
  refused();  // the connection served is closed once the next one arrives
  ASSERT_TRUE(WaitUntil([&] { return told() == 2; })) << "a new shortage, told";

  ends->exit_request->Set();
  ASSERT_TRUE(ends->exit_completed->WaitFor(5s));
}

// A watcher that cannot start (no thread to be had) fails the link's body;
// the runner starts the body again, and the link must then start its
// watcher, serve and end as asked. Marked as run first, the restart returned
// at once: no client was served, the socket stayed open and the shut-down
// waited for its deadline.
TEST(Link, WatcherThatCannotStartIsStartedAgain) {
  Dir dir;
  checkin::Table t;
  std::atomic<int> calls = 0;
  LinkOptions o = withTable(t);
  o.watcher_starter = [&](std::function<void()> body) {
    if (++calls == 1) throw std::system_error(EAGAIN, std::generic_category());
    core::StartTask("linkWatcher", std::move(body)).Detach();
  };
  CommFunc echo = echoOneByte();
  std::string path = dir.Path("ipc/ipc");
  // No starter: the body runs under the panic-tolerant runner, as in the agent.
  auto ends = ConnectAgents(path, "link", false, nullptr, {echo}, o);
  ASSERT_TRUE(ends.ok()) << ends.error().text();
  ASSERT_TRUE(WaitUntil([&] { return calls.load() >= 2; })) << "the body was not started again";
  auto c = Dial(path);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Write("e", 1).ok());
  EXPECT_EQ(ReadN(*c, 1), "e");
  ends->exit_request->Set();
  EXPECT_TRUE(ends->exit_completed->WaitFor(5s)) << "the link did not end as asked";
}

TEST(Link, OneWarningPer240Failures) {
  int logged = 0;
  for (uint32_t n = 1; n <= 1000; ++n) {
    if (LogsFailure(n)) {
      ++logged;
      EXPECT_EQ(n % 240, 0u) << n;
    }
  }
  EXPECT_FALSE(LogsFailure(239));
  EXPECT_TRUE(LogsFailure(240));
  EXPECT_EQ(logged, 4);
}

// A starter that runs the body again (as a restarting runner would after a
// panic) gets a body that returns at once: one link, one watcher.
TEST(Link, BodyNeverRunsTwice) {
  Dir dir;
  checkin::Table t;
  std::atomic<int> bodies_returned = 0;
  TaskStarter twice = [&](std::function<void()> body) {
    core::StartTask("twice", [body, &bodies_returned] {
      body();
      ++bodies_returned;
      body();
      ++bodies_returned;
    }).Detach();
  };
  auto ends = ConnectAgents(dir.Path("ipc/ipc"), "link", false, twice, {readUntilEnd()}, withTable(t));
  ASSERT_TRUE(ends.ok());
  ends->exit_request->Set();
  ASSERT_TRUE(ends->exit_completed->WaitFor(5s));
  ASSERT_TRUE(WaitUntil([&] { return bodies_returned == 2; }));
  EXPECT_EQ(t.Status("link"), "ExitedOK");
}

}  // namespace
}  // namespace agents::common::ipc
