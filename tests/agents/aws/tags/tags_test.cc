// tags_test.cc: cloud tags from loopback EC2/STS/RDS fakes (signatures
// checked) through the host tag synchroniser, on a manual ticker: the tag
// filter, the schedule, the failure count, the RDS resource name and a
// failed initialisation.
#include "agents/aws/tags/tags.h"

#include <gtest/gtest.h>

#include "agents/checkin/checkin.h"
#include "agents/checkin/harness.h"
#include "agents/common/retry.h"
#include "agents/tags/tags.h"
#include "core/task.h"
#include "testlib/fakeaws/aws_cli.h"
#include "testlib/fakeaws/fake_aws.h"
#include "testlib/fakeaws/fake_imds.h"

namespace agents::aws::tags {
namespace {

using namespace std::chrono_literals;
using agents::testing::WaitUntil;
using testlib::LogCapture;
using testlib::fakeaws::Answer;
using testlib::fakeaws::Call;
using testlib::fakeaws::Ec2Ok;
using testlib::fakeaws::FakeAws;
using testlib::fakeaws::FakeImds;
using testlib::fakeaws::QueryError;
using testlib::fakeaws::QueryOk;

// Exercises the tag readers at three levels: the plain functions that filter, decode and name
// things, the polling loop with a scripted fetch, and whole readers talking to local fakes. A
// reader runs on its own task, so the tests keep to one order: wait until it signals that it waits
// for ticks, tick, wait for the call or payload that the tick causes, then assert. Tags travel
// from a fake's XML answer through the decoder and filter into a source of the synchroniser, where
// a test looks for them by the subscriber's name. Ticks are stopped and the task joined before the
// objects it uses go away.
constexpr char kAccount[] = "210987654321";

// Gives a braced list a type, so that it can stand inside EXPECT_EQ, where a bare braced list is
// not an expression, as well as in a Response.
std::vector<std::pair<std::string, std::string>> kv(
    std::initializer_list<std::pair<std::string, std::string>> l) {
  return l;
}

// Lines at the level ("WARN", "INFO") that hold the text.
size_t grepAt(const LogCapture& log, std::string_view level, std::string_view text) {
  size_t n = 0;
  for (const auto& l : log.Grep(text)) {
    // The level is matched together with its brackets, so a line whose message merely contains the
    // word WARN does not count.
    if (l.find("[" + std::string(level) + "]") != std::string::npos) ++n;
  }
  return n;
}

// STS's answer naming the test account as the caller.
Answer callerIdentity() {
  // The ARN matters as much as the account: its second field, here "aws", becomes the partition of
  // the RDS resource name that the tests expect.
  return QueryOk("GetCallerIdentity",
                 std::string("<Arn>arn:aws:iam::") + kAccount + ":user/agent</Arn><Account>" + kAccount +
                     "</Account>",
                 testlib::fakeaws::kStsNs);
}

// Every RDS resource has the one tag team=db.
void answerTeamTag(FakeAws& aws) {
  // The answer does not depend on the resource asked for, so a test that cares about the name has
  // to read ResourceName from the recorded call.
  aws.OnQuery("rds", "ListTagsForResource", [](const Call&) {
    return QueryOk("ListTagsForResource", "<TagList><Tag><Key>team</Key><Value>db</Value></Tag></TagList>",
                   testlib::fakeaws::kRdsNs);
  });
}

// Waits at most 10 s, so a value that never comes fails the test instead of hanging it. Any status
// other than kOk, a timeout included, comes back as nullopt.
template <typename T>
std::optional<T> recv(core::Chan<T>& ch) {
  T v;
  if (ch.ReceiveFor(10s, &v) != core::RecvStatus::kOk) return std::nullopt;
  return v;
}

// The ticker a reader runs on, ticked by the test only while the reader
// waits for ticks.
class Ticks {
 public:
  Ticks() : src_(1), ticker_(core::polytick::NewManual(src_)) {}
  ~Ticks() { ticker_.Stop(); }
  // This name is also the source's name in the synchroniser: run() passes sub.Name() to AddSource,
  // and the tests ask HasTags("CloudTags"). The two must stay the same.
  core::polytick::Subscriber Subscribe() { return ticker_.Subscribe("CloudTags"); }
  // Time moves on by exactly one second before each delivery, so the number of ticks equals the
  // seconds passed and an interval of 3s means three ticks.
  void Tick() {
    t_ += 1s;
    ticker_.Deliver(t_);
  }
  // May be followed by further stops of the same ticker: a test stops it, the fixture's clean-up
  // does so again, and so does the destructor.
  void Stop() { ticker_.Stop(); }

