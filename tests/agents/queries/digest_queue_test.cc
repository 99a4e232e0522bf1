// The digest queue against the fake service: batch sizes, failures, close,
// obfuscation, and callers that never wait.
#include "agents/queries/digest_queue.h"

#include <atomic>
#include <future>
#include <limits>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "api-client/harness.h"
#include "core/format.h"
#include "testlib/logcapture/log_capture.h"
#include "testlib/wait/wait_until.h"

namespace agents::queries {
namespace {

using api_client::testing::Answer;
using namespace std::chrono_literals;

class DigestQueueTest : public api_client::testing::ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    svc().SetDefault(Answer::Json(200, "{}"));
    ticks_ = core::Chan<core::WallTime>(0);  // hand-off: a send returns once the task waits again
  }
  void TearDown() override {
    if (q_) {
      ticks_.Close();
      q_->Wait();
      q_.reset();
    }
    ApiTest::TearDown();
  }
  void start(int queue_size = 500, int obfuscation = 1) {
    DigestQueue::Params p;
    p.queue_size = queue_size;
    p.id_capacity = 20000;
    p.obfuscation = obfuscation;
    p.api = ServiceQueries(client_);
    p.ticks = ticks_;
    p.quit = [this] { quit_ran_ = true; };
    p.checkins = &table_;
    q_ = DigestQueue::New(std::move(p));
  }
  // One tick. The queue is a hand-off, so a tick is taken only once the task
  // waits again: when tick() returns, every earlier tick's work is done.
  void tick() { ASSERT_TRUE(ticks_.Send(core::WallTime{})); }
  void queueRange(uint64_t from, uint64_t to) {
    for (uint64_t id = from; id <= to; ++id) {
      ASSERT_EQ(q_->QueueQueryDigest({.Id = id, .Digest = "select ?"}), kQueued) << id;
    }
  }
  // The number of records in each request body, in order.
  std::vector<size_t> batches() {
    std::vector<size_t> out;
    for (const auto& r : svc().Requests()) out.push_back(r.BodyJson().size());
    return out;
  }

  core::FakeClock clock_;
  agents::checkin::Table table_{clock_};
  core::Chan<core::WallTime> ticks_;
  std::shared_ptr<DigestQueue> q_;
  std::atomic<bool> quit_ran_{false};
};

TEST_F(DigestQueueTest, SkipsWhatNeedsNoUploadAndRefreshesKnownIds) {
  start();
  EXPECT_EQ(q_->QueueQueryDigest({.Id = 0, .Digest = "x"}), kSkipped);
  EXPECT_EQ(q_->QueueQueryDigest({.Id = 5, .Digest = ""}), kSkipped);
  EXPECT_EQ(q_->String(), "queue[500]:0 lru[20000]:{}");
  EXPECT_EQ(q_->QueueQueryDigest({.Id = 5, .Digest = "a"}), kQueued);
  EXPECT_EQ(q_->QueueQueryDigest({.Id = 6, .Digest = "b"}), kQueued);
  EXPECT_EQ(q_->String(), "queue[500]:2 lru[20000]:{6 5}");
  EXPECT_EQ(q_->QueueQueryDigest({.Id = 5, .Digest = "a"}), kSkipped);
  EXPECT_EQ(q_->String(), "queue[500]:2 lru[20000]:{5 6}");
}

TEST_F(DigestQueueTest, OneRequestPerTickIdsAsDecimalTexts) {
  start();
  q_->QueueQueryDigest({.Id = 4660, .Digest = "select ?"});
  tick();
  tick();  // the first is done: its check-in is written
  auto reqs = svc().Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "PUT");
  EXPECT_EQ(reqs[0].path, "/api/v2/queries");
  auto body = reqs[0].BodyJson();
  ASSERT_TRUE(body.is_array());
  EXPECT_EQ(body[0]["id"], "4660");
  EXPECT_EQ(body[0]["digest"], "select ?");
  EXPECT_EQ(table_.Status(kCheckinName), "OK");
}

