// monitor_test.cc: Monitor end to end against the fake API, with a fake
// clock and manual minute tickers: set-up failures, the per-metric
// decisions, removal of single metrics, the sender's minute, the ending.
#include "agents/gcp/monitor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "gcp/fake_google.h"
#include "testlib/fdlimit/no_spare_descriptors.h"
#include "testlib/logcapture/log_capture.h"

namespace agents::gcp {
namespace {

using gcp_test::Answer;
using gcp_test::Recorded;
using std::chrono::seconds;

constexpr int64_t k1000 = 1714557600;  // 2024-05-01 10:00:00 UTC
core::WallTime At(int h, int m, int s) { return core::WallTime(seconds(k1000 + (h - 10) * 3600 + m * 60 + s)); }
std::string Rfc(int h, int m, int s) { return ::gcp::FormatTimestamp(At(h, m, s)); }
constexpr core::Duration kBound = std::chrono::seconds(20);  // a hang guard, not a timing

// Manual minute tickers, one per name, fed by the test.
class Tickers {
 public:
  core::polytick::Ticker Make(const std::string& name, core::Duration offset) {
    core::Chan<core::WallTime> src(1);
    auto t = core::polytick::NewManual(src);
    std::lock_guard lk(mu_);
    m_.insert_or_assign(name, Entry{src, t, offset});
    return t;
  }
  // Waits until the ticker of that name exists and its subscription takes
  // ticks (a tick sent before the poller reads its queue would be lost).
  bool Wait(const std::string& name) {
    auto until = std::chrono::steady_clock::now() + kBound;
    while (std::chrono::steady_clock::now() < until) {
      {
        std::lock_guard lk(mu_);
        auto it = m_.find(name);
        if (it != m_.end() && it->second.ticker.IsListening(name)) return true;
      }
      std::this_thread::yield();
    }
    return false;
  }
  void Tick(const std::string& name, core::WallTime t) {
    core::Chan<core::WallTime> src;
    {
      std::lock_guard lk(mu_);
      src = m_.at(name).src;
    }
    src.Send(t);
  }
  std::map<std::string, core::Duration> Offsets() {
    std::lock_guard lk(mu_);
    std::map<std::string, core::Duration> out;
    for (auto& [k, v] : m_) out[k] = v.offset;
    return out;
  }

 private:
  struct Entry {
    core::Chan<core::WallTime> src;
    core::polytick::Ticker ticker;
    core::Duration offset;
  };
  std::mutex mu_;
  std::map<std::string, Entry> m_;
};

struct Desc {
  const char* path;
  const char* unit;
  const char* value_type;
  const char* kind;
};

std::string Descriptors(const std::vector<Desc>& ds) {
  core::Json list = core::Json::array();
  for (const auto& d : ds) {
    list.push_back({{"type", std::string("cloudsql.googleapis.com/database/") + d.path},
                    {"unit", d.unit},
                    {"valueType", d.value_type},
                    {"metricKind", d.kind}});
  }
  return core::DumpJson(core::Json{{"metricDescriptors", list}});
}

std::string Gauge(const std::string& end, const std::string& value) {
  return R"({"timeSeries":[{"points":[{"interval":{"endTime":")" + end + R"("},"value":)" + value + "}]}]}";
}
std::string Delta(const std::string& start, const std::string& end, const std::string& value) {
  return R"({"timeSeries":[{"points":[{"interval":{"startTime":")" + start + R"(","endTime":")" + end +
         R"("},"value":)" + value + "}]}]}";
}

// The metric path of a timeSeries request's filter ("up" for ".../database/up").
std::string PathOf(const Recorded& r) {
  std::string f = gcp_test::Param(r.query, "filter");
  const std::string pre = "metric.type=\"cloudsql.googleapis.com/database/";
  if (f.rfind(pre, 0) != 0) return "";
  return f.substr(pre.size(), f.find('"', pre.size()) - pre.size());
}

class MonitorTest : public ::testing::Test {
 protected:
  MonitorTest() : clock_(At(10, 5, 0)), table_(clock_) {}

  MonitorOptions Options(bool with_key = true) {
    (void)with_key;
    return OptionsFor(g_);
  }
  // The same against another stand-in.
  MonitorOptions OptionsFor(gcp_test::FakeGoogle& g) {
    MonitorOptions o;
    ::gcp::ClientOptions c{g.Settings(), xnet::DefaultClient(), &clock_};
    c.settings.well_known_file = gcp_test::TempDir("mon-none") + "/absent.json";
    o.client = c;
    o.clock = &clock_;
    o.new_ticker = [this](const std::string& n, core::Duration off) { return tickers_.Make(n, off); };
    o.on_poll = [this](const std::string& name, bool removed) { polls_.Send({name, removed}); };
    return o;
  }
  std::string KeyFile() { return g_.ServiceAccountFile(gcp_test::TempDir("mon")); }