 private:
  // Has to be declared before ticker_: members are built in declaration order, and the ticker is
  // made from this channel.
  core::Chan<core::WallTime> src_;
  core::polytick::Ticker ticker_;
  core::WallTime t_{std::chrono::seconds(1'700'000'000)};
};

// Of the eight tags the first and the last pass, in their given order. The six others fall to a
// blank in the key, an empty value, a slash in the key, "=" in the value, "@" in the value and an
// empty key, which is the total of 6 in the log.
TEST(ParseTags, OnlyValidTagsPass) {
  LogCapture log(6);
  Response r{Response::Kind::kEC2, kv({{"env", "prod"}, {"bad tag", "x"}, {"k", ""}, {"a/b", "1"},
                                       {"a", "b=c"}, {"user", "x@y"}, {"", "v"},
                                       {"ok.key,1:x_y#z-w", "V-1"}})};
  auto got = parseTags(r);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Key, "env");
  EXPECT_EQ(got[0].Value, "prod");
  EXPECT_EQ(got[1].Key, "ok.key,1:x_y#z-w");
  EXPECT_EQ(grepAt(log, "WARN", "tag bad tag=x skipped"), 1u);
  EXPECT_EQ(grepAt(log, "WARN", "tag k= skipped"), 1u);
  EXPECT_EQ(grepAt(log, "WARN", "tag a=b=c skipped"), 1u);
  EXPECT_EQ(log.Grep("total tag(s) skipped: 6").size(), 1u);
  EXPECT_TRUE(parseTags(Response{}).empty());
  // A second capture, begun after the skips above were logged, so that it can be required to stay
  // empty: with nothing skipped, not even a total of 0 is written.
  LogCapture quiet(6);
  EXPECT_TRUE(parseTags(Response{Response::Kind::kRDS, {}}).empty());
  EXPECT_TRUE(quiet.Lines().empty()) << "an answer without tags skips nothing";
}

// Each document goes to both decoders. The one meant for the other service must return an error
// rather than an empty list, or a wrong answer would look like a resource without tags.
TEST(Decode, AnswersAndWrongShapes) {
  ::aws::XmlAnswer x;
  ASSERT_TRUE(x.doc().load_string(
      "<DescribeTagsResponse xmlns=\"http://ec2.amazonaws.com/doc/2016-11-15/\"><requestId>r</requestId>"
      "<tagSet><item><resourceId>i-1</resourceId><resourceType>instance</resourceType>"
      "<key>env</key><value>prod</value></item></tagSet></DescribeTagsResponse>"));
  auto r = DecodeDescribeTags(x);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->tags, kv({{"env", "prod"}}));
  EXPECT_FALSE(DecodeListTagsForResource(x).ok());
  // Loading replaces the document held in x. This one has no xmlns where the first had one, so
  // decoding must not depend on the namespace being there.
  ASSERT_TRUE(x.doc().load_string("<ListTagsForResourceResponse><ListTagsForResourceResult><TagList>"
                                  "<Tag><Key>a</Key><Value>1</Value></Tag><Tag><Key>b</Key><Value/></Tag>"
                                  "</TagList></ListTagsForResourceResult></ListTagsForResourceResponse>"));
  r = DecodeListTagsForResource(x);
  ASSERT_TRUE(r.ok());
  // The decoder keeps a tag with an empty value, here b. Dropping it is the work of parseTags,
  // which also logs the skip.
  EXPECT_EQ(r->tags, kv({{"a", "1"}, {"b", ""}}));
  EXPECT_FALSE(DecodeDescribeTags(x).ok());
}

// The partition comes from the second field of the caller's ARN, not from the region, and the last
// field of the host info chooses between "db" and "cluster".
TEST(RDSResourceName, PartitionAndKind) {
  host::AWSHostInfo db{"", "cn-north-1", "mydb", "", "AWS/RDS", false};
  host::AWSHostInfo cluster{"", "us-gov-west-1", "agg", "", "AWS/RDS", true};
  EXPECT_EQ(RDSResourceName(db, "cn-north-1", "1", "arn:aws-cn:iam::1:user/a"),
            "arn:aws-cn:rds:cn-north-1:1:db:mydb");
  EXPECT_EQ(RDSResourceName(cluster, "us-gov-west-1", "1", "arn:aws-us-gov:sts::1:assumed-role/r/s"),
            "arn:aws-us-gov:rds:us-gov-west-1:1:cluster:agg");
  // The region argument wins over the host info's own cn-north-1. An ARN that is empty or has no
  // partition to read falls back to "aws".
  EXPECT_EQ(RDSResourceName(db, "eu-west-1", "1", ""), "arn:aws:rds:eu-west-1:1:db:mydb");
  EXPECT_EQ(RDSResourceName(db, "eu-west-1", "1", "garbage"), "arn:aws:rds:eu-west-1:1:db:mydb");
}

// The polling loop alone, with a scripted fetch.
class MonitorTest : public ::testing::Test {
 protected:
  // Runs monitor on a task; `script` gives each fetch's outcome (true: ok).
  void start(core::Duration interval, std::vector<bool> script) {
    // Set before the task starts, because the fetch reads script_ on that task without a lock.
    script_ = std::move(script);
    // Subscribed here rather than on the task, so the subscription exists before the test can send
    // its first tick.
    auto sub = ticks_.Subscribe();
    task_ = core::StartTask("monitor", [this, sub, interval] {
      monitor(out_, sub, interval, [this]() -> core::Result<Response> {
        size_t n = fetches_++;
        // Fetches past the end of the script succeed, so an empty script means that none fails.
        bool ok = n < script_.size() ? script_[n] : true;
        // Sent before the outcome is returned to monitor. Receiving it tells the test that the
        // fetch was made, not that its result has been handled; for that the tests wait on out_ or
        // done_.
        fetched_.Send(static_cast<int>(n));
        if (!ok) return core::Error("HTTP 500");
        return Response{Response::Kind::kEC2, kv({{"env", "prod"}})};
      }, [this] { waiting_.Set(); });
      done_.Set();
    });
    // monitor makes the callback that sets this latch when it is ready for ticks. Ticking earlier
    // would break the rule that ticks go to a waiting reader.
    ASSERT_TRUE(waiting_.WaitUntil(std::chrono::steady_clock::now() + 10s));
  }
  // Ticks once and waits for the fetch it causes.
  void tickAndFetch() {
    // For ticks that are due to fetch. A tick between two fetches has to use ticks_.Tick() alone,
    // or the receive below would wait its 10 s and fail.
    ticks_.Tick();
    ASSERT_TRUE(recv(fetched_).has_value());
  }

  // The join comes last: stopping the ticks is what lets the loop end, and the task uses the
  // fixture's members until it has ended.
  void TearDown() override {
    ticks_.Stop();
    out_.Close();
    task_.Join();
  }

