// sqlgate_test.cc: operation slots over the fake driver: waiting, order,
// reports, and slots given back on every path.
#include "sqlgate/sqlgate.h"

#include <gtest/gtest.h>

#include <thread>

#include "sql/fake_driver.h"
#include "testlib/nothreads/no_threads.h"

namespace sqlgate {
namespace {

using sqltest::FakeResultSet;
using sqltest::FakeScript;
using sqltest::FakeState;

// Polls a condition another task will make true; the bound only stops a hung
// test, it is not a timing assertion.
template <typename F>
bool eventually(F f) {
  for (int i = 0; i < 20000; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// Runs `f` on its own thread and tells whether it returned while polled; when
// it did not, `unstick` makes it return so that the thread can be joined.
template <typename F, typename U>
bool returnsPromptly(F f, U unstick) {
  std::atomic<bool> done{false};
  std::thread t([&] {
    f();
    done = true;
  });
  bool ok = eventually([&] { return done.load(); });
  if (!ok) unstick();
  t.join();
  return ok;
}

class GateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    st = std::make_shared<FakeState>();
    name = sqltest::RegisterFake(st);
    st->Script("rows", FakeScript{.sets = {FakeResultSet{{"a"}, {{int64_t{1}}, {int64_t{2}}}, {}}}});
    st->Script("empty", FakeScript{.sets = {FakeResultSet{{"a"}, {}, {}}}});
  }
  void TearDown() override {
    SetConcurrency(0);
    for (auto& d : dbs) (void)d.Close();
    std::lock_guard lk(st->mu);
    EXPECT_TRUE(st->faults.empty()) << st->faults.front();
    sql::Unregister(name);
  }
  DB open(int64_t n) {
    SetConcurrency(n);
    auto db = Open(name, "dsn", clock);
    EXPECT_TRUE(db);
    dbs.push_back(*db);
    return *db;
  }
  std::vector<std::string> log(std::string_view needle) {
    std::vector<std::string> out;
    for (auto& l : st->Log()) {
      if (l.find(needle) != std::string::npos) out.push_back(l.substr(l.find(": ") + 2));
    }
    return out;
  }

  std::shared_ptr<FakeState> st;
  std::string name;
  core::FakeClock clock;
  std::vector<DB> dbs;
};

TEST_F(GateTest, ThirdOperationWaitsUntilARowsIsDrainedAndReportsTheWait) {
  DB db = open(2);
  EXPECT_EQ(db.MaxConns(), 2);
  core::Chan<core::Duration> blocked(1);
  db.SetBlockDurationCh(blocked);

  auto r1 = db.Query("rows");
  auto r2 = db.Query("rows");
  ASSERT_TRUE(r1 && r2);
  std::atomic<bool> done{false};
  std::thread third([&] {
    EXPECT_TRUE(db.Exec("update t"));
    done = true;
  });
  ASSERT_TRUE(eventually([&] { return db.Waiting() == 1; }));
  clock.Advance(std::chrono::seconds(5));
  EXPECT_FALSE(done);
  EXPECT_TRUE(log("EXEC").empty());
  while (r1->Next()) {
  }
  third.join();
  EXPECT_TRUE(done);
  core::Duration waited{};
  ASSERT_EQ(blocked.ReceiveFor(std::chrono::seconds(10), &waited), core::RecvStatus::kOk);
  EXPECT_EQ(waited, std::chrono::seconds(5));
  // A free slot is taken without waiting and without a report.
  ASSERT_TRUE(db.Exec("update t"));
  EXPECT_EQ(blocked.Len(), 0u);
  ASSERT_TRUE(r2->Close());
  EXPECT_EQ(db.FreeSlots(), 2);

  // Installing another queue closes the one before.
  db.SetBlockDurationCh(std::nullopt);
  EXPECT_TRUE(blocked.Closed());
}

// A report waits for its reader, but a setter must not wait behind it: a
// replaced block queue is closed, which ends the send waiting on it, and the
// usage queue can be switched off while a report waits on the old one.
TEST_F(GateTest, SettersDoNotWaitBehindAnUnreadReport) {
  DB db = open(1);
  core::Chan<core::Duration> blocked;  // a hand-off that nobody reads
  db.SetBlockDurationCh(blocked);
  auto holder = db.Query("rows");
  ASSERT_TRUE(holder);
  std::atomic<bool> done{false};
  std::thread waiter([&] {
    EXPECT_TRUE(db.Exec("update t"));
    done = true;
  });
  EXPECT_TRUE(eventually([&] { return db.Waiting() == 1; }));
  EXPECT_TRUE(holder->Close());
  // The waiter has the slot; the pause lets it reach its report.
  EXPECT_TRUE(eventually([&] { return db.Waiting() == 0 && db.FreeSlots() == 0; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(done);
  EXPECT_TRUE(returnsPromptly([&] { db.SetBlockDurationCh(std::nullopt); },
                              [&] { blocked.Close(); }));
  EXPECT_TRUE(blocked.Closed());
  waiter.join();
  EXPECT_EQ(log("EXEC"), std::vector<std::string>{"EXEC update t"});
  EXPECT_EQ(db.FreeSlots(), 1);

  core::Chan<std::string> usage;  // a hand-off that nobody reads
  db.SetUsageTimeout(usage, std::chrono::seconds(1));
  auto tx = db.Begin();
  ASSERT_TRUE(tx);
  clock.Advance(std::chrono::seconds(2));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // lets the watcher reach its report
  EXPECT_TRUE(returnsPromptly([&] { db.SetUsageTimeout(std::nullopt, std::chrono::seconds(1)); },
                              [&] { usage.Close(); }));
  // The queue stays its owner's to close; closing it ends the waiting report.
  usage.Close();
  EXPECT_TRUE(eventually([&] { return db.Watchers() == 0; }));
  EXPECT_TRUE(tx->Commit());
}

TEST_F(GateTest, WaitersAreServedInOrder) {
  DB db = open(1);
  auto holder = db.Query("rows");
  ASSERT_TRUE(holder);
  std::vector<std::thread> ts;
  for (int i = 0; i < 6; ++i) {
    ts.emplace_back([&db, i] { EXPECT_TRUE(db.Exec(core::Sprintf("update %d", i))); });
    // The next waiter starts only once this one is queued.
    ASSERT_TRUE(eventually([&] { return db.Waiting() == i + 1; }));
  }
  ASSERT_TRUE(holder->Close());
  for (auto& t : ts) t.join();
  EXPECT_EQ(log("EXEC"), (std::vector<std::string>{"EXEC update 0", "EXEC update 1",
                                                    "EXEC update 2", "EXEC update 3",
                                                    "EXEC update 4", "EXEC update 5"}));
}

TEST_F(GateTest, UsageTimeoutDeliversTheStackOfTheHolder) {
  DB db = open(1);
  core::Chan<std::string> usage(1);
  db.SetUsageTimeout(usage, std::chrono::seconds(1));

  auto tx = db.Begin();
  ASSERT_TRUE(tx);
  clock.Advance(std::chrono::seconds(2));
  std::string stack;
  ASSERT_EQ(usage.ReceiveFor(std::chrono::seconds(10), &stack), core::RecvStatus::kOk);
  EXPECT_GT(std::count(stack.begin(), stack.end(), '\n'), 2) << stack;  // frames, one a line
  ASSERT_TRUE(tx->Commit());
  ASSERT_TRUE(eventually([&] { return db.Watchers() == 0; }));

  // Ended within the second: nothing arrives.
  auto quick = db.Begin();
  ASSERT_TRUE(quick);
  clock.Advance(std::chrono::milliseconds(500));
  ASSERT_TRUE(quick->Commit());
  clock.Advance(std::chrono::seconds(2));
  ASSERT_TRUE(eventually([&] { return db.Watchers() == 0; }));
  EXPECT_EQ(usage.Len(), 0u);

  // Without a queue the duration is off: no watcher starts.
  db.SetUsageTimeout(std::nullopt, std::chrono::seconds(1));
  ASSERT_TRUE(db.Exec("update t"));
  EXPECT_EQ(db.Watchers(), 0);
}

// At the thread limit the usage watcher cannot start: the operation fails,
// its slot goes back and no watcher is counted alive.
TEST_F(GateTest, UsageWatcherThatCannotStartIsNotCounted) {
  DB db = open(1);
  core::Chan<std::string> usage(1);
  db.SetUsageTimeout(usage, std::chrono::seconds(1));
  {
    testlib::NoThreadCanStart limit;
    EXPECT_THROW((void)db.Exec("update t"), std::system_error);
  }
  EXPECT_EQ(db.Watchers(), 0);
  EXPECT_EQ(db.FreeSlots(), 1);
  ASSERT_TRUE(db.Exec("update t"));
  EXPECT_TRUE(eventually([&] { return db.Watchers() == 0; }));
}

TEST_F(GateTest, DestroyedUnfinishedHoldersFreeTheirSlots) {
  // A poller that throws mid-read must not block the handle for good.
  DB db = open(1);
  try {
    auto rows = db.Query("rows");
    ASSERT_TRUE(rows);
    ASSERT_TRUE(rows->Next());
    throw std::runtime_error("poller failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(db.FreeSlots(), 1);
  { auto row = db.QueryRow("rows"); }  // never scanned
  EXPECT_EQ(db.FreeSlots(), 1);
  {
    auto tx = db.Begin();
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->Exec("update t"));
  }
  EXPECT_EQ(db.FreeSlots(), 1);
  EXPECT_EQ(log("ROLLBACK").size(), 1u);
  ASSERT_TRUE(db.Exec("update t"));  // would wait forever if a slot leaked
  EXPECT_EQ(db.Generic().GetStats().in_use, 0);
}

TEST_F(GateTest, SlotsGoBackExactlyOnce) {
  DB db = open(2);
  auto rows = db.Query("rows");
  ASSERT_TRUE(rows);
  while (rows->Next()) {
  }
  EXPECT_FALSE(rows->Next());
  ASSERT_TRUE(rows->Close());
  EXPECT_EQ(db.FreeSlots(), 2);  // not 3

  auto early = db.Query("rows");
  ASSERT_TRUE(early);
  EXPECT_EQ(db.FreeSlots(), 1);
  ASSERT_TRUE(early->Close());  // before the end: back at once
  EXPECT_EQ(db.FreeSlots(), 2);

  auto tx = db.Begin();
  ASSERT_TRUE(tx);
  ASSERT_TRUE(tx->Commit());
  EXPECT_TRUE(tx->Commit().error().Is(sql::ErrTxDone()));
  EXPECT_TRUE(tx->Rollback().error().Is(sql::ErrTxDone()));
  EXPECT_EQ(db.FreeSlots(), 2);

  int64_t v = 0;
  auto none = db.QueryRow("empty").Scan(&v);
  EXPECT_TRUE(none.error().Is(sql::ErrNoRows()));
  EXPECT_EQ(db.FreeSlots(), 2);
  auto row = db.QueryRow("rows");
  ASSERT_TRUE(row.Scan(&v));
  EXPECT_EQ(v, 1);
  EXPECT_EQ(db.FreeSlots(), 2);
}

TEST_F(GateTest, FailuresGiveTheSlotBack) {
  DB db = open(1);
  st->Script("bad", FakeScript{.error = core::Error("pq: syntax error", "42601")});
  EXPECT_FALSE(db.Query("bad"));
  EXPECT_FALSE(db.Exec("bad"));
  EXPECT_EQ(db.QueryRow("bad").Scan().error().code(), "42601");
  EXPECT_EQ(db.FreeSlots(), 1);
  db.Generic().SetMaxIdleConns(0);  // so Begin must open a connection
  st->open_fail = 1;
  EXPECT_FALSE(db.Begin());
  EXPECT_EQ(db.FreeSlots(), 1);
  db.Generic().SetMaxIdleConns(1);

  // A failing commit still gives the slot back.
  auto tx = db.Begin();
  ASSERT_TRUE(tx);
  st->Script("kill", FakeScript{.error = sql::ErrBadConn()});
  EXPECT_FALSE(tx->Exec("kill"));
  EXPECT_TRUE(tx->Commit().error().Is(sql::ErrBadConn()));
  EXPECT_EQ(db.FreeSlots(), 1);
  ASSERT_TRUE(db.Ping());
}

TEST_F(GateTest, PreparedStatementsTakeSlotsPerExecution) {
  DB db = open(1);
  auto stmt = db.Prepare("select $1");
  ASSERT_TRUE(stmt);
  EXPECT_EQ(db.FreeSlots(), 1);  // the statement holds none
  auto rows = stmt->Query(1);
  ASSERT_TRUE(rows);
  EXPECT_EQ(db.FreeSlots(), 0);
  ASSERT_TRUE(rows->Close());
  ASSERT_TRUE(stmt->Exec(2));
  EXPECT_EQ(stmt->Exec(1, 2).error().text(), "sql: expected 1 arguments, got 2");
  EXPECT_EQ(db.FreeSlots(), 1);
  ASSERT_TRUE(stmt->Close());
}

TEST_F(GateTest, UnlimitedHandles) {
  for (int64_t n : {0, -3}) {
    DB db = open(n);
    EXPECT_EQ(Concurrency(), 0);
    EXPECT_EQ(db.MaxConns(), 0);
    db.SetMaxIdleConns(5);
    EXPECT_EQ(db.Generic().GetStats().max_idle, 5);
    std::vector<Rows> held;
    for (int i = 0; i < 4; ++i) held.push_back(std::move(*db.Query("rows")));  // no waiting
    held.clear();
  }
  // A handle keeps the count it was opened with.
  DB unlimited = open(0);
  SetConcurrency(1);
  auto a = unlimited.Query("rows");
  auto b = unlimited.Query("rows");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(unlimited.MaxConns(), 0);
  DB limited = open(1);
  limited.SetMaxIdleConns(5);  // ignored on a limited handle
  EXPECT_EQ(limited.Generic().GetStats().max_idle, 1);
}

TEST_F(GateTest, ManyTasksOneSlot) {
  DB db = open(1);
  std::vector<std::thread> ts;
  std::atomic<int> inside{0}, worst{0};
  for (int t = 0; t < 6; ++t) {
    ts.emplace_back([&] {
      for (int i = 0; i < 100; ++i) {
        auto rows = db.Query("rows");
        if (!rows) continue;
        int now = ++inside;
        int w = worst.load();
        while (now > w && !worst.compare_exchange_weak(w, now)) {
        }
        --inside;
        while (rows->Next()) {
        }
        if (auto tx = db.Begin()) (void)tx->Commit();
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(worst.load(), 1);
  EXPECT_EQ(db.FreeSlots(), 1);
  EXPECT_EQ(db.Generic().GetStats().open, 1);
}

}  // namespace
}  // namespace sqlgate
