// Query-tag processing: name filters, the seen-set, the budget over time with a
// fake clock, payloads, dry-run, failed uploads put back, and the upload at
// the fake service.
#include "agents/dbagent/query_tags.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <optional>
#include <set>
#include <system_error>

#include "api-client/harness.h"
#include "testlib/logcapture/log_capture.h"

namespace agents::dbagent {
namespace {

using namespace std::chrono_literals;
namespace tm = core::telemetry;

core::WallTime sec(int64_t s) { return core::WallTime(std::chrono::seconds(s)); }
constexpr int64_t kT0 = 1'700'000'000;

// Records uploads; answers from a script (ok by default).
struct FakeUploader : agents::queries::ApiClient {
  api_client::Reply BulkCreate(const std::vector<api_client::Query>& q) override {
    batches.push_back(q);
    api_client::Reply r;
    if (fail_next) {
      fail_next = false;
      r.error = core::Error("connection refused");
      return r;
    }
    r.response.emplace();
    r.response->status_code = 200;
    if (status_next) {
      // As the client answers: the status, and an error above 299.
      r.response->status_code = *status_next;
      if (*status_next > 299) r.error = core::Error("HTTP Status Code: " + std::to_string(*status_next));
      status_next.reset();
    }
    return r;
  }
  std::vector<std::vector<api_client::Query>> batches;
  bool fail_next = false;
  std::optional<int> status_next;  // the next answer's status instead of 200
};

struct CountingReporter : ResultReporter {
  void Report(const std::vector<api_client::Query>& b) override { reported.push_back(b.size()); }
  std::vector<size_t> reported;
};

class TagsTest : public ::testing::Test {
 protected:
  // Inputs for a processor whose uploads the test runs itself (`run_upload`
  // is the test's to set); its next upload comes 60 s after the first tick.
  ProcessTagsInputs heldUploadInputs() {
    ProcessTagsInputs in;
    in.api = up_;
    in.metrics = metrics_;
    in.clock = &clock_;
    in.names = &names_;
    in.max_tag_slots = 1000;
    in.random = [] { return 0.5; };
    return in;
  }
  std::unique_ptr<TagProcessor> make(bool dry_run = false) {
    ProcessTagsInputs in;
    in.api = up_;
    in.reporter = rep_;
    in.metrics = metrics_;
    in.max_tag_slots = 100'000;
    in.host_id = 9;
    in.dry_run = dry_run;
    in.names = &names_;
    in.clock = &clock_;
    in.random = [] { return 0.5; };  // 60 s x (0.9 + 0.1) = exactly 60 s
    in.run_upload = [](std::function<void()> fn) { fn(); };  // inline: no timing in tests
    return std::make_unique<TagProcessor>(std::move(in));
  }
  // The tick one second after the next upload time.
  void tickPastUpload(TagProcessor& p) {
    clock_.SetWall(p.NextUpload() + 1s);
    p.OnTick(clock_.Now());
  }
  std::map<std::string, double> lastMetrics() {
    std::map<std::string, double> out;
    while (auto s = metrics_.TryReceive()) {
      out.clear();
      for (const auto& [k, sp] : *s->Points) out[k] = sp.Value;
    }
    return out;
  }