  Ticks ticks_;
  TagSource out_{1};
  // Roomy enough that the fetch does not block when a test has not yet read the numbers of earlier
  // fetches.
  core::Chan<int> fetched_{100};
  std::vector<bool> script_;
  // Atomic because the reader's task counts while the test's thread reads.
  std::atomic<size_t> fetches_{0};
  core::Latch waiting_, done_;
  core::Task task_;
};

// With an interval of 3 s the fetches fall on ticks 1 and 1 + 3 = 4. Ticks 2 and 3 must pass
// without one, which the final count of 2 confirms.
TEST_F(MonitorTest, FirstFetchAtFirstTickThenEveryInterval) {
  start(3s, {});
  tickAndFetch();  // tick 1
  ASSERT_TRUE(recv(out_).has_value());
  ticks_.Tick();  // 2
  ticks_.Tick();  // 3
  tickAndFetch();  // 4
  auto p = recv(out_);
  ASSERT_TRUE(p.has_value());
  ASSERT_TRUE(p->Additions.has_value());
  EXPECT_EQ(p->Additions->size(), 1u);
  // The payload carries additions alone: Removals is left unset, which is different from an empty
  // list.
  EXPECT_FALSE(p->Removals.has_value());
  EXPECT_EQ(fetches_.load(), 2u);
  ticks_.Stop();
  ASSERT_TRUE(done_.WaitUntil(std::chrono::steady_clock::now() + 10s));
  // Counted again after the loop has ended, when no late fetch can still be on its way.
  EXPECT_EQ(fetches_.load(), 2u);
}

// monitor still signals that it is waiting and stays until the ticks stop; it just never fetches.
// The count is read after done_ is set, so a fetch still running could not be missed.
TEST_F(MonitorTest, BelowOneSecondNeverFetches) {
  start(500ms, {});
  for (int i = 0; i < 5; ++i) ticks_.Tick();
  ticks_.Stop();
  ASSERT_TRUE(done_.WaitUntil(std::chrono::steady_clock::now() + 10s));
  EXPECT_EQ(fetches_.load(), 0u);
}

// The count of failures goes 1, 2, back to 0 on the success, then 1, 2, 3, and the third in a row
// ends the loop. That makes five INFO lines and one WARN over six fetches; the seventh entry of
// the script is not reached.
TEST_F(MonitorTest, ThreeFailuresInARowEndTheReader) {
  LogCapture log(6);
  start(1s, {false, false, true, false, false, false, true});
  tickAndFetch();
  tickAndFetch();
  tickAndFetch();
  ASSERT_TRUE(recv(out_).has_value()) << "two failures carry on";
  tickAndFetch();
  tickAndFetch();
  EXPECT_FALSE(done_.IsSet());
  // That this sixth fetch happens at all shows that the two failures before it did not end the
  // loop.
  tickAndFetch();
  ASSERT_TRUE(done_.WaitUntil(std::chrono::steady_clock::now() + 10s));
  EXPECT_EQ(grepAt(log, "INFO", "fetching EC2/RDS tags failed: HTTP 500"), 5u);
  EXPECT_EQ(grepAt(log, "WARN", "EC2/RDS tags monitor: maximum error reattempts reached[3]. Exiting."), 1u);
}

// The readers against the fakes.
class ReaderTest : public agents::testing::ServiceTest {
 protected:
  // The fakes must be up before options() is called, since it copies their URLs. The identity
  // document supplies the instance id and the region that the EC2 reader is expected to use.
  void SetUp() override {
    ServiceTest::SetUp();
    auto a = FakeAws::Start();
    ASSERT_TRUE(a.ok());
    aws_ = std::move(*a);
    auto i = FakeImds::Start();
    ASSERT_TRUE(i.ok());
    imds_ = std::move(*i);
    imds_->Set("meta-data/instance-id", "i-0abc");
    imds_->Set("dynamic/instance-identity/document", R"({"instanceId":"i-0abc","region":"eu-west-1"})");
    // The setter hands back the look-up it replaces. TearDown restores that one, after the reader
    // that might still call this one has been joined.
    old_lookup_ = host::SetCnameLookup([](std::string_view n) -> core::Result<std::string> {
      return std::string(n);  // no name has an alias; no DNS query leaves the test
    });
  }
  void TearDown() override {
    stop();
    host::SetCnameLookup(old_lookup_);
    ServiceTest::TearDown();
  }
  // Reads the fakes' URLs at the time of the call, so a test that replaces aws_ must ask for new
  // options. The environment is a fixed map and the two configuration paths do not exist, which
  // keeps the machine's own AWS settings out of the test.
  Options options(std::map<std::string, std::string> extra = {}) {
    std::map<std::string, std::string> vars = {
        {"AWS_ACCESS_KEY_ID", testlib::fakeaws::kAccessKey},
        {"AWS_SECRET_ACCESS_KEY", testlib::fakeaws::kSecretKey},
        {"AWS_ENDPOINT_URL_EC2", aws_->Url()},
        {"AWS_ENDPOINT_URL_STS", aws_->Url()},
        {"AWS_ENDPOINT_URL_RDS", aws_->Url()},
        {"AWS_EC2_METADATA_SERVICE_ENDPOINT", imds_->Url()},
        {"AWS_CONFIG_FILE", "/nonexistent/aws-config"},
        {"AWS_SHARED_CREDENTIALS_FILE", "/nonexistent/aws-credentials"},
    };
    // An entry replaces a default of the same name or adds a new one. AWS_REGION is not among the
    // defaults, so the EC2 tests get their region from the instance's identity document.
    for (auto& [k, v] : extra) vars[k] = v;
    Options o;
    o.env = ::aws::Env::Fixed(vars);
    ::aws::RetryPolicy once;
    once.max_attempts = 1;  // the reader's own count of failures is under test
    o.retry = once;
    return o;
  }
  // One reader run: its ticker, its task and what the test waits on.
  struct Run {
    Ticks ticks;
    core::Latch waiting, done;
    core::Task task;
  };
  // Runs the reader as start-up does: the task closes the source and
  // unsubscribes when the reader returns.
  using Reader = std::function<void(TagSource, core::polytick::Subscriber, const Options&)>;
  Run& run(Options o, Reader reader) {
    stop();
    run_ = std::make_unique<Run>();
    // The callbacks hold this plain pointer. It stays valid for as long as they run, because
    // stop() joins the old task before run_ is replaced.
    Run* r = run_.get();
    // Overwrites whatever the caller had put in waiting. A test that needs its own step at that
    // moment wraps this callback inside its reader, as the cancelled-fetch test does.
    o.waiting = [r] { r->waiting.Set(); };
    auto sub = r->ticks.Subscribe();
    // The last run's source forgets its name on its own task once closed: a
    // run begun before that registered the name twice, which ends the process.
    EXPECT_TRUE(WaitUntil([&] { return !syncer_->Sources().contains(sub.Name()); }));
    TagSource src = syncer_->AddSource(sub.Name());
    r->task = core::StartTask("CloudTags", [r, o, reader, src, sub]() mutable {
      reader(src, sub, o);
      src.Close();
      sub.Unsubscribe();
      // Set last, so a test that has seen done knows that Close and Unsubscribe were called. The
      // synchroniser drops the name later, on its own task.
      r->done.Set();
    });
    return *r;
  }
  // Leaves run_ in place, so the Run& a test holds stays valid and a second call, such as
  // TearDown's, does no harm.
  void stop() {
    if (!run_) return;
    run_->ticks.Stop();
    run_->task.Join();
  }
  void waitForCalls(size_t n) { ASSERT_TRUE(aws_->WaitForCalls(n)) << aws_->Calls().size(); }
  bool waitFor(core::Latch& l) { return l.WaitUntil(std::chrono::steady_clock::now() + 10s); }