  // Runs Monitor on a task of its own.
  void Start(MonitorOptions o, ResourceDescriptor r = {"proj-1", MonitoredResourceType::kCloudSqlDatabase, "db-1"}) {
    auto [ctx, cancel] = core::WithCancel(core::Context::Background());
    cancel_ = cancel;
    state_ = table_.Start("StackDriver");
    task_ = std::thread([this, ctx = ctx, o = std::move(o), r, key = KeyFile()]() mutable {
      result_ = Monitor(ctx, key, 42, r, metrics_, state_, std::move(o));
      done_.Close();
    });
  }
  std::pair<std::string, bool> NextPoll() {
    std::pair<std::string, bool> p;
    EXPECT_EQ(polls_.ReceiveFor(kBound, &p), core::RecvStatus::kOk);
    return p;
  }
  void Finish() {
    if (cancel_) cancel_();
    if (task_.joinable()) task_.join();
  }
  ~MonitorTest() override { Finish(); }

  gcp_test::FakeGoogle g_;
  core::FakeClock clock_;
  checkin::Table table_;
  checkin::StatePtr state_;
  Tickers tickers_;
  core::Chan<std::pair<std::string, bool>> polls_{64};
  core::Chan<core::telemetry::Sample> metrics_{200};
  core::Chan<int> done_{0};
  std::function<void()> cancel_;
  std::thread task_;
  core::Status result_ = core::Ok();
};

TEST_F(MonitorTest, NoCredentialsFailsAtOnce) {
  testlib::LogCapture log;
  auto o = Options();
  auto st = Monitor(core::Context::Background(), "", 1, {"proj-1", MonitoredResourceType::kCloudSqlDatabase, "db-1"},
                    metrics_, nullptr, o);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text().rfind("StackDriver NewMetricClient failed: could not find default credentials:", 0), 0u)
      << st.error().text();
  EXPECT_NE(st.error().text().find("NO_GCE_CHECK=true"), std::string::npos);
  EXPECT_EQ(g_.service().RequestCount(), 0u);
}

// A death-test child's run of a monitor whose set-up starts while no
// descriptor is spare; once the monitor waits, the retry pause passes with
// descriptors to spare. 0 when the retried set-up ran and the retry was told
// once, else the step that failed: 2 no shortage made, 3 the shortage ended
// the monitor, 4 the retried set-up failed, 5 the retry not told once.
int shortThenTriedAgain(const std::string& key, const ResourceDescriptor& resource, const MonitorOptions& o,
                        core::FakeClock& clock, core::Chan<core::telemetry::Sample> metrics,
                        testlib::LogCapture& log) {
  core::Status st = core::Ok();
  std::atomic<bool> ended{false};
  std::thread task;
  {
    testlib::NoSpareDescriptors none;
    if (!none.ok()) return 2;
    task = std::thread([&] {
      st = Monitor(core::Context::Background(), key, 1, resource, metrics, nullptr, o);
      ended = true;
    });
    while (clock.PendingTimers() == 0 && !ended) std::this_thread::yield();
  }
  if (ended) {
    task.join();
    return 3;
  }
  clock.Advance(kSetUpRetryPause);
  task.join();
  if (!st) return 4;
  if (log.Grep("trying again every").size() != 1) return 5;
  return 0;
}

// A credentials file that cannot be opened for want of descriptors does not
// cost the metrics for the whole run: the set-up is tried again after the
// pause, the shortage told once. The child's part of the test below: 0 when
// the retried set-up listed the descriptors, else the step that failed.
int setUpShortThenList(MonitorOptions o, gcp_test::FakeGoogle& g, core::FakeClock& clock,
                       const std::string& key, core::Chan<core::telemetry::Sample> metrics) {
  testlib::LogCapture log;
  g.SetApi([](const Recorded&) { return Answer::Json(200, "{}"); });
  if (int failed = shortThenTriedAgain(key, {"proj-1", MonitoredResourceType::kCloudSqlDatabase, "db-1"}, o,
                                       clock, metrics, log)) {
    return failed;
  }
  if (g.ApiRequests() != 1) return 6;
  return 0;
}

TEST_F(MonitorTest, SetUpShortOfDescriptorsIsTriedAgain) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        int code;
        {
          // The child's own stand-in, stopped before the child exits, its
          // threads joined: a connection's thread left finished and unjoined
          // at the exit is a leak to the thread sanitizer, which then ends
          // the child with its own status.
          gcp_test::FakeGoogle g;
          code = setUpShortThenList(OptionsFor(g), g, clock_, g.ServiceAccountFile(gcp_test::TempDir("mon")),
                                    metrics_);
        }
        std::exit(code);
      },
      ::testing::ExitedWithCode(0), "");
}