TEST_F(DigestQueueTest, FullQueueIsNotRemembered) {
  start();
  queueRange(1, 500);
  EXPECT_EQ(q_->QueueQueryDigest({.Id = 501, .Digest = "x"}), kQueueFull);
  tick();  // drains all 500, sends 64
  tick();
  EXPECT_EQ(q_->QueueQueryDigest({.Id = 501, .Digest = "x"}), kQueued);
}

TEST_F(DigestQueueTest, BatchDoublesAfterThreeFullSuccesses) {
  start();
  queueRange(1, 300);
  for (int i = 0; i < 6; ++i) tick();
  // 64 x3 leaves 108 > 64: the batch becomes 128; 108 go; nothing is left.
  EXPECT_EQ(batches(), (std::vector<size_t>{64, 64, 64, 108}));
}

TEST_F(DigestQueueTest, FailedUploadWithMoreThanHalfPendingForgetsThem) {
  start();
  queueRange(1, 300);
  svc().Enqueue(Answer::Status(503));
  tick();
  tick();  // the failure is handled; nothing is pending any more
  EXPECT_EQ(table_.Status(kCheckinName), "Error");
  EXPECT_EQ(svc().RequestCount(), 1u);
  // Forgotten: the same ids can be queued again.
  EXPECT_EQ(q_->QueueQueryDigest({.Id = 1, .Digest = "select ?"}), kQueued);
  EXPECT_EQ(q_->QueueQueryDigest({.Id = 300, .Digest = "select ?"}), kQueued);
}

// What the failure rule forgets goes, text and all, to whoever listens (the
// one caller that cannot meet its digests again), also when the uploads go
// without text; a smaller failure keeps its records and tells nobody, and a
// removed listener hears nothing more.
TEST_F(DigestQueueTest, ForgottenRecordsGoToTheListenersWithTheirText) {
  for (int obfuscation : {1, 2}) {
    SCOPED_TRACE(obfuscation);
    start(/*queue_size=*/10, obfuscation);
    std::mutex mu;
    std::vector<api_client::Query> heard;
    auto id = q_->OnForget([&](std::vector<api_client::Query> records) {
      std::lock_guard lk(mu);
      heard.insert(heard.end(), records.begin(), records.end());
    });
    // Queues ids from..to, fails the next upload, and gives what was heard.
    auto failWith = [&](uint64_t from, uint64_t to) {
      for (uint64_t i = from; i <= to; ++i) q_->QueueQueryDigest({.Id = i, .Digest = core::Sprintf("select %d", i)});
      svc().Enqueue(Answer::Status(503));
      tick();
      tick();  // the failure is handled
      std::lock_guard lk(mu);
      return std::exchange(heard, {});
    };
    auto got = failWith(1, 8);  // 8 pending of 10: more than half, forgotten
    ASSERT_EQ(got.size(), 8u);
    EXPECT_EQ(got[0].Id, 1u);
    EXPECT_EQ(got[7].Digest, "select 8");
    auto body = svc().Requests().at(0).BodyJson();
    EXPECT_EQ(body[0]["digest"], obfuscation > 1 ? "" : "select 1");
    EXPECT_TRUE(failWith(11, 14).empty());  // 4 of 10: kept for the next tick
    q_->RemoveForget(id);
    EXPECT_TRUE(failWith(21, 28).empty());
    ticks_.Close();
    q_->Wait();
    q_.reset();
    ticks_ = core::Chan<core::WallTime>(0);
    svc().Reset();
    svc().SetDefault(Answer::Json(200, "{}"));
  }
}

TEST_F(DigestQueueTest, FailedUploadWithLessPendingRetriesWithHalfTheBatch) {
  start();
  queueRange(1, 200);
  svc().Enqueue(Answer::Status(500));
  tick();
  tick();
  ASSERT_TRUE(svc().WaitForRequests(2, 10s));
  auto b = batches();
  EXPECT_EQ(std::vector<size_t>(b.begin(), b.begin() + 2), (std::vector<size_t>{64, 32}));
  EXPECT_EQ(q_->QueueQueryDigest({.Id = 1, .Digest = "select ?"}), kSkipped);  // still known
  auto second = svc().Requests()[1].BodyJson();
  EXPECT_EQ(second[0]["id"], "1");  // the failed records went again, first
}

