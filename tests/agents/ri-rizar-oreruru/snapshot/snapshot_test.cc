// snapshot_test.cc: the support probe (scripted and on a server of the
// test's own) and the ticker task with manual ticks.
#include "agents/ri-rizar-oreruru/snapshot/snapshot.h"

#include <thread>

#include <gtest/gtest.h>

#include "agents/checkin/harness.h"
#include "agents/ri-rizar-oreruru/testpg/scratch.h"
#include "agents/ri-rizar-oreruru/testpg/scripted.h"

namespace agents::ri_rizar_oreruru::snapshot {
namespace {

using testpg::ServerError;

// A plain error with no SQLSTATE in it, unlike those made by ServerError: the server gave no
// answer. The probe takes it as undecided and tries again.
core::Error connRefused() { return core::Error("dial tcp 127.0.0.1:5432: connection refused"); }

TEST(SnapshotProbe, Table) {
  struct Case {
    const char* name;
    std::vector<core::Status> answers;  // one per try; missing = success
    // Expected both from Supported() and from Available() afterwards.
    bool want;
    // Tries the probe may spend. 42883 (undefined function) settles the matter at once, so it ends
    // the count at 1 or 2, while other errors use up all three tries.
    size_t statements;
  } cases[] = {
      {"success on the first try", {}, true, 1},
      {"42883 on the first try", {ServerError("42883", "function does not exist")}, false, 1},
      {"42883 on the second try",
       {connRefused(), ServerError("42883", "function does not exist")}, false, 2},
      {"two connection errors, then success", {connRefused(), connRefused()}, true, 3},
      // A failure is not support: the third try is judged like the others.
      {"three failures", {connRefused(), connRefused(), connRefused()}, false, 3},
      {"42501 on every try",
       {ServerError("42501", "permission denied"), ServerError("42501", "permission denied"),
        ServerError("42501", "permission denied")},
       false, 3},
  };
  // Take "two connection errors, then success": two answers are pushed, the third try finds the
  // script empty and succeeds, so 3 statements ran with 2 pauses between them.
  for (auto& c : cases) {
    auto script = std::make_shared<testpg::ScriptState>();
    for (auto& a : c.answers) script->Push(a);
    auto db = testpg::OpenScripted(script);
    std::vector<core::Duration> sleeps;
    // The injected sleep only records its argument, so the table runs without real pauses and
    // their number and length can be checked.
    Clearer clearer([&](core::Duration d) { sleeps.push_back(d); });
    EXPECT_EQ(clearer.Supported(db), c.want) << c.name;
    EXPECT_EQ(clearer.Available(), c.want) << c.name;
    auto ran = script->Ran();
    EXPECT_EQ(ran.size(), c.statements) << c.name;
    EXPECT_EQ(sleeps.size(), c.statements - 1) << c.name << ": a pause between tries only";
    for (auto d : sleeps) EXPECT_EQ(d, kProbePause);
    for (auto& q : ran) EXPECT_EQ(q, "/*qvopts=sampleexplain*/ SELECT pg_stat_clear_snapshot()");
  }
}

TEST(SnapshotClear, UnsupportedRunsNothingAndSupportedIsNotProbedAgain) {
  auto script = std::make_shared<testpg::ScriptState>();
  auto db = testpg::OpenScripted(script);
  Clearer clearer([](core::Duration) {});
  // Clear before any probe must refuse by itself, without a statement reaching the server.
  auto st = clearer.Clear(db);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().Is(ErrUnsupported()));
  EXPECT_EQ(st.error().text(), "pg_stat_clear_snapshot() unsupported");
  EXPECT_TRUE(script->Ran().empty());
  ASSERT_TRUE(clearer.Supported(db));
  // The second call answers from the remembered result, so the count below stays at 1. The Clear
  // after it adds the second statement.
  ASSERT_TRUE(clearer.Supported(db));
  EXPECT_EQ(script->Ran().size(), 1u);
  EXPECT_TRUE(clearer.Clear(db).ok());
  EXPECT_EQ(script->Ran().size(), 2u);
}

TEST(SnapshotProbe, RevokedOnARealServer) {
  TESTPG_NEED_SERVERS();
  auto pg = testpg::Scratch::Start();
  ASSERT_NE(pg, nullptr);
  // EXECUTE on this function comes through PUBLIC, so after the revoke an ordinary role gets 42501
  // from a function that does exist.
  pg->MustPsql("REVOKE EXECUTE ON FUNCTION pg_stat_clear_snapshot() FROM PUBLIC; CREATE ROLE plain LOGIN");
  auto plain = pg->Open("postgres", "plain");
  int sleeps = 0;
  Clearer refused([&](core::Duration) { ++sleeps; });
  EXPECT_FALSE(refused.Supported(plain));
  // A refused permission does not end the probe early: three tries, two pauses.
  EXPECT_EQ(sleeps, 2);
  auto admin = pg->Open("postgres");
  Clearer allowed([](core::Duration) {});
  EXPECT_TRUE(allowed.Supported(admin));
  EXPECT_TRUE(allowed.Clear(admin).ok());
}

// Runs the ticker task on its own thread over a scripted handle.
struct TickerRun {
  // The initializers read this->script because the parameter of the same name has been moved from.
  // The probe runs here with an empty script and succeeds, so answers pushed later go to the
  // clears, and the probe counts as the first statement in Ran().
  explicit TickerRun(std::shared_ptr<testpg::ScriptState> script)
      : script(std::move(script)), db(testpg::OpenScripted(this->script)), table(clock) {
    state = table.Start("clearPgStatTx");
    EXPECT_TRUE(clearer.Supported(db));
  }
  void Start() {
    // The task works on this object's members by reference, so Finish() has to join it before the
    // object goes away.
    task = std::thread([this] { ClearPgStatSnapshotTicker(in, db, out, clearer, state, clock); });
  }
  // Closing the input is what lets the task return; joining first would wait forever.
  void Finish() {
    in.Close();
    task.join();
  }
  std::shared_ptr<testpg::ScriptState> script;
  sqlgate::DB db;
  core::FakeClock clock;
  checkin::Table table;
  checkin::StatePtr state;
  Clearer clearer{[](core::Duration) {}};
  // Room for two ticks lets a test queue both before the task starts.
  core::Chan<core::WallTime> in{2};
  core::Chan<core::WallTime> out{0};
  std::thread task;
};

core::WallTime at(int s) { return core::WallTime(std::chrono::seconds(1'700'000'000 + s)); }

TEST(SnapshotTicker, OnePendingTickIsDrainedAndTheNewestWins) {
  // Both ticks are queued before Start(), so the task finds the second one pending when it takes
  // the first. It clears once and forwards only at(2).
  TickerRun run(std::make_shared<testpg::ScriptState>());
  run.in.Send(at(1));
  run.in.Send(at(2));
  run.Start();
  auto got = run.out.Receive();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, at(2));
  EXPECT_EQ(run.table.Status("clearPgStatTx"), "OK");
  run.Finish();
  EXPECT_EQ(run.script->Ran().size(), 2u);  // the probe and one clear for two ticks
}

TEST(SnapshotTicker, FailingClearWithholdsItsTickAndLogsOnceUntilASuccess) {
  agents::testing::LogCapture log(6);
  auto script = std::make_shared<testpg::ScriptState>();
  TickerRun run(script);
  auto boom = ServerError("57P01", "terminating connection due to administrator command");
  // The clears use these answers in order: failure, failure, success, failure.
  script->Push(boom);
  script->Push(boom);
  script->Push(core::Ok());
  script->Push(boom);
  run.Start();
  // Two failing ticks: nothing is forwarded.
  for (int i = 1; i <= 2; ++i) {
    run.in.Send(at(i));
  }
  run.in.Send(at(3));  // succeeds: forwarded
  auto got = run.out.Receive();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, at(3));
  run.in.Send(at(4));  // fails again
  // Joining first makes sure the last tick has been handled before the status, the output and the
  // log are read.
  run.Finish();
  EXPECT_EQ(run.table.Status("clearPgStatTx"), "Error");
  EXPECT_FALSE(run.out.TryReceive().has_value());

  std::vector<std::string> lines;
  // Keeps only the level: the text up to and including the first ']', such as "[WARN]".
  for (auto& l : log.Grep("clearPgStatSnapshot: ")) lines.push_back(l.substr(0, l.find(']') + 1));
  // The first failure warns and its repeat drops to debug. The success resets that, so the failure
  // at at(4) warns again.
  EXPECT_EQ(lines, (std::vector<std::string>{"[WARN]", "[DEBUG]", "[WARN]"}));
  ASSERT_FALSE(log.Grep("clearPgStatSnapshot: pq: terminating connection").empty());
}

}  // namespace
}  // namespace agents::ri_rizar_oreruru::snapshot