  std::unique_ptr<FakeAws> aws_;
  std::unique_ptr<FakeImds> imds_;
  host::CnameLookup old_lookup_;
  // Has no client, which is enough for tests that only ask whether tags arrived. A test that calls
  // SyncOnce and looks at the requests puts in a synchroniser with client_.
  std::shared_ptr<agents::tags::TagSyncer> syncer_ =
      std::make_shared<agents::tags::TagSyncer>(5, nullptr, "merge");
  // Declared last and so destroyed first, ahead of the synchroniser and the fakes that its task
  // works with.
  std::unique_ptr<Run> run_;
};

TEST_F(ReaderTest, EC2TagsReachTheService) {
  // Replaced before run(), which registers the source with whatever synchroniser is in place at
  // that time.
  syncer_ = std::make_shared<agents::tags::TagSyncer>(5, client_, "merge");
  aws_->ExpectRegion("eu-west-1");
  aws_->OnQuery("ec2", "DescribeTags", [](const Call&) {
    return Ec2Ok("DescribeTags",
                 "<tagSet><item><resourceId>i-0abc</resourceId><resourceType>instance</resourceType>"
                 "<key>env</key><value>prod</value></item>"
                 "<item><resourceId>i-0abc</resourceId><resourceType>instance</resourceType>"
                 "<key>bad tag</key><value>x</value></item>"
                 "<item><resourceId>i-0abc</resourceId><resourceType>instance</resourceType>"
                 "<key>k</key><value></value></item></tagSet>");
  });
  LogCapture log(6);
  Run& r = run(options(), [](TagSource s, core::polytick::Subscriber sub, const Options& o) {
    MonitorEC2Tags(s, sub, 1800s, o);
  });
  ASSERT_TRUE(waitFor(r.waiting));
  r.ticks.Tick();
  waitForCalls(1);
  // The payload reaches the synchroniser on another task. Syncing without this wait could find
  // nothing to send.
  ASSERT_TRUE(WaitUntil([&] { return syncer_->HasTags("CloudTags"); }));
  syncer_->SyncOnce();
  auto sent = RequestsTo("/hosts/5/tags");
  ASSERT_EQ(sent.size(), 1u);
  // Of the three tags in the answer just env is sent: "bad tag" has a blank in its key and k has
  // no value, which gives the logged total of 2.
  EXPECT_EQ(sent[0].BodyJson()["additions"], core::Json::parse(R"([{"key":"env","value":"prod"}])"))
      << sent[0].body;
  auto call = aws_->Calls("DescribeTags").at(0);
  // The filter limits the answer to this instance, whose id came from the metadata fake.
  EXPECT_EQ(call.params, (testlib::fakeaws::Params{{"Filter.1.Name", "resource-id"},
                                                   {"Filter.1.Value.1", "i-0abc"}}));
  EXPECT_EQ(call.region, "eu-west-1");
  EXPECT_TRUE(aws_->Refused().empty());
  EXPECT_EQ(log.Grep("tag bad tag=x skipped").size(), 1u);
  EXPECT_EQ(log.Grep("total tag(s) skipped: 2").size(), 1u);
  r.ticks.Stop();
  ASSERT_TRUE(waitFor(r.done));
}

// The 200 in third place resets the count, so the reader survives two failures, starts again at 1
// and ends on the sixth fetch.
TEST_F(ReaderTest, EC2ServerErrorsCountPerFetch) {
  std::vector<int> statuses = {500, 500, 200, 500, 500, 500};
  auto n = std::make_shared<std::atomic<size_t>>(0);
  aws_->OnQuery("ec2", "DescribeTags", [statuses, n](const Call&) {
    // Calls beyond the list repeat its last status. The counter is shared and atomic because the
    // handler runs outside the test's thread.
    int s = statuses.at(std::min((*n)++, statuses.size() - 1));
    if (s != 200) return QueryError(s, "InternalError", "try later");
    return Ec2Ok("DescribeTags", "<tagSet/>");
  });
  LogCapture log(6);
  Run& r = run(options(), [](TagSource s, core::polytick::Subscriber sub, const Options& o) {
    MonitorEC2Tags(s, sub, 1s, o);
  });
  ASSERT_TRUE(waitFor(r.waiting));
  for (size_t i = 1; i <= statuses.size(); ++i) {
    r.ticks.Tick();
    // The number of calls equals the number of fetches because options() allows one try per
    // request. With retries, a failing fetch would make several calls.
    waitForCalls(i);
    if (i == 3) {
      // A success sends its (empty) list before the next tick.
      ASSERT_TRUE(WaitUntil([&] { return syncer_->HasTags("CloudTags"); }));
    }
    if (i < statuses.size()) {
      EXPECT_FALSE(r.done.IsSet()) << "after fetch " << i;
    }
  }
  ASSERT_TRUE(waitFor(r.done));
  EXPECT_EQ(log.Grep("fetching EC2/RDS tags failed:").size(), 5u);
  EXPECT_EQ(grepAt(log, "WARN", "EC2/RDS tags monitor: maximum error reattempts reached[3]. Exiting."), 1u);
  // The done signal can come just before the source is closed on the way out.
  EXPECT_TRUE(WaitUntil([&] { return !syncer_->Sources()["CloudTags"]; })) << "the source was closed";
}

// The reader returns before it ever waits for a tick, so the test waits for done instead of
// waiting, and neither fake may have been called.
TEST_F(ReaderTest, EC2WithoutMetadataStopsAtOnce) {
  LogCapture log(6);
  Run& r = run(options({{"AWS_EC2_METADATA_DISABLED", "true"}}),
               [](TagSource s, core::polytick::Subscriber sub, const Options& o) {
                 MonitorEC2Tags(s, sub, 1s, o);
               });
  ASSERT_TRUE(waitFor(r.done));
  EXPECT_EQ(log.Grep("EC2 GetInstanceIdentity failed: EC2 metadata not available or agent not running "
                     "within an EC2 instance").size(), 1u);
  EXPECT_TRUE(imds_->Log().empty());
  EXPECT_TRUE(aws_->Calls().empty());
}

// The resource name carries the caller's partition, the host's region (or
// the configured one) and ":cluster:" for a cluster endpoint.
TEST_F(ReaderTest, RDSResourceNames) {
  // The three cases take the region from three places: the awsRegion credential, the endpoint's
  // host name, and the configured AWS_REGION when the host gives none.
  struct Case {
    host::Credentials creds;
    std::string arn_partition, aws_region, want_region, want;
  } cases[] = {
      {{{"host", "10.0.0.9"}, {"awsRDSInstanceId", "mydb"}, {"awsRegion", "cn-north-1"}}, "aws-cn",
       "", "cn-north-1", std::string("arn:aws-cn:rds:cn-north-1:") + kAccount + ":db:mydb"},
      {{{"host", "agg.cluster-abc123.cn-north-1.rds.amazonaws.com"}}, "aws-cn", "", "cn-north-1",
       std::string("arn:aws-cn:rds:cn-north-1:") + kAccount + ":cluster:agg"},
      {{{"host", "10.0.0.9"}, {"awsRDSInstanceId", "mydb"}}, "aws", "eu-central-1", "eu-central-1",
       std::string("arn:aws:rds:eu-central-1:") + kAccount + ":db:mydb"},
  };
  for (const auto& c : cases) {
    // The old reader must be gone before its fake is replaced. The new fake starts with no calls,
    // so the counts below begin at zero for each case.
    stop();
    aws_ = std::move(*FakeAws::Start());
    std::string partition = c.arn_partition;
    aws_->OnQuery("sts", "GetCallerIdentity", [partition](const Call&) {
      return QueryOk("GetCallerIdentity",
                     "<Arn>arn:" + partition + ":iam::" + kAccount + ":user/agent</Arn>"
                     "<UserId>AIDAEXAMPLE</UserId><Account>" + kAccount + "</Account>",
                     testlib::fakeaws::kStsNs);
    });
    aws_->OnQuery("rds", "ListTagsForResource", [](const Call&) {
      return QueryOk("ListTagsForResource",
                     "<TagList><Tag><Key>team</Key><Value>db</Value></Tag></TagList>",
                     testlib::fakeaws::kRdsNs);
    });
    // In the cases that expect cn-north-1 the configured region is us-east-1, so a reader that
    // preferred the configuration over the host's own region would fail.
    std::map<std::string, std::string> extra = {{"AWS_REGION", c.aws_region.empty() ? "us-east-1" : c.aws_region}};
    Run& r = run(options(extra), [creds = c.creds](TagSource s, core::polytick::Subscriber sub, const Options& o) {
      MonitorRDSTags(s, sub, 60s, creds, nullptr, o);
    });
    ASSERT_TRUE(waitFor(r.waiting)) << c.want;
    r.ticks.Tick();
    // One call for the caller identity, made before the reader waits, and one for the tags, made
    // by the tick.
    waitForCalls(2);
    auto list = aws_->Calls("ListTagsForResource");
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].params.at("ResourceName"), c.want);
    EXPECT_EQ(list[0].region, c.want_region);
    EXPECT_TRUE(aws_->Refused().empty());
    ASSERT_TRUE(WaitUntil([&] { return syncer_->HasTags("CloudTags"); }));
    r.ticks.Stop();
    ASSERT_TRUE(waitFor(r.done));
    // A fresh synchroniser, so that HasTags in the next case cannot be satisfied by this case's
    // tags.
    syncer_ = std::make_shared<agents::tags::TagSyncer>(5, nullptr, "merge");
  }
}