TEST_F(DigestQueueTest, ObfuscationTwoUploadsNoText) {
  start(500, /*obfuscation=*/2);
  q_->QueueQueryDigest({.Id = 9, .Digest = "select secret"});
  tick();
  ASSERT_TRUE(svc().WaitForRequests(1, 10s));
  auto body = svc().Requests().at(0).BodyJson();
  EXPECT_EQ(body[0]["id"], "9");
  EXPECT_EQ(body[0]["digest"], "");
}

// The id-set size and the obfuscation level come from 64-bit options:
// cutting them to int made 2^32 slots a one-id set (every digest sent again
// each time it was met) and the level 2^32 level 0, the text uploaded.
TEST_F(DigestQueueTest, SixtyFourBitOptionValuesAreNotCut) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  struct Case {
    int64_t capacity;
    const char* lru;
    int64_t obfuscation;
    const char* digest;  // as uploaded
  } cases[] = {
      {int64_t{1} << 32, "lru[4294967294]", int64_t{1} << 32, ""},
      {int64_t{1} << 31, "lru[2147483648]", (int64_t{1} << 32) + 1, ""},
      {kMax, "lru[4294967294]", kMax, ""},
      {0, "lru[1]", -(int64_t{1} << 32) + 2, "select 1"},
      {-5, "lru[1]", 1, "select 1"},
  };
  size_t uploads = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lru);
    core::Chan<core::WallTime> ticks(0);
    auto q = DigestQueue::New(500, c.capacity, c.obfuscation, ServiceQueries(client_), ticks, {});
    EXPECT_NE(q->String().find(c.lru), std::string::npos) << q->String();
    ASSERT_EQ(q->QueueQueryDigest({.Id = 9, .Digest = "select 1"}), kQueued);
    ASSERT_TRUE(ticks.Send(core::WallTime{}));
    ASSERT_TRUE(svc().WaitForRequests(++uploads, 10s));
    EXPECT_EQ(svc().Requests().at(uploads - 1).BodyJson()[0]["digest"], c.digest);
    ticks.Close();
    q->Wait();
  }
}

TEST_F(DigestQueueTest, CloseSendsEverythingAndEnds) {
  start();
  queueRange(1, 300);
  q_->Close();
  EXPECT_EQ(q_->QueueQueryDigest({.Id = 999, .Digest = "x"}), kSkipped);  // never blocks
  ASSERT_TRUE(ticks_.Send(core::WallTime{}));
  q_->Wait();
  EXPECT_EQ(batches(), (std::vector<size_t>{300}));
  EXPECT_TRUE(quit_ran_);
  EXPECT_EQ(table_.Status(kCheckinName), "ExitedOK");
  q_.reset();
}

// The shut-down stops the ticker before it closes the input: the digests
// still waiting then (the rest of a batch, those queued since the last tick)
// go out in one last request. They were dropped, and a slow log read within
// the agent's first second lost every digest of the run while its samples
// and metrics reached the service.
TEST_F(DigestQueueTest, TicksEndingSendWhatIsWaiting) {
  start();
  queueRange(1, 300);
  tick();  // a first batch of 64
  // Out: the tick's drain is over, so the close that Wait makes comes after.
  ASSERT_TRUE(svc().WaitForRequests(1, 10s));
  queueRange(301, 310);
  ticks_.Close();
  // Sent before the input is closed: a stop whose ticker a poller holds
  // past the stop's time never closes it.
  ASSERT_TRUE(svc().WaitForRequests(2, 10s));
  q_->Wait();
  EXPECT_EQ(batches(), (std::vector<size_t>{64, 246}));
  EXPECT_EQ(svc().Requests().back().BodyJson().back()["id"], "310");
  EXPECT_TRUE(quit_ran_);
  q_.reset();
}