// Monitor on a thread of its own, on a fake clock and the fake's settings
// with no default credentials, for the set-up retry tests. Made, it has
// waited until the set-up waits out its pause (a timer on the clock) or the
// monitor ended; a log capture made before it sees the whole set-up.
class SetUpRun {
 public:
  SetUpRun(gcp_test::FakeGoogle& g, std::string key, core::Chan<core::telemetry::Sample> metrics)
      : clock_(At(10, 5, 0)) {
    MonitorOptions o;
    ::gcp::ClientOptions c{g.Settings(), xnet::DefaultClient(), &clock_};
    c.settings.well_known_file = gcp_test::TempDir("mon-none") + "/absent.json";
    o.client = c;
    o.clock = &clock_;
    task_ = std::thread([this, key = std::move(key), metrics, o]() mutable {
      st_ = Monitor(core::Context::Background(), key, 1, {"proj-1", MonitoredResourceType::kCloudSqlDatabase, "db-1"},
                    metrics, nullptr, o);
      ended_ = true;
    });
    while (clock_.PendingTimers() == 0 && !ended_) std::this_thread::yield();
  }
  // A test that ended early lets the pauses pass until the monitor ends (a
  // hang guard bounds it).
  ~SetUpRun() {
    if (!task_.joinable()) return;
    auto until = std::chrono::steady_clock::now() + kBound;
    while (!ended_ && std::chrono::steady_clock::now() < until) {
      if (clock_.PendingTimers() > 0) clock_.Advance(kSetUpRetryPause);
      std::this_thread::yield();
    }
    if (!ended_) {
      ADD_FAILURE() << "the monitor did not end";
      std::abort();
    }
    task_.join();
  }
  bool Ended() const { return ended_; }
  // Lets the pause pass (with `pause`) and waits for the monitor's end.
  core::Status Finish(bool pause = true) {
    if (pause) clock_.Advance(kSetUpRetryPause);
    task_.join();
    return st_;
  }

 private:
  core::FakeClock clock_;
  core::Status st_ = core::Ok();
  std::atomic<bool> ended_{false};
  std::thread task_;
};

// The retried set-up was told once, and the monitor then ran.
void expectToldOnceThenRunning(const testlib::LogCapture& log) {
  EXPECT_EQ(log.Grep("trying again every").size(), 1u);
  EXPECT_EQ(log.Grep("StackDriver: found 0 metrics; monitoring 0 of them").size(), 1u);
}

// Google not answering for a moment at start (a 503, 500 or 429 answer to
// the descriptor list, or a connection closed with no answer) does not cost the metrics for the whole run: the
// set-up is tried again after the pause, told once, and the monitor runs. A
// refusal (403) still fails it at once: ListingFailureAndNothingToMonitor.
TEST_F(MonitorTest, SetUpGoogleDidNotAnswerIsTriedAgain) {
  for (int status : {503, 500, 429, 0}) {  // 0: the connection closed, no answer
    SCOPED_TRACE(status);
    gcp_test::FakeGoogle g;
    auto calls = std::make_shared<std::atomic<int>>(0);
    // The transport sends a read again once on a fresh connection when a
    // kept one ended with no answer: connections close until the pause.
    auto answering = std::make_shared<std::atomic<bool>>(false);
    g.SetApi([calls, answering, status](const Recorded&) {
      const bool first = (*calls)++ == 0;
      if (status == 0 && !*answering) return Answer::Drop();
      if (first) return gcp_test::ApiErrorAnswer(status, status == 429 ? "RESOURCE_EXHAUSTED" : "UNAVAILABLE", "later");
      return Answer::Json(200, "{}");
    });
    testlib::LogCapture log(6);
    SetUpRun run(g, g.ServiceAccountFile(gcp_test::TempDir("mon-again")), metrics_);
    EXPECT_FALSE(run.Ended()) << "the set-up that Google did not answer ended the monitor";
    const int before = calls->load();
    *answering = true;
    auto st = run.Finish();
    ASSERT_TRUE(st) << st.error().text();
    if (status != 0) {
      EXPECT_EQ(calls->load(), 2);
    }
    EXPECT_EQ(calls->load(), before + 1);
    expectToldOnceThenRunning(log);
  }
}

// The token endpoint not answering for a moment at start (a 503, 500 or
// 429 answer, or a connection closed with no answer: a network gone for a
// moment fails there first, before the descriptor list) is no refusal
// either: the set-up is tried again after the pause, told once, and the
// monitor runs once a token comes. A token refused (400 invalid_grant)
// still fails it at once.
TEST_F(MonitorTest, SetUpTokenEndpointDidNotAnswerIsTriedAgain) {
  for (int status : {503, 500, 429, 0, 400}) {  // 0: the connection closed, no answer
    SCOPED_TRACE(status);
    gcp_test::FakeGoogle g;
    g.SetApi([](const Recorded&) { return Answer::Json(200, "{}"); });
    auto down = testlib::fakeservice::FakeService::Start({.tls = false});
    ASSERT_TRUE(down);
    (*down)->SetHandler([status](const Recorded&) -> std::optional<Answer> {
      if (status == 0) return Answer::Drop();
      return Answer::Json(status, status == 400 ? R"({"error":"invalid_grant"})" : R"({"error":"later"})");
    });
    // The key names the endpoint that does not answer; once rewritten, the
    // fake's own, which the retried set-up reads.
    const std::string dir = gcp_test::TempDir("mon-token");
    const std::string key = g.ServiceAccountFile(dir);
    {
      std::string text = gcp_test::ReadFileText(key);
      size_t at = text.find(g.TokenUri());
      ASSERT_NE(at, std::string::npos);
      text.replace(at, g.TokenUri().size(), "http://" + (*down)->HostPort() + "/token");
      gcp_test::WriteFileText(key, text);
    }
    testlib::LogCapture log(6);
    SetUpRun run(g, key, metrics_);
    if (status == 400) {
      ASSERT_FALSE(run.Finish(/*pause=*/false));
      EXPECT_EQ(g.ApiRequests(), 0);
      continue;
    }
    EXPECT_FALSE(run.Ended()) << "the set-up whose token endpoint did not answer ended the monitor";
    (void)g.ServiceAccountFile(dir);
    auto st = run.Finish();
    ASSERT_TRUE(st) << st.error().text();
    EXPECT_EQ(g.ApiRequests(), 1);
    expectToldOnceThenRunning(log);
  }
}