  core::FakeClock clock_{sec(kT0)};
  std::shared_ptr<FakeUploader> up_ = std::make_shared<FakeUploader>();
  std::shared_ptr<CountingReporter> rep_ = std::make_shared<CountingReporter>();
  core::Chan<tm::Sample> metrics_{64};
  TagNameSets names_{{}, {"uuid"}};
};

TEST_F(TagsTest, NameFiltersChangeNoCounter) {
  auto p = make();
  p->OnTag({1, "uuid", "x"});  // the default deny list
  names_.deny = {"user"};
  p->OnTag({1, "user", "app"});
  names_ = {{"db"}, {}};
  p->OnTag({1, "user", "app"});
  EXPECT_EQ(p->Admitted(), 0);
  p->OnTick(clock_.Now());
  EXPECT_TRUE(lastMetrics().empty());
  p->OnTag({1, "db", "shop"});
  EXPECT_EQ(p->Admitted(), 1);
}

TEST_F(TagsTest, SameTagTwiceIsAdmittedOnce) {
  auto p = make();
  p->OnTag({123, "db", "shop"});
  p->OnTag({123, "db", "shop"});
  EXPECT_EQ(p->Admitted(), 1);
  p->OnTick(clock_.Now());
  auto m = lastMetrics();
  EXPECT_EQ(m["agents.qv_pgsql_metrics.querytag.sketch.never_seen.tput"], 1);
  EXPECT_EQ(m["agents.qv_pgsql_metrics.querytag.sketch.definitely_seen.tput"], 1);
}

TEST_F(TagsTest, BudgetDiscardsWithoutRecording) {
  auto p = make();
  for (uint64_t id = 1; id <= 301; ++id) p->OnTag({id, "db", "shop"});
  EXPECT_EQ(p->Admitted(), 300);
  p->OnTick(clock_.Now());
  EXPECT_EQ(lastMetrics()["agents.qv_pgsql_metrics.querytag.discarded.tput"], 1);
  tickPastUpload(*p);  // uploads 300, budget 345
  EXPECT_EQ(p->Budget(), 345);
  p->OnTag({301, "db", "shop"});  // not in the sketch: admitted now
  EXPECT_EQ(p->Admitted(), 1);
}

TEST_F(TagsTest, PayloadGroupsValuesByKeyAndLeavesOutIdZero) {
  auto p = make();
  p->OnTag({5, "db", "a"});
  p->OnTag({5, "db", "b"});
  p->OnTag({5, "user", "u"});
  p->OnTag({0, "db", "z"});
  EXPECT_EQ(p->Admitted(), 4);  // id 0 spends budget too
  tickPastUpload(*p);
  ASSERT_EQ(up_->batches.size(), 1u);
  ASSERT_EQ(up_->batches[0].size(), 1u);
  const auto& q = up_->batches[0][0];
  EXPECT_EQ(q.Id, 5u);
  EXPECT_EQ(q.Tags->at("db"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(q.Tags->at("user"), (std::vector<std::string>{"u"}));
  EXPECT_EQ(lastMetrics()["agents.qv_pgsql_metrics.querytag.new.tput"], 4);
}

TEST_F(TagsTest, DryRunReportsButSendsNothing) {
  testlib::LogCapture log;
  auto p = make(/*dry_run=*/true);
  p->OnTag({5, "db", "a"});
  tickPastUpload(*p);
  EXPECT_TRUE(up_->batches.empty());
  EXPECT_EQ(rep_->reported, (std::vector<size_t>{1}));
  ResultLogger().Report({api_client::Query{}});
  EXPECT_TRUE(log.Has("Sent tags for 1 queries")) << log.Text();
  p->OnTag({6, "db", "a"});
  tickPastUpload(*p);  // the token came back at once
  EXPECT_EQ(rep_->reported.size(), 2u);
}

TEST_F(TagsTest, NothingForTenMinutesThenUploadAtNextTick) {
  auto p = make();
  for (int i = 0; i < 600; ++i) {
    clock_.Advance(1s);
    p->OnTick(clock_.Now());
  }
  EXPECT_TRUE(up_->batches.empty());
  p->OnTag({7, "db", "a"});
  clock_.Advance(1s);
  p->OnTick(clock_.Now());
  EXPECT_EQ(up_->batches.size(), 1u);
}

// The wall clock set back by a day after an upload: the next tick with tags
// uploads them, and the budget is not held used up (every further tag
// discarded) until the clock comes back to the upload time.
TEST_F(TagsTest, ClockSetBackDoesNotHoldUploads) {
  auto p = make();
  p->OnTag({1, "db", "a"});
  tickPastUpload(*p);
  ASSERT_EQ(up_->batches.size(), 1u);
  clock_.Advance(1s);
  p->OnTag({2, "db", "b"});
  p->OnTick(clock_.Now());
  EXPECT_EQ(up_->batches.size(), 1u) << "within the period";
  clock_.SetWall(clock_.Now() - 24h);
  p->OnTick(clock_.Now());
  EXPECT_EQ(up_->batches.size(), 2u) << "no upload after the clock was set back";
  EXPECT_LE(p->NextUpload() - clock_.Now(), 66s) << "the next period counts from the step";
}

TEST_F(TagsTest, BudgetGrowsToTheCeilingOverSixtyUploads) {
  auto p = make();
  uint64_t id = 1;
  std::vector<int> budgets;
  for (int u = 0; u < 62; ++u) {
    p->OnTag({id++, "db", "a"});
    tickPastUpload(*p);
    budgets.push_back(p->Budget());
  }
  EXPECT_EQ(budgets[0], 345);
  EXPECT_EQ(budgets[58], 2955);
  EXPECT_EQ(budgets[59], 3000);
  EXPECT_EQ(budgets[61], 3000);
}

TEST_F(TagsTest, UploadTimeBetween54And66Seconds) {
  for (double u : {0.0, 0.999999}) {
    ProcessTagsInputs in;
    in.api = up_;
    in.clock = &clock_;
    in.names = &names_;
    in.max_tag_slots = 1000;
    in.random = [u] { return u; };
    in.run_upload = [](std::function<void()> fn) { fn(); };
    TagProcessor p(std::move(in));
    p.OnTag({1, "db", "x"});
    auto at = p.NextUpload() + 1s;
    clock_.SetWall(at);
    p.OnTick(at);
    auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(p.NextUpload() - at).count();
    EXPECT_GE(gap, 54'000);
    EXPECT_LT(gap, 66'000);
  }
}

// The fault mended: a failed upload used to lose its tags for good (the
// sketch keeps them as seen). They go back into the pending table, are not
// admitted twice, and leave with the next upload.
TEST_F(TagsTest, FailedUploadPutsTagsBack) {
  auto p = make();
  p->OnTag({5, "db", "a"});
  p->OnTag({6, "db", "b"});
  up_->fail_next = true;
  tickPastUpload(*p);
  EXPECT_EQ(p->PendingTags(), 0u);  // still with the upload until the next tick
  p->OnTag({5, "db", "a"});         // a producer repeats it: definitely seen, not admitted
  EXPECT_EQ(p->Admitted(), 0);
  tickPastUpload(*p);
  ASSERT_EQ(up_->batches.size(), 2u);
  size_t tags = 0;
  for (const auto& q : up_->batches[1]) tags += q.Tags->at("db").size();
  EXPECT_EQ(tags, 2u);
  EXPECT_EQ(p->Budget(), 390);  // two uploads' growth; nothing spent twice
}

// Put back were the tags of every failed upload, also of one the service
// refused: refused again at each later upload, they filled the pending table
// and kept every new tag out for good. Only an upload without a verdict on
// the batch is tried again.
TEST_F(TagsTest, RefusedUploadIsNotTriedAgain) {
  struct Case {
    int status;  // 0: no answer
    bool again;
  } cases[] = {{0, true},    {500, true},  {503, true},  {429, true},   {408, true},
               {400, false}, {404, false}, {413, false}, {422, false}, {204, false}};
  for (const auto& c : cases) {
    up_ = std::make_shared<FakeUploader>();
    auto p = make();
    p->OnTag({5, "db", "a"});
    if (c.status == 0) {
      up_->fail_next = true;
    } else {
      up_->status_next = c.status;
    }
    tickPastUpload(*p);
    p->OnTag({6, "db", "b"});
    tickPastUpload(*p);
    ASSERT_EQ(up_->batches.size(), 2u) << c.status;
    std::set<uint64_t> ids;
    for (const auto& q : up_->batches[1]) ids.insert(q.Id);
    EXPECT_EQ(ids.count(5), c.again ? 1u : 0u) << c.status;
    EXPECT_EQ(ids.count(6), 1u) << c.status;
    EXPECT_EQ(p->PendingTags(), 0u) << c.status;
  }
}

TEST_F(TagsTest, SendWaitWhileAnUploadRuns) {
  ProcessTagsInputs in = heldUploadInputs();
  std::function<void()> held;  // the upload that has not finished
  in.run_upload = [&](std::function<void()> fn) { held = std::move(fn); };
  TagProcessor p(std::move(in));
  p.OnTag({1, "db", "x"});
  tickPastUpload(p);
  p.OnTag({2, "db", "y"});
  tickPastUpload(p);
  EXPECT_EQ(lastMetrics()["agents.qv_pgsql_metrics.querytag.send_wait.tput"], 1);
  held();  // the first upload ends and gives the token back
  tickPastUpload(p);
  EXPECT_EQ(up_->batches.size(), 1u);  // the second is handed to a new (held) upload
}

// An upload that cannot get a task (no thread to be had: the thread or
// memory limit) gives its tags and the upload token back, as a failed
// upload does: the next period sends them. Escaping, the failure left the
// token out, and no upload ever ran again.
TEST_F(TagsTest, UploadThatCannotGetATaskIsRetried) {
  ProcessTagsInputs in = heldUploadInputs();
  bool short_of_threads = true;
  in.run_upload = [&](std::function<void()> fn) {
    if (short_of_threads) throw std::system_error(EAGAIN, std::generic_category());
    fn();
  };
  TagProcessor p(std::move(in));
  p.OnTag({1, "db", "x"});
  EXPECT_NO_THROW(tickPastUpload(p));
  EXPECT_TRUE(up_->batches.empty());
  short_of_threads = false;
  tickPastUpload(p);
  ASSERT_EQ(up_->batches.size(), 1u);
  ASSERT_EQ(up_->batches[0].size(), 1u);
  EXPECT_EQ(up_->batches[0][0].Id, 1u);
  EXPECT_EQ(p.PendingTags(), 0u);
}

// The real client against the fake service: PUT /queries with the records,
// ids as decimal texts, and the task ending when its queue closes.
class TagsService : public api_client::testing::ApiTest {};

TEST_F(TagsService, ProcessTagsUploads) {
  TagNameSets names{{}, {"uuid"}};
  core::FakeClock clock{sec(kT0)};
  ProcessTagsInputs in;
  // Hand-offs: each send returns once the task took it, so tags and ticks
  // arrive in the order sent.
  in.tags = QueryTagsChan(0);
  in.ticks = core::Chan<core::WallTime>(0);
  in.api = agents::queries::ServiceQueries(client_);
  in.names = &names;
  in.clock = &clock;
  in.max_tag_slots = 1000;
  in.random = [] { return 0.5; };
  in.run_upload = [](std::function<void()> fn) { fn(); };
  auto tags = in.tags;
  auto ticks = in.ticks;
  std::thread task([in] { ProcessTags(in); });
  ticks.Send(clock.Now());  // a hand-off: returns once the task runs (its clock read done)
  tags.Send({4660, "db", "shop"});
  // A select may take a tick before a tag sent earlier: tick past three
  // upload times (uploads run inline in the task) and look at them all.
  for (int i = 0; i < 3; ++i) {
    clock.Advance(67s);
    ticks.Send(clock.Now());
  }
  tags.Close();
  task.join();
  std::map<std::string, std::string> seen;
  for (const auto& r : svc().Requests()) {
    EXPECT_EQ(r.method, "PUT");
    EXPECT_EQ(r.path, "/api/v2/queries");
    for (const auto& q : r.BodyJson()) {
      EXPECT_EQ(q["id"], "4660");
      for (const auto& [k, v] : q["tags"].items()) seen[k] = v[0];
    }
  }
  std::string all;
  for (const auto& r : svc().Requests()) all += r.body + "\n";
  EXPECT_EQ(seen, (std::map<std::string, std::string>{{"db", "shop"}})) << all;
}

}  // namespace
}  // namespace agents::dbagent