// Between the ticks' end and the close of the input other tasks still queue
// digests (pollers finishing their cycle, the sample pipeline): every digest
// answered "queued" reaches the service, once. They stayed in the queue
// after its last request, and the service got samples and metrics of ids
// whose text it never learnt.
TEST_F(DigestQueueTest, WhatIsQueuedUntilTheCloseIsSentOnce) {
  std::atomic<int> bodies{0};
  std::atomic<QueueStatus> during_request{kQueueFull};
  svc().SetHandler([&](const testlib::fakeservice::Recorded&) {
    // Another task queues while the request of what waited at the ticks'
    // end is out.
    if (++bodies == 2) during_request = q_->QueueQueryDigest({.Id = 900, .Digest = "d"});
    return std::optional<Answer>(Answer::Json(200, "{}"));
  });
  start();
  queueRange(1, 70);
  tick();  // a first batch of 64
  ticks_.Close();
  while (!quit_ran_) std::this_thread::yield();  // the queue let go of the ticker
  queueRange(71, 80);  // a poller finishing its cycle
  ASSERT_TRUE(testlib::WaitUntil([&] { return during_request != kQueueFull; }));
  q_->Close();
  q_->Wait();
  svc().SetHandler(nullptr);

  std::map<std::string, int> sent;
  for (const auto& r : svc().Requests()) {
    for (const auto& rec : r.BodyJson()) ++sent[rec["id"].get<std::string>()];
  }
  for (uint64_t id = 1; id <= 80; ++id) EXPECT_EQ(sent[std::to_string(id)], 1) << id;
  // What waited when the ticks ended goes at once; what came until the
  // close, a digest queued while that request was out among it, in one
  // more request.
  EXPECT_EQ(svc().RequestCount(), 3u);
  EXPECT_EQ(during_request, kQueued);
  EXPECT_EQ(sent["900"], 1);
  q_.reset();
}

TEST_F(DigestQueueTest, DebugLineShowsSixIds) {
  testlib::LogCapture log;
  start();
  queueRange(1, 8);
  tick();
  tick();
  EXPECT_TRUE(log.Has("-> QueryAPI: [0000000000000001 0000000000000002 0000000000000003 "
                      "0000000000000004 0000000000000005 0000000000000006 ...(2 more)]"))
      << log.Text();
  EXPECT_TRUE(log.Has("Sent 8 Digests to the API without error")) << log.Text();
}

// Callers never wait on the service: an upload that does not return holds
// only the sending task. Also run under ThreadSanitizer (see README).
TEST_F(DigestQueueTest, ManyCallersWhileTheServiceHangs) {
  std::promise<void> release;
  auto released = release.get_future().share();
  svc().SetHandler([released](const testlib::fakeservice::Recorded&) {
    released.wait();  // the upload hangs until the callers are done
    return std::optional<Answer>(Answer::Json(200, "{}"));
  });
  start();
  queueRange(1, 10);
  std::thread ticker([&] { ticks_.Send(core::WallTime{}); });  // the hanging upload
  ASSERT_TRUE(svc().WaitForRequests(1, 10s));
  std::atomic<int> queued{0}, skipped{0}, full{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 8; ++t) {
    callers.emplace_back([&, t] {
      for (uint64_t i = 0; i < 2000; ++i) {
        switch (q_->QueueQueryDigest({.Id = 100 + (i * 8 + t) % 5000, .Digest = "d"})) {
          case kQueued: ++queued; break;
          case kSkipped: ++skipped; break;
          case kQueueFull: ++full; break;
        }
        if (i % 100 == 0) (void)q_->String();
      }
    });
  }
  for (auto& c : callers) c.join();  // all returned while the upload still hangs
  EXPECT_EQ(svc().RequestCount(), 1u);
  release.set_value();
  ticker.join();
  EXPECT_EQ(queued + skipped + full, 16000);
  EXPECT_EQ(queued.load(), 500);  // the hand-off queue filled up behind the upload
  EXPECT_GT(full.load(), 0);
  svc().SetHandler(nullptr);
}

}  // namespace
}  // namespace agents::queries