// A metadata stand-in's answer once it serves: the project and the token a
// monitor asks for, 404 to anything else; its monitoring API takes only that
// token, counted in `api`.
std::optional<Answer> servedMetadata(const Recorded& r, std::atomic<int>& api) {
  if (r.path.rfind("/v3/", 0) == 0) {
    ++api;
    if (r.Header("Authorization") != "Bearer tok-meta") return gcp_test::ApiErrorAnswer(401, "UNAUTHENTICATED", "no");
    return Answer::Json(200, "{}");
  }
  Answer a = Answer::Status(404);
  if (r.path == "/computeMetadata/v1/project/project-id") {
    a = Answer::Status(200);
    a.body = "meta-proj\n";
  } else if (r.path == "/computeMetadata/v1/instance/service-accounts/default/token") {
    a = Answer::Json(200, R"({"access_token":"tok-meta","expires_in":3600,"token_type":"Bearer"})");
  }
  a.Header("Metadata-Flavor", "Google");
  return a;
}

// A monitor's options with `host_port` for its metadata server and its
// monitoring API, no credentials file, on `clock`.
MonitorOptions onMetadataStandIn(const std::string& host_port, core::FakeClock* clock) {
  ::gcp::Settings settings;
  settings.metadata_host = host_port;
  settings.skip_metadata = false;
  settings.monitoring_endpoint = "http://" + host_port;
  settings.well_known_file = gcp_test::TempDir("mon-none") + "/absent.json";
  MonitorOptions o;
  o.client = ::gcp::ClientOptions{settings, xnet::DefaultClient(), clock};
  o.clock = clock;
  return o;
}

// The metadata server not serving for a moment at start is no refusal: the
// token not served after the project probe answered (a 503, 500 or 429
// answer, or the connection closed with no answer), or the probe itself
// answered with a 5xx or 429 by a server that says it is the metadata server.
// The set-up is tried again after the pause, told once, and the monitor runs
// once the server serves. A refusal (403, 404), a probe that got no answer at
// all (off Google's platform nothing answers there) or a 503 from anything
// else still fails it at once.
TEST_F(MonitorTest, SetUpMetadataServerNotServingIsTriedAgain) {
  const std::string kToken = "/computeMetadata/v1/instance/service-accounts/default/token";
  const std::string kProject = "/computeMetadata/v1/project/project-id";
  struct Row {
    std::string path;  // the one that fails until served
    int status;        // 0: the connection closed, no answer
    bool flavor;       // the failing answer says Metadata-Flavor: Google
    bool passing;
  } rows[] = {
      {kToken, 503, true, true},     {kToken, 500, true, true},     {kToken, 429, true, true},
      {kToken, 0, true, true},       {kToken, 403, true, false},    {kToken, 404, true, false},
      {kProject, 503, true, true},   {kProject, 500, true, true},   {kProject, 429, true, true},
      {kProject, 0, true, false},    {kProject, 404, true, false},  {kProject, 503, false, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path + " " + std::to_string(row.status) + (row.flavor ? "" : " without the flavor"));
    auto meta = testlib::fakeservice::FakeService::Start({.tls = false});
    ASSERT_TRUE(meta);
    std::atomic<bool> serving{false};
    std::atomic<int> api{0};
    (*meta)->SetHandler([&serving, &api, &row](const Recorded& r) -> std::optional<Answer> {
      if (r.path.rfind("/v3/", 0) != 0 && r.Header("Metadata-Flavor") != "Google") return Answer::Status(403);
      if (r.path == row.path && !serving) {
        if (row.status == 0) return Answer::Drop();
        Answer a = Answer::Json(row.status, R"({"error":"later"})");
        if (row.flavor) a.Header("Metadata-Flavor", "Google");
        return a;
      }
      return servedMetadata(r, api);
    });
    core::FakeClock clock(At(10, 5, 0));
    MonitorOptions o = onMetadataStandIn((*meta)->HostPort(), &clock);
    testlib::LogCapture log(6);
    core::Status st = core::Ok();
    std::atomic<bool> ended{false};
    std::thread task([&] {
      st = Monitor(core::Context::Background(), "", 1, {"proj-1", MonitoredResourceType::kCloudSqlDatabase, "db-1"},
                   metrics_, nullptr, o);
      ended = true;
    });
    while (clock.PendingTimers() == 0 && !ended) std::this_thread::yield();
    if (!row.passing) {
      task.join();
      ASSERT_FALSE(st);
      EXPECT_EQ(api, 0);
      continue;
    }
    EXPECT_FALSE(ended) << "the set-up whose metadata server did not serve for a moment ended the monitor";
    serving = true;
    clock.Advance(kSetUpRetryPause);
    task.join();
    ASSERT_TRUE(st) << st.error().text();
    EXPECT_EQ(api, 1);
    EXPECT_EQ(log.Grep("trying again every").size(), 1u);
    EXPECT_EQ(log.Grep("StackDriver: found 0 metrics; monitoring 0 of them").size(), 1u);
  }
}