// The host is no RDS endpoint and no instance id is given. The same failure has to show in the
// check-in status, the log and the feature's record, and before any AWS call is made.
TEST_F(ReaderTest, RDSUnidentifiedHostFailsInitialisation) {
  LogCapture log(6);
  auto feature = features::Register("Cloud Tags", "cloud tags");
  Run& r = run(options(), [feature](TagSource s, core::polytick::Subscriber sub, const Options& o) {
    MonitorRDSTags(s, sub, 60s, {{"host", "db.internal"}}, feature, o);
  });
  ASSERT_TRUE(waitFor(r.done));
  EXPECT_EQ(checkin::Default().Status("MonitorRDSTags"), "Error");
  std::string want =
      "Cloud tags enabled but failed to initialize: host \"db.internal\" in unrecognized domain and "
      "creds[awsRDSInstanceId]=\"\": InstanceIdentifier is blank";
  EXPECT_EQ(grepAt(log, "WARN", want), 1u);
  bool found = false;
  for (const auto& r : features::Default().Records()) {
    if (r.Name != "Cloud Tags") continue;
    found = true;
    EXPECT_EQ(r.State, "Failed");
    EXPECT_EQ(r.Severity, "error");
    EXPECT_EQ(r.StateExtra, want);
  }
  // Without this the loop would pass even if no record of that name existed.
  EXPECT_TRUE(found);
  EXPECT_TRUE(aws_->Calls().empty());
}