// On Google's platform, a metadata probe that could not open its
// connection for want of descriptors (the host out of them for a moment) is
// no sign that the agent runs off the platform: the set-up is tried again
// after the pause, told once, and runs once the probe is answered. Read as
// "could not find default credentials", it ended the set-up for the agent's
// life. The child's part of the test below: 0 when the retried set-up ran on
// the metadata server's token, else the step that failed.
int probeShortThenServed(core::Chan<core::telemetry::Sample> metrics) {
  auto meta = testlib::fakeservice::FakeService::Start({.tls = false});
  if (!meta) return 1;
  std::atomic<int> api{0};
  (*meta)->SetHandler([&api](const Recorded& r) { return servedMetadata(r, api); });
  core::FakeClock clock(At(10, 5, 0));
  MonitorOptions o = onMetadataStandIn((*meta)->HostPort(), &clock);
  testlib::LogCapture log;
  if (int failed =
          shortThenTriedAgain("", {"", MonitoredResourceType::kCloudSqlDatabase, "db-1"}, o, clock, metrics, log)) {
    return failed;
  }
  if (api != 1) return 6;
  if (log.Grep("StackDriver ProjectID defaults to \"meta-proj\"").size() != 1) return 7;
  return 0;
}

TEST_F(MonitorTest, SetUpMetadataProbeShortOfDescriptorsIsTriedAgain) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(probeShortThenServed(metrics_)), ::testing::ExitedWithCode(0), "");
}

TEST_F(MonitorTest, DefaultCredentialsWithoutProjectId) {
  auto o = Options();
  o.client->settings.credentials_file = g_.AuthorizedUserFile(gcp_test::TempDir("mon-user"));
  auto st = Monitor(core::Context::Background(), "", 1, {"", MonitoredResourceType::kCloudSqlDatabase, "db-1"},
                    metrics_, nullptr, o);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "StackDriver unknown ProjectID (oauth2 blank)");
}

// Without a project id and a key file, the metadata server (at
// GCE_METADATA_HOST, here the fake) gives both the token and the project.
TEST_F(MonitorTest, ProjectIdFromTheMetadataServer) {
  testlib::LogCapture log(6);
  auto o = Options();
  o.client->settings.skip_metadata = false;
  g_.SetApi([](const Recorded& r) {
    EXPECT_EQ(r.path, "/v3/projects/meta-proj/metricDescriptors");
    return Answer::Json(200, "{}");
  });
  auto st = Monitor(core::Context::Background(), "", 1, {"", MonitoredResourceType::kCloudSqlDatabase, "db-1"},
                    metrics_, nullptr, o);
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(log.Grep("StackDriver ProjectID defaults to \"meta-proj\"").size(), 1u);
  EXPECT_EQ(log.Grep("StackDriver: found 0 metrics; monitoring 0 of them").size(), 1u);
  EXPECT_EQ(g_.ApiRequests(), 1);
}

TEST_F(MonitorTest, ListingFailureAndNothingToMonitor) {
  auto o = Options();
  g_.SetApi([](const Recorded&) { return gcp_test::ApiErrorAnswer(403, "PERMISSION_DENIED", "no"); });
  auto st = Monitor(core::Context::Background(), KeyFile(), 1,
                    {"proj-1", MonitoredResourceType::kCloudSqlDatabase, "db-1"}, metrics_, nullptr, o);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text().rfind("getMetricList failed: ListMetricDescriptors Next() err=", 0), 0u);

  testlib::LogCapture log(6);
  g_.SetApi([](const Recorded&) {
    return Answer::Json(200, Descriptors({{"state", "", "STRING", "GAUGE"}, {"rate", "By/s", "INT64", "DELTA"}}));
  });
  st = Monitor(core::Context::Background(), KeyFile(), 1, {"proj-1", MonitoredResourceType::kCloudSqlDatabase, "db-1"},
               metrics_, nullptr, o);
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(log.Grep("StackDriver: found 2 metrics; monitoring 0 of them").size(), 1u);
}

TEST_F(MonitorTest, PollsRemoveOnlyTheirMetricAndTheMinuteIsSent) {
  testlib::LogCapture log(6);
  std::atomic<int> flaky_calls{0};
  g_.SetApi([&](const Recorded& r) -> Answer {
    if (r.path == "/v3/projects/proj-1/metricDescriptors") {
      return Answer::Json(200, Descriptors({
          {"up", "1", "INT64", "GAUGE"},
          {"network/received_bytes_count", "By", "INT64", "DELTA"},
          {"gone", "1", "DOUBLE", "GAUGE"},
          {"bad", "1", "DOUBLE", "GAUGE"},
          {"many", "1", "INT64", "GAUGE"},
          {"skew", "1", "INT64", "DELTA"},
          {"flaky", "10^2.%", "DOUBLE", "GAUGE"},
          {"state", "", "STRING", "GAUGE"},
          {"dist", "ms", "DISTRIBUTION", "DELTA"},
          {"rate", "By/s", "INT64", "DELTA"},
          {"odd", "1", "INT64", "METRIC_KIND_UNSPECIFIED"},
      }));
    }
    EXPECT_EQ(r.path, "/v3/projects/proj-1/timeSeries");
    std::string f = gcp_test::Param(r.query, "filter");
    EXPECT_NE(f.find(R"( AND resource.type="cloudsql_database" AND resource.labels.database_id="proj-1:db-1")"),
              std::string::npos)
        << f;
    std::string p = PathOf(r);
    if (p == "up") return Answer::Json(200, Gauge(Rfc(10, 3, 27), R"({"int64Value":"0"})"));
    if (p == "network/received_bytes_count") {
      return Answer::Json(200, Delta(Rfc(10, 3, 0), Rfc(10, 4, 0), R"({"int64Value":"120"})"));
    }
    if (p == "gone") return gcp_test::ApiErrorAnswer(404, "NOT_FOUND", "gone");
    if (p == "bad") return gcp_test::ApiErrorAnswer(400, "INVALID_ARGUMENT", "bad");
    if (p == "many") {
      std::string pts;
      for (int i = 0; i < 1001; ++i) {
        pts += std::string(i ? "," : "") + R"({"interval":{"endTime":")" + Rfc(10, 1, 0) +
               R"("},"value":{"int64Value":"1"}})";
      }
      return Answer::Json(200, R"({"timeSeries":[{"points":[)" + pts + "]}]}");
    }
    if (p == "skew") return Answer::Json(200, Delta(Rfc(10, 3, 30), Rfc(10, 4, 30), R"({"int64Value":"5"})"));
    if (p == "flaky") {
      if (++flaky_calls == 1) return gcp_test::ApiErrorAnswer(499, "CANCELLED", "cancelled");
      return Answer::Json(200, Gauge(Rfc(10, 3, 40), R"({"doubleValue":0.37})"));
    }
    ADD_FAILURE() << "unexpected metric " << p;
    return Answer::Status(500);
  });
  Start(Options());

  const std::vector<std::string> names = {
      "gcp.apis.cloudsql.database.up", "gcp.apis.cloudsql.database.network.received_bytes_count",
      "gcp.apis.cloudsql.database.gone", "gcp.apis.cloudsql.database.bad", "gcp.apis.cloudsql.database.many",
      "gcp.apis.cloudsql.database.skew", "gcp.apis.cloudsql.database.flaky.percent"};
  for (const auto& n : names) ASSERT_TRUE(tickers_.Wait("monitorGcMetric-" + n)) << n;
  ASSERT_TRUE(tickers_.Wait("metricSender"));
  EXPECT_EQ(log.Grep("StackDriver: found 11 metrics; monitoring 7 of them").size(), 1u);
  // A rate unit has no name suffix, so the name conversion refuses it first.
  EXPECT_EQ(log.Grep("StackDriver name conversion error for \"cloudsql.googleapis.com/database/rate\"  VALUETYPE:\"INT64\"  UNIT:\"By/s\"  KIND:\"DELTA\"").size(), 1u);
  EXPECT_EQ(log.Grep("StackDriver unsupported \"cloudsql.googleapis.com/database/odd\"").size(), 1u);
  EXPECT_EQ(log.Grep("unsupported value type").size(), 0u);  // STRING and DISTRIBUTION are skipped silently

  // Offsets fall within 8 to 54 s; the sender ticks at second 59.
  for (const auto& [name, off] : tickers_.Offsets()) {
    if (name == "metricSender") {
      EXPECT_EQ(off, seconds(59));
    } else {
      EXPECT_GE(off, seconds(8)) << name;
      EXPECT_LE(off, seconds(54)) << name;
    }
  }

  clock_.SetWall(At(10, 5, 30));
  for (const auto& n : names) tickers_.Tick("monitorGcMetric-" + n, At(10, 5, 30));
  std::map<std::string, bool> removed;
  for (size_t i = 0; i < names.size(); ++i) {
    auto [n, r] = NextPoll();
    removed[n] = r;
  }
  EXPECT_EQ(removed, (std::map<std::string, bool>{{names[0], false}, {names[1], false}, {names[2], true},
                                                 {names[3], true}, {names[4], true}, {names[5], true},
                                                 {names[6], false}}));
  // The cancelled poll changed nothing: the next one takes the point.
  clock_.SetWall(At(10, 6, 30));
  tickers_.Tick("monitorGcMetric-" + names[6], At(10, 6, 30));
  EXPECT_EQ(NextPoll(), std::make_pair(names[6], false));

  tickers_.Tick("metricSender", At(10, 9, 59));
  std::vector<core::telemetry::Sample> got;
  for (int i = 0; i < 60; ++i) {
    core::telemetry::Sample s;
    ASSERT_EQ(metrics_.ReceiveFor(kBound, &s), core::RecvStatus::kOk) << i;
    got.push_back(s);
  }
  for (int i = 0; i < 60; ++i) {
    EXPECT_EQ(got[i].Timestamp.Seconds(), static_cast<uint32_t>(k1000 + 9 * 60 + i));
    EXPECT_EQ(got[i].Host, 42u);
    ASSERT_EQ(got[i].GetNumMetrics(), 3u);
    EXPECT_EQ(got[i].Get(names[0]).Value, 0);        // up = 0 is sent
    EXPECT_EQ(got[i].Get(names[1]).Value, 2);        // 120 over a minute
    EXPECT_DOUBLE_EQ(got[i].Get(names[6]).Value, 37);  // 0.37 as percent
    EXPECT_EQ(got[i].Get(names[1]).Type, 'g');
  }
  Finish();
  EXPECT_EQ(state_->Get(), "OK");  // set once the minute was sent
  EXPECT_TRUE(result_) << result_.error().text();
  EXPECT_EQ(log.Grep("StackDriver metricSender exiting").size(), 1u);
  EXPECT_EQ(log.Grep("StackDriver monitorMetric finished").size(), 1u);
}