// A 403 is a refusal that asking again would not cure, so it ends the reader at once, unlike the
// 5xx and throttling answers in the next test.
TEST_F(ReaderTest, RDSCallerIdentityErrorFailsInitialisation) {
  aws_->OnQuery("sts", "GetCallerIdentity",
                [](const Call&) { return QueryError(403, "AccessDenied", "not allowed"); });
  LogCapture log(6);
  Run& r = run(options({{"AWS_REGION", "eu-west-1"}}), [](TagSource s, core::polytick::Subscriber sub, const Options& o) {
    MonitorRDSTags(s, sub, 60s, {{"host", "db1.abc.eu-west-1.rds.amazonaws.com"}}, nullptr, o);
  });
  ASSERT_TRUE(waitFor(r.done));
  EXPECT_EQ(log.Grep("RDS instance db1 at region eu-west-1").size(), 1u);
  EXPECT_EQ(grepAt(log, "WARN", "Cloud tags enabled but failed to initialize: STS GetCallerIdentity: HTTP 403"), 1u);
  EXPECT_EQ(checkin::Default().Status("MonitorRDSTags"), "Error");
}

// A caller identity that could not be had at start (a 5xx or throttling
// answer) is asked for again by the first fetch: the tags then arrive. It
// ended the reader for the agent's life as a failed initialisation.
TEST_F(ReaderTest, RDSCallerIdentityPassingFailureIsAskedAgainByTheFetch) {
  // 400 with a throttling code; 0: the connection closed with no answer, on
  // every try of the call until the reader waits for its first tick.
  for (int status : {500, 400, 0}) {
    stop();
    aws_ = std::move(*FakeAws::Start());
    auto n = std::make_shared<std::atomic<int>>(0);
    auto answering = std::make_shared<std::atomic<bool>>(false);
    aws_->OnQuery("sts", "GetCallerIdentity", [n, answering, status](const Call&) {
      // Counted before the drop below. Once answering is set in the status 0 case, the next call
      // is therefore no longer the first and gets the identity.
      const bool first = (*n)++ == 0;
      if (status == 0 && !*answering) return Answer::Drop();
      if (first) return QueryError(status, status == 500 ? "InternalError" : "Throttling", "try later");
      return callerIdentity();
    });
    answerTeamTag(*aws_);
    // The default check-in table is shared between tests, and an earlier one may have left "Error"
    // there. Starting from OK gives the later check a meaning.
    checkin::Update("MonitorRDSTags", checkin::kOK, "");
    LogCapture log(6);
    Run& r = run(options({{"AWS_REGION", "eu-west-1"}}), [](TagSource s, core::polytick::Subscriber sub,
                                                             const Options& o) {
      MonitorRDSTags(s, sub, 60s, {{"host", "db1.abc.eu-west-1.rds.amazonaws.com"}}, nullptr, o);
    });
    ASSERT_TRUE(waitFor(r.waiting)) << status;
    EXPECT_FALSE(r.done.IsSet());
    EXPECT_TRUE(log.Grep("Cloud tags enabled but failed to initialize").empty()) << status;
    EXPECT_EQ(checkin::Default().Status("MonitorRDSTags"), "OK");
    // How many tries a dropped connection takes before the reader waits is not fixed, so the calls
    // are counted from here. The tick then adds two: the identity asked for again and the tag
    // list.
    const size_t before = aws_->Calls().size();
    *answering = true;
    r.ticks.Tick();
    waitForCalls(before + 2);
    auto list = aws_->Calls("ListTagsForResource");
    ASSERT_EQ(list.size(), 1u) << status;
    EXPECT_EQ(list[0].params.at("ResourceName"), std::string("arn:aws:rds:eu-west-1:") + kAccount + ":db:db1");
    ASSERT_TRUE(WaitUntil([&] { return syncer_->HasTags("CloudTags"); })) << status;
    r.ticks.Stop();
    ASSERT_TRUE(waitFor(r.done));
    syncer_ = std::make_shared<agents::tags::TagSyncer>(5, nullptr, "merge");
  }
}