TEST_F(MonitorTest, EndsWhenItsLastMetricIsRemoved) {
  testlib::LogCapture log(6);
  g_.SetApi([](const Recorded& r) -> Answer {
    if (r.path == "/v3/projects/proj-1/metricDescriptors") {
      return Answer::Json(200, Descriptors({{"gone", "1", "DOUBLE", "GAUGE"}}));
    }
    return gcp_test::ApiErrorAnswer(404, "NOT_FOUND", "gone");
  });
  Start(Options());
  ASSERT_TRUE(tickers_.Wait("monitorGcMetric-gcp.apis.cloudsql.database.gone"));
  tickers_.Tick("monitorGcMetric-gcp.apis.cloudsql.database.gone", At(10, 5, 30));
  EXPECT_EQ(NextPoll().second, true);
  int unused;
  EXPECT_EQ(done_.ReceiveFor(kBound, &unused), core::RecvStatus::kClosed);  // ended without a cancel
  task_.join();
  EXPECT_TRUE(result_);
}

// Every row of the unit, kind and value-type tables, from the descriptor to
// the sent sample: the name with its suffix, the unit factor, the adaptor,
// the kind's derivation, type 'g' and the sender's stamps. Each series
// carries the values of the minute 10:03.
TEST_F(MonitorTest, ConversionTableFromDescriptorToSample) {
  struct Row {
    Desc desc;
    std::string series;  // the answer to the row's ListTimeSeries
    std::string name;    // the agent's name, after "gcp.apis.cloudsql.database."
    std::optional<double> want;  // none: nothing is sent for it
  };
  const std::string g = Rfc(10, 3, 27);
  const std::string s0 = Rfc(9, 0, 0);
  auto cumulative = [&](const std::string& v1, const std::string& v2) {
    return R"({"timeSeries":[{"points":[{"interval":{"startTime":")" + s0 + R"(","endTime":")" + Rfc(10, 4, 0) +
           R"("},"value":)" + v2 + R"(},{"interval":{"startTime":")" + s0 + R"(","endTime":")" + Rfc(10, 3, 0) +
           R"("},"value":)" + v1 + "}]}]}";
  };
  const std::vector<Row> rows = {
      // Units: factor and suffix.
      {{"u_empty", "", "INT64", "GAUGE"}, Gauge(g, R"({"int64Value":"7"})"), "u_empty", 7},
      {{"u_one", "1", "DOUBLE", "GAUGE"}, Gauge(g, R"({"doubleValue":0.5})"), "u_one", 0.5},
      {{"u_us", "us", "INT64", "DELTA"}, Delta(Rfc(10, 3, 0), Rfc(10, 4, 0), R"({"int64Value":"120"})"),
       "u_us.time_us", 2},
      {{"u_ms", "ms", "DOUBLE", "GAUGE"}, Gauge(g, R"({"doubleValue":1.5})"), "u_ms.time_us", 1500},
      {{"u_s", "s", "INT64", "DELTA"}, Delta(Rfc(10, 3, 0), Rfc(10, 4, 0), R"({"int64Value":"60"})"),
       "u_s.time_us", 1e6},
      {{"u_d", "d", "DOUBLE", "GAUGE"}, Gauge(g, R"({"doubleValue":2})"), "u_d.time_us", 2 * 86'400'000'000.0},
      {{"memory/quota", "By", "INT64", "GAUGE"}, Gauge(g, R"({"int64Value":"4096"})"), "memory.quota.bytes", 4096},
      {{"disk/bytes_used", "By", "INT64", "GAUGE"}, Gauge(g, R"({"int64Value":"5000000000"})"),
       "disk.bytes_used", 5e9},
      {{"cpu/utilization", "10^2.%", "DOUBLE", "GAUGE"}, Gauge(g, R"({"doubleValue":0.37})"),
       "cpu.utilization.percent", 37},
      {{"u_annot", "{connection}", "INT64", "GAUGE"}, Gauge(g, R"({"int64Value":"9"})"), "u_annot", 9},
      {{"u_by_annot", "By{compressed}", "INT64", "GAUGE"}, Gauge(g, R"({"int64Value":"11"})"),
       "u_by_annot.bytes", 11},
      // Value types.
      {{"v_true", "1", "BOOL", "GAUGE"}, Gauge(g, R"({"boolValue":true})"), "v_true", 1},
      {{"v_false", "1", "BOOL", "GAUGE"}, Gauge(g, R"({"boolValue":false})"), "v_false", 0},
      // A value of another type than the metric's is no reading: its
      // adaptor's 0 must not go out as a reading of 0.
      {{"v_int_as_double", "1", "INT64", "GAUGE"}, Gauge(g, R"({"doubleValue":3.5})"), "v_int_as_double",
       std::nullopt},
      {{"v_double_int", "1", "DOUBLE", "GAUGE"}, Gauge(g, R"({"int64Value":"3"})"), "v_double_int", std::nullopt},
      {{"v_bool_int", "1", "BOOL", "GAUGE"}, Gauge(g, R"({"int64Value":"1"})"), "v_bool_int", std::nullopt},
      {{"v_no_value", "1", "INT64", "GAUGE"}, Gauge(g, R"({})"), "v_no_value", std::nullopt},
      {{"v_distribution", "1", "DOUBLE", "GAUGE"}, Gauge(g, R"({"distributionValue":{"count":"2"}})"),
       "v_distribution", std::nullopt},
      // Kinds: a delta per second times the factor, a cumulative's rate
      // between two points (10:03:00 and 10:04:00: the minute 10:03), a
      // delta of 0.
      {{"k_delta_ms", "ms", "DOUBLE", "DELTA"}, Delta(Rfc(10, 3, 0), Rfc(10, 4, 0), R"({"doubleValue":30})"),
       "k_delta_ms.time_us", 500},
      {{"k_cum_s", "s", "INT64", "CUMULATIVE"}, cumulative(R"({"int64Value":"100"})", R"({"int64Value":"130"})"),
       "k_cum_s.time_us", 0.5e6},
      {{"k_cum_by", "By", "DOUBLE", "CUMULATIVE"}, cumulative(R"({"doubleValue":1000})", R"({"doubleValue":7000})"),
       "k_cum_by.bytes", 100},
      {{"k_delta_zero", "1", "INT64", "DELTA"}, Delta(Rfc(10, 3, 0), Rfc(10, 4, 0), R"({"int64Value":"0"})"),
       "k_delta_zero", std::nullopt},
  };
  std::vector<Desc> descs;
  for (const auto& r : rows) descs.push_back(r.desc);
  g_.SetApi([&](const Recorded& r) -> Answer {
    if (r.path == "/v3/projects/proj-1/metricDescriptors") return Answer::Json(200, Descriptors(descs));
    std::string p = PathOf(r);
    for (const auto& row : rows) {
      if (p == row.desc.path) return Answer::Json(200, row.series);
    }
    ADD_FAILURE() << "unexpected metric " << p;
    return Answer::Status(500);
  });
  Start(Options());
  const std::string pre = "gcp.apis.cloudsql.database.";
  for (const auto& r : rows) ASSERT_TRUE(tickers_.Wait("monitorGcMetric-" + pre + r.name)) << r.name;
  ASSERT_TRUE(tickers_.Wait("metricSender"));
  clock_.SetWall(At(10, 5, 30));
  for (const auto& r : rows) tickers_.Tick("monitorGcMetric-" + pre + r.name, At(10, 5, 30));
  for (size_t i = 0; i < rows.size(); ++i) EXPECT_FALSE(NextPoll().second);

  tickers_.Tick("metricSender", At(10, 9, 59));
  size_t want_n = 0;
  for (const auto& r : rows) want_n += r.want.has_value();
  for (int i = 0; i < 60; ++i) {
    core::telemetry::Sample s;
    ASSERT_EQ(metrics_.ReceiveFor(kBound, &s), core::RecvStatus::kOk) << i;
    EXPECT_EQ(s.Timestamp.Seconds(), static_cast<uint32_t>(k1000 + 9 * 60 + i));
    EXPECT_EQ(s.Host, 42u);
    EXPECT_EQ(s.GetNumMetrics(), want_n);
    for (const auto& r : rows) {
      auto sp = s.Get(pre + r.name);
      if (!r.want) {
        EXPECT_EQ(sp.Name, "") << r.name << " sent " << sp.Value;
        continue;
      }
      EXPECT_EQ(sp.Name, pre + r.name);
      EXPECT_DOUBLE_EQ(sp.Value, *r.want) << r.name;
      EXPECT_EQ(sp.Type, 'g') << r.name;
    }
  }
  Finish();
}

}  // namespace
}  // namespace agents::gcp