// A database host whose name could not be resolved for the moment (no name
// server answered, a query timed out) is identified again after the retry
// waits, told once: the tags then arrive. It ended the reader for the
// agent's life as a failed initialisation ("not RDS"). A stop during the
// waits ends the reader quietly.
TEST_F(ReaderTest, RDSHostNotResolvedForNowIsIdentifiedAgain) {
  aws_->OnQuery("sts", "GetCallerIdentity", [](const Call&) { return callerIdentity(); });
  answerTeamTag(*aws_);
  // The resolved pass goes first, while the fake has no calls yet, so its counts of 2 calls and 1
  // list request need no offset.
  for (bool stopped : {false, true}) {
    SCOPED_TRACE(stopped ? "stopped while waiting" : "resolved later");
    auto asked = std::make_shared<std::atomic<int>>(0);
    host::CnameLookup prev = host::SetCnameLookup([asked](std::string_view n) -> core::Result<std::string> {
      if (n != "db.example") return std::string(n);
      // The first two look-ups fail in different passing ways and the third gives an alias, so the
      // reader waits exactly twice. The alias ends in a dot, as DNS names can, and must still be
      // recognised as db1 in eu-west-1.
      int k = (*asked)++;
      if (k == 0) return host::ErrTemporary().WrapAs("lookup db.example: server misbehaving or timed out");
      if (k == 1) return core::ErrTimeout().WrapAs("lookup db.example: i/o timeout");
      return std::string("db1.abc.eu-west-1.rds.amazonaws.com.");
    });
    checkin::Update("MonitorRDSTags", checkin::kOK, "");
    LogCapture log(6);
    core::FakeClock clock;
    // The agent's stop: its ticker's stop context, then its ticks.
    auto [ctx, cancel] = core::WithCancel(core::Context::Background());
    Options o = options({{"AWS_REGION", "eu-west-1"}});
    // Retry waits run on this clock and pass only when the test advances it. The reader must be
    // stopped before the clock goes out of scope, which stop() at the end of the pass sees to.
    o.clock = &clock;
    o.ctx = ctx;
    Run& r = run(o, [](TagSource s, core::polytick::Subscriber sub, const Options& o) {
      MonitorRDSTags(s, sub, 60s, {{"host", "db.example"}}, nullptr, o);
    });
    // Each wait of the reader's is let pass, or ended by the stop.
    int waits = 0;
    while (WaitUntil([&] { return r.waiting.IsSet() || r.done.IsSet() || clock.PendingTimers() > 0; }) &&
           !r.waiting.IsSet() && !r.done.IsSet()) {
      // Raised before the delay is worked out: the first wait asks for NextRetryDelay(0), the
      // second for NextRetryDelay(1).
      ++waits;
      if (stopped) {
        cancel();
        r.ticks.Stop();
        break;
      }
      // Just that wait's pause: a longer step would also let pass the next
      // wait, should the retry make it before the step ends.
      clock.Advance(agents::common::NextRetryDelay(static_cast<int64_t>(waits) - 1));
    }
    if (stopped) {
      ASSERT_TRUE(waitFor(r.done));
      // The stop came during the first wait, so the name must not be looked up a second time.
      EXPECT_EQ(*asked, 1);
    } else {
      ASSERT_TRUE(waitFor(r.waiting));
      EXPECT_EQ(waits, 2);
      EXPECT_EQ(log.Grep("RDS instance db1 at region eu-west-1").size(), 1u);
      r.ticks.Tick();
      waitForCalls(2);
      auto list = aws_->Calls("ListTagsForResource");
      ASSERT_EQ(list.size(), 1u);
      EXPECT_EQ(list[0].params.at("ResourceName"), std::string("arn:aws:rds:eu-west-1:") + kAccount + ":db:db1");
      ASSERT_TRUE(WaitUntil([&] { return syncer_->HasTags("CloudTags"); }));
    }
    // The one warning carries the first error's text. The second failure, an i/o timeout, is not
    // reported, although its message differs.
    EXPECT_EQ(grepAt(log, "WARN",
                     "RDS tags: RDS host not identified yet, will keep trying: host \"db.example\" could not be "
                     "resolved for now: lookup db.example: server misbehaving or timed out"),
              1u);
    EXPECT_EQ(log.Grep("[WARN]").size(), 1u) << ::testing::PrintToString(log.Grep("[WARN]"));
    EXPECT_TRUE(log.Grep("Cloud tags enabled but failed to initialize").empty());
    EXPECT_EQ(checkin::Default().Status("MonitorRDSTags"), "OK");
    stop();
    // Put back after stop(), since a running reader could still call the scripted look-up.
    host::SetCnameLookup(prev);
    syncer_ = std::make_shared<agents::tags::TagSyncer>(5, nullptr, "merge");
  }
}

// The look-up that the agent's stop cancelled is no failure of the reader's:
// the reader ends without a warning and without failing its check-in.
TEST_F(ReaderTest, RDSCallerIdentityCancelledByTheStopEndsQuietly) {
  // The same refusal that fails initialisation in the test above. Here the context is cancelled
  // before the reader starts, so no warning or "Error" may follow from it.
  aws_->OnQuery("sts", "GetCallerIdentity",
                [](const Call&) { return QueryError(403, "AccessDenied", "not allowed"); });
  checkin::Update("MonitorRDSTags", checkin::kOK, "");
  LogCapture log(6);
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  cancel();
  Options o = options({{"AWS_REGION", "eu-west-1"}});
  o.ctx = ctx;
  Run& r = run(o, [](TagSource s, core::polytick::Subscriber sub, const Options& o) {
    MonitorRDSTags(s, sub, 60s, {{"host", "db1.abc.eu-west-1.rds.amazonaws.com"}}, nullptr, o);
  });
  ASSERT_TRUE(waitFor(r.done));
  EXPECT_TRUE(log.Grep("[WARN]").empty()) << ::testing::PrintToString(log.Grep("[WARN]"));
  EXPECT_EQ(checkin::Default().Status("MonitorRDSTags"), "OK");
}

// A fetch that the agent's stop cancelled is no failed fetch either: the
// reader ends without telling one, whichever reader it is.
TEST_F(ReaderTest, AFetchCancelledByTheStopEndsTheReaderQuietly) {
  struct Case {
    const char* name;
    Reader reader;
  };
  const Case cases[] = {
      {"ec2", [](TagSource s, core::polytick::Subscriber sub, const Options& o) { MonitorEC2Tags(s, sub, 60s, o); }},
      {"rds", [](TagSource s, core::polytick::Subscriber sub, const Options& o) {
         MonitorRDSTags(s, sub, 60s, {{"host", "db1.abc.eu-west-1.rds.amazonaws.com"}}, nullptr, o);
       }}};
  // The RDS reader needs this answer to get through initialisation to its first wait. The tag
  // requests have no answer set, as the fetch is meant to be cancelled.
  aws_->OnQuery("sts", "GetCallerIdentity", [](const Call&) {
    return QueryOk("GetCallerIdentity",
                   std::string("<Arn>arn:aws:iam::") + kAccount + ":user/agent</Arn>"
                   "<UserId>AIDAEXAMPLE</UserId><Account>" + kAccount + "</Account>",
                   testlib::fakeaws::kStsNs);
  });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log(6);
    auto [ctx, cancel] = core::WithCancel(core::Context::Background());
    Options o = options({{"AWS_REGION", "eu-west-1"}});
    o.ctx = ctx;
    // Cancelled as the reader begins to wait for its first tick: the fetch
    // that tick starts meets a stop already under way.
    Run& r = run(o, [&c, cancel = cancel](TagSource s, core::polytick::Subscriber sub, const Options& given) {
      Options o = given;
      o.waiting = [cancel, set = given.waiting] {
        // Cancelled before the latch is set: the test ticks only after seeing the latch, so the
        // fetch cannot start ahead of the stop.
        cancel();
        if (set) set();
      };
      c.reader(s, sub, o);
    });
    ASSERT_TRUE(waitFor(r.waiting));
    r.ticks.Tick();
    // The ticks are not stopped here, so the reader has to end because of the cancelled context
    // alone.
    EXPECT_TRUE(waitFor(r.done)) << "the reader waits for the next tick";
    EXPECT_TRUE(log.Grep("fetching EC2/RDS tags failed").empty()) << log.Text();
    EXPECT_TRUE(log.Grep("[WARN]").empty()) << log.Text();
  }
}

}  // namespace
}  // namespace agents::aws::tags

namespace agents::aws::tags {
namespace {

// A manual cross-check, not run by default (CI does not have awscli): the
// published client reads the fakes' answers and passes their signature
// check. Run with --gtest_also_run_disabled_tests where `aws` is installed.
TEST(AwsCli, DISABLED_ReadsTheFakesAnswers) {
  if (!testlib::fakeaws::AwsCliInstalled()) GTEST_SKIP() << "no awscli";
  auto f = FakeAws::Start();
  ASSERT_TRUE(f.ok());
  auto& fake = **f;
  fake.OnQuery("ec2", "DescribeTags", [](const Call&) {
    return Ec2Ok("DescribeTags",
                 "<tagSet><item><resourceId>i-0abc</resourceId><resourceType>instance</resourceType>"
                 "<key>env</key><value>prod</value></item></tagSet>");
  });
  fake.OnQuery("sts", "GetCallerIdentity", [](const Call&) {
    return QueryOk("GetCallerIdentity",
                   std::string("<Arn>arn:aws-cn:iam::") + kAccount + ":user/agent</Arn><UserId>AIDA</UserId>"
                   "<Account>" + kAccount + "</Account>", testlib::fakeaws::kStsNs);
  });
  fake.OnQuery("rds", "ListTagsForResource", [](const Call&) {
    return QueryOk("ListTagsForResource", "<TagList><Tag><Key>team</Key><Value>db</Value></Tag></TagList>",
                   testlib::fakeaws::kRdsNs);
  });
  auto run = [&](const std::string& args) { return testlib::fakeaws::RunAwsCli(fake.Url(), args); };
  auto tags = core::Json::parse(run("ec2 describe-tags --filters Name=resource-id,Values=i-0abc"), nullptr, false);
  // The client turns the XML's tagSet, item and key into its own "Tags" and "Key", so finding them
  // shows that it parsed the fake's answer.
  EXPECT_EQ(tags["Tags"][0]["Key"], "env") << tags.dump();
  EXPECT_EQ(tags["Tags"][0]["Value"], "prod");
  auto who = core::Json::parse(run("sts get-caller-identity"), nullptr, false);
  EXPECT_EQ(who["Account"], kAccount) << who.dump();
  auto rds = core::Json::parse(run("rds list-tags-for-resource --resource-name arn:aws:rds:eu-west-1:1:db:x"),
                               nullptr, false);
  EXPECT_EQ(rds["TagList"][0]["Key"], "team") << rds.dump();
  // gtest evaluates the streamed message only when the check fails, so front() is not called on an
  // empty list.
  EXPECT_TRUE(fake.Refused().empty()) << fake.Refused().front();
  // The client sends its filter under the same parameter name that the EC2 reader's test expects,
  // which ties that expectation to the real wire format.
  EXPECT_EQ(fake.Calls("DescribeTags").at(0).params.at("Filter.1.Value.1"), "i-0abc");
}

}  // namespace
}  // namespace agents::aws::tags
