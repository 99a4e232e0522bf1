// sampler_test.cc: the activity sampler's text rules as a table, then the
// sampler against a cluster of this test's own (ALTER ROLE, locks), with
// sessions that run a statement and then stay open and idle.
#include "agents/ri-rizar-oreruru/querymetrics/sampler.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <limits>
#include <mutex>
#include <regex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agents/checkin/checkin.h"
#include "agents/common/paths.h"
#include "agents/ri-rizar-oreruru/testpg/scratch.h"
#include "core/format.h"
#include "core/ident/ident.h"
#include "core/record/schema.h"
#include "core/task.h"
#include "sql/fake_driver.h"
#include "testlib/logcapture/log_capture.h"
#include "testlib/wait/wait_until.h"

namespace agents::ri_rizar_oreruru::querymetrics {
namespace {

namespace filter = agents::queryagent::filter;

TEST(SampleText, RulesTable) {
  struct C {
    std::string name;
    std::string text;
    bool important;
    int64_t max, max_important, track;
    std::string want_text;  // "=" : the whole text
    bool truncated;
    std::string reason;
  };
  const std::string t150(150, 'x'), t1023 = "select '" + std::string(1014, 'y') + "'",
                    t1022 = t1023.substr(0, 1022);
  // The server cuts only between characters: before a character of several
  // bytes that would pass its limit it stops up to three bytes short of it.
  const std::string euro = "\xE2\x82\xAC", mb1021 = "select '" + std::string(1010, 'y') + euro,
                    mb1020 = "select '" + std::string(1009, 'y') + euro,
                    mb1019 = "select '" + std::string(1008, 'y') + euro;
  const std::string secret = "ALTER USER bob WITH PASSWORD 'hunter2' /*" + std::string(260, 'z') + "*/";
  std::vector<C> cases = {
      {"placeholder", "select $1", false, 100, 200, 1024, "", false, "offhost-prepared-statement"},
      {"placeholder beats length", "select $1 " + t150, false, 100, 200, 1024, "", false,
       "offhost-prepared-statement"},
      {"sensitive and long", secret, false, 100, 200, 1024, "", true, "sensitive-data"},
      {"sensitive and short", "ALTER USER bob PASSWORD 'x'", false, 100, 200, 1024, "", false, "sensitive-data"},
      {"unimportant over the limit", t150, false, 100, 200, 1024, t150.substr(0, 100), true, ""},
      {"important within its limit", t150, true, 100, 200, 1024, "=", false, ""},
      {"important over its limit", t150, true, 100, 120, 1024, t150.substr(0, 120), true, ""},
      {"cut by the server", t1023, false, 2000, 2000, 1024, "=", true, ""},
      {"one byte shorter is whole", t1022, false, 2000, 2000, 1024, "=", false, ""},
      {"cut before a multibyte character", mb1021, false, 2000, 2000, 1024, "=", true, ""},
      {"cut three bytes short", mb1020, false, 2000, 2000, 1024, "=", true, ""},
      {"multibyte and shorter than any cut", mb1019, false, 2000, 2000, 1024, "=", false, ""},
  };
  for (const auto& c : cases) {
    SamplingEvent e;
    e.text = c.text;
    auto got = ChooseSampleText(e, c.important, c.max, c.max_important, c.track);
    EXPECT_EQ(got.text, c.want_text == "=" ? c.text : c.want_text) << c.name;
    EXPECT_EQ(got.truncated, c.truncated) << c.name;
    EXPECT_EQ(got.empty_reason, c.reason) << c.name;
  }
}

class SampleAll : public filter::Filter {
 public:
  filter::Result Check(core::WallTime, const filter::Event&, filter::Result prev) override {
    return prev.With(filter::Result::kSample);
  }
};

class CountingUploader : public queries::ApiClient {
 public:
  api_client::Reply BulkCreate(const std::vector<api_client::Query>& q) override {
    std::lock_guard lk(mu);
    for (const auto& r : q) ids.push_back(r.Id);
    return api_client::Reply{};
  }
  std::vector<uint64_t> Ids() {
    std::lock_guard lk(mu);
    return ids;
  }
  std::mutex mu;
  std::vector<uint64_t> ids;
};

// The server's figures are outside input: a broken or hostile server can send
// any double. Each becomes an integer that holds it, or the nearest end,
// never a cast past the range (undefined) or a time that wraps.
TEST(SampleFigures, EdgeValuesSaturate) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr double kInf = std::numeric_limits<double>::infinity();
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  // What a WallTime (nanoseconds) holds: into the year 2262.
  const int64_t kMaxSeconds =
      std::chrono::duration_cast<std::chrono::seconds>(core::WallTime::max().time_since_epoch()).count();
  const int64_t kMinSeconds =
      std::chrono::duration_cast<std::chrono::seconds>(core::WallTime::min().time_since_epoch()).count();
  struct Case {
    double value;
    int64_t duration_ns;  // duration column as read (a negative one as 0)
    int64_t seconds;      // query_start as whole seconds (the event's time, the sample's Ts)
    int64_t wait_us;      // query_age as its time_us amount (a negative one as 0)
  } cases[] = {
      // Sane values keep their meaning.
      {1.5e9, 1500000000, 1500000000, 1000000},
      {1700000000.75, 1700000000, 1700000000, 1000000},
      {999999.9, 999999, 999999, 999999},
      // state_change before query_start, or clock_timestamp(): the server's
      // clock was set back while the statement ran or waited; a latency and a
      // wait of no time, not negative ones that take the step off the sums.
      {-2.5, 0, -3, 0},
      {0, 0, 0, 0},
      // Past 2262 and past int64: held at the ends.
      {9.3e9, 9300000000, kMaxSeconds, 1000000},
      {-9.3e9, 0, kMinSeconds, 0},
      {9223372036854775807.0, kMax, kMaxSeconds, 1000000},  // 2^63, one past the end
      {-9223372036854775808.0, 0, kMinSeconds, 0},    // -2^63, the end itself
      {1e300, kMax, kMaxSeconds, 1000000},
      {-1e300, 0, kMinSeconds, 0},
      {9.2e18 * 1e6, kMax, kMaxSeconds, 1000000},  // 'year 294276' in microseconds
      // Not finite: the duration and age read as 0 as before; an infinite
      // start is as far as a time goes, not a number none.
      {kInf, 0, kMaxSeconds, 0},
      {-kInf, 0, kMinSeconds, 0},
      {kNaN, 0, 0, 0},
  };
  auto st = std::make_shared<sqltest::FakeState>();
  auto name = sqltest::RegisterFake(st);
  sqlgate::SetConcurrency(0);
  auto db = sqlgate::Open(name, "dsn");
  ASSERT_TRUE(db);
  for (const auto& c : cases) {
    SCOPED_TRACE(core::Sprintf("%g", c.value));
    st->Script("activity", sqltest::FakeScript{.sets = {sqltest::FakeResultSet{
                                                   {"datname", "usename", "query_start", "duration", "query", "state"},
                                                   {{std::string("d"), std::string("u"), c.value, c.value,
                                                     std::string("select 1"), std::string("idle")}},
                                                   {}}}});
    auto rows = db->Query("activity");
    ASSERT_TRUE(rows);
    ASSERT_TRUE(rows->Next());
    auto e = ReadSample(*rows, 6);
    ASSERT_TRUE(e) << e.error().text();
    EXPECT_EQ(e->duration, c.duration_ns);
    EXPECT_EQ(WholeSeconds(e->timestamp), c.seconds);
    EXPECT_EQ(e->Timestamp().time_since_epoch(), std::chrono::seconds(c.seconds));
    EXPECT_EQ(WaitTimeUs(c.value), c.wait_us);
    // Two such rows of one statement and wait event: the sum holds at the ends.
    std::map<std::string, int64_t> waits;
    AddWait(waits, 7, "Lock", "time_us", WaitTimeUs(c.value));
    AddWait(waits, 7, "Lock", "time_us", WaitTimeUs(c.value));
    ASSERT_EQ(waits.size(), 1u);
    int64_t twice = c.wait_us == kMin ? kMin : 2 * c.wait_us;
    EXPECT_EQ(waits.begin()->second, twice);
    ASSERT_TRUE(rows->Close());
  }
  (void)db->Close();
  sql::Unregister(name);
}

// The origin is the client's address and port; an IPv6 address goes in
// brackets, as the activity poller keys its clients, so the caller tag is the
// whole address. Ports 0 and 65535, and a missing address, give none.
TEST(SampleOrigin, AddressAndPort) {
  const sql::Value null = sql::Null{};
  struct Case {
    sql::Value addr, port;
    std::string origin, tag;
  };
  const std::vector<Case> cases = {
      {std::string("10.0.0.1"), int64_t{5432}, "10.0.0.1:5432", "10_0_0_1"},
      {std::string("::1"), int64_t{54321}, "[::1]:54321", "1"},
      {std::string("2001:db8::1"), int64_t{5433}, "[2001:db8::1]:5433", "2001_db8_1"},
      {std::string("::ffff:10.0.0.5"), int64_t{1}, "[::ffff:10.0.0.5]:1", "ffff_10_0_0_5"},
      {std::string("2001:db8::1"), int64_t{65534}, "[2001:db8::1]:65534", "2001_db8_1"},
      {std::string("2001:db8::1"), int64_t{65535}, "", ""},
      {std::string("::1"), int64_t{0}, "", ""},
      {null, int64_t{5432}, "", ""},
      {std::string("::1"), null, "", ""},
  };
  auto st = std::make_shared<sqltest::FakeState>();
  auto name = sqltest::RegisterFake(st);
  sqlgate::SetConcurrency(0);
  auto db = sqlgate::Open(name, "dsn");
  ASSERT_TRUE(db);
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(i);
    st->Script("activity",
               sqltest::FakeScript{.sets = {sqltest::FakeResultSet{
                                       {"datname", "usename", "query_start", "duration", "query", "state",
                                        "application_name", "pid", "client_addr", "client_port"},
                                       {{std::string("d"), std::string("u"), 1.5e9, 1.0, std::string("select 1"),
                                         std::string("idle"), std::string("app"), int64_t{7}, c.addr, c.port}},
                                       {}}}});
    auto rows = db->Query("activity");
    ASSERT_TRUE(rows);
    ASSERT_TRUE(rows->Next());
    auto e = ReadSample(*rows, 10);
    ASSERT_TRUE(e) << e.error().text();
    EXPECT_EQ(e->Origin(), c.origin);
    EXPECT_EQ(agents::common::ScrubOriginTag(e->Origin()), c.tag);
    ASSERT_TRUE(rows->Close());
  }
  (void)db->Close();
  sql::Unregister(name);
}

// A null database fails the row, but a background process's row (a physical
// walsender serves no database) is skipped as such: the fault guarded is a
// walsender failing every cycle that sees it. Shapes without backend_type,
// and a client backend, keep failing.
TEST(SampleRows, NullDatabaseOfABackgroundProcessIsSkipped) {
  const sql::Value null = sql::Null{};
  enum Want { kEvent, kBackground, kFails };
  struct Case {
    size_t columns;
    sql::Value datname, backend_type;
    Want want;
  } cases[] = {
      {14, null, std::string("walsender"), kBackground},
      {14, null, std::string("autovacuum launcher"), kBackground},
      {14, null, std::string("client backend"), kFails},
      {14, null, null, kFails},
      {14, std::string("d"), std::string("walsender"), kEvent},
      {14, std::string("d"), null, kEvent},
      {10, null, null, kFails},
      {7, null, null, kFails},
      {6, null, null, kFails},
  };
  auto st = std::make_shared<sqltest::FakeState>();
  auto name = sqltest::RegisterFake(st);
  sqlgate::SetConcurrency(0);
  auto db = sqlgate::Open(name, "dsn");
  ASSERT_TRUE(db);
  const std::vector<std::string> all = {"datname",     "usename",     "query_start",     "duration",
                                        "query",       "state",       "application_name", "pid",
                                        "client_addr", "client_port", "query_age",       "wait_event_type",
                                        "wait_event",  "backend_type"};
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(i);
    // A walsender gone idle after a replication command, as the server shows it.
    std::vector<sql::Value> row = {c.datname, std::string("postgres"), 1.5e9, 1.0, std::string("IDENTIFY_SYSTEM"),
                                   std::string("idle"), std::string("app"), int64_t{7}, null, null, 1.0, null,
                                   null, c.backend_type};
    row.resize(c.columns);
    st->Script("activity",
               sqltest::FakeScript{.sets = {sqltest::FakeResultSet{
                                       std::vector<std::string>(all.begin(), all.begin() + c.columns),
                                       {row},
                                       {}}}});
    auto rows = db->Query("activity");
    ASSERT_TRUE(rows);
    ASSERT_TRUE(rows->Next());
    auto e = ReadSample(*rows, c.columns);
    switch (c.want) {
      case kEvent:
        ASSERT_TRUE(e) << e.error().text();
        EXPECT_EQ(e->database, "d");
        break;
      case kBackground:
        ASSERT_FALSE(e);
        EXPECT_TRUE(e.error().Is(ErrBackgroundRow())) << e.error().text();
        break;
      case kFails:
        ASSERT_FALSE(e);
        EXPECT_FALSE(e.error().Is(ErrBackgroundRow())) << e.error().text();
        break;
    }
    ASSERT_TRUE(rows->Close());
  }
  (void)db->Close();
  sql::Unregister(name);
}

// One sampler on its own task; ticks, samples and waits in the test's hands.
class RunningSampler {
 public:
  RunningSampler(sqlgate::DB db, int64_t max_len = 1024, size_t samples_cap = 100)
      : table_(core::RealClock()), cat_(/*host_id=*/9), samples_(samples_cap) {
    uploader_ = std::make_shared<CountingUploader>();
    digests_ = queries::DigestQueue::New({.queue_size = 500, .id_capacity = 1000, .obfuscation = 0,
                                          .api = uploader_, .ticks = dq_ticks_, .checkins = &table_});
    SamplerParams p;
    p.db = std::move(db);
    p.ticks = ticks_;
    p.metrics = metrics_;
    p.samples = samples_;
    p.digests = digests_;
    p.chain = std::make_shared<filter::FilterChain>(filter::NewFilterChain({std::make_shared<SampleAll>()}));
    p.max_sample_length = max_len;
    p.max_important_sample_length = max_len;
    p.track_activity_query_size = &track_;
    p.checkin = table_.Start("GetSamples");
    p.checkin->Subscribe([this](const std::string& status) {
      std::lock_guard lk(mu_);
      statuses_.push_back(status);
    });
    p.catalogue = &cat_;
    p.host_id = 9;
    task_ = core::StartTask("GetSamples", [p = std::move(p)]() mutable { GetSamples(std::move(p)); });
  }
  ~RunningSampler() {
    Stop();
    digests_->Close();
    dq_ticks_.Close();
    digests_->Wait();
  }
  // Runs one cycle and waits until it is over: the second tick is taken only
  // then (and starts another cycle, which the tests allow for).
  void Cycle() {
    ticks_.Send(core::RealClock().Now());
    ticks_.Send(core::RealClock().Now());  // taken only once the first cycle ended
  }
  std::vector<api_client::QuerySample> Samples() {
    std::vector<api_client::QuerySample> out;
    while (auto s = samples_.TryReceive()) out.push_back(std::move(*s));
    return out;
  }
  std::optional<core::telemetry::Sample> Waits() {
    core::telemetry::Sample s;
    if (metrics_.ReceiveFor(std::chrono::seconds(5), &s) != core::RecvStatus::kOk) return std::nullopt;
    return s;
  }
  // The ids the digest queue uploaded, after it sent what it had.
  std::vector<uint64_t> UploadedDigests() {
    dq_ticks_.Send(core::RealClock().Now());
    dq_ticks_.Send(core::RealClock().Now());
    return uploader_->Ids();
  }
  core::Chan<api_client::QuerySample>& SamplesChan() { return samples_; }
  // Ends the task: every cycle it began is over.
  void Stop() {
    ticks_.Close();
    task_.Join();
  }
  // The check-in's statuses in the order written ("Started" first).
  std::vector<std::string> Statuses() {
    std::lock_guard lk(mu_);
    return statuses_;
  }
  // The wait samples sent so far, without waiting.
  std::vector<core::telemetry::Sample> SentWaits() {
    std::vector<core::telemetry::Sample> out;
    while (auto s = metrics_.TryReceive()) out.push_back(std::move(*s));
    return out;
  }

 private:
  checkin::Table table_;
  statements::Catalogue cat_;
  core::Chan<core::WallTime> ticks_{0};
  core::Chan<core::WallTime> dq_ticks_{0};
  core::Chan<core::telemetry::Sample> metrics_{10};
  core::Chan<api_client::QuerySample> samples_;
  agents::common::AtomicUint64 track_{1024};
  std::shared_ptr<CountingUploader> uploader_;
  std::shared_ptr<queries::DigestQueue> digests_;
  std::mutex mu_;
  std::vector<std::string> statuses_;  // guarded by mu_
  core::Task task_;
};

// A physical replication connection (psql "replication=true"), as a standby
// or pg_receivewal holds one: its walsender has no database. Held open until
// the object goes.
class ReplicationSession {
 public:
  explicit ReplicationSession(int port) {
    int in[2], out[2];
    if (pipe(in) != 0) return;
    if (pipe(out) != 0) {
      close(in[0]);
      close(in[1]);
      return;
    }
    const std::string bin = std::string(testpg::kPgBin) + "/psql";
    const std::string dsn = "host=127.0.0.1 port=" + std::to_string(port) + " user=postgres replication=true";
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      for (int fd : {in[0], in[1], out[0], out[1]}) close(fd);
      execl(bin.c_str(), bin.c_str(), "-X", "-A", "-t", "-q", dsn.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    to_ = in[1];
    from_ = out[0];
    if (pid_ < 0) {
      close(to_);
      close(from_);
      to_ = from_ = -1;
    }
  }
  ~ReplicationSession() {
    if (to_ >= 0) close(to_);  // psql ends at the end of its input
    if (from_ >= 0) close(from_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }
  ReplicationSession(const ReplicationSession&) = delete;
  ReplicationSession& operator=(const ReplicationSession&) = delete;

  // Runs IDENTIFY_SYSTEM and waits for its answer line: the walsender has
  // then gone idle, its state changed just now. False when psql is gone.
  bool IdentifySystem() {
    static const std::string kCmd = "IDENTIFY_SYSTEM;\n";
    if (to_ < 0 || write(to_, kCmd.data(), kCmd.size()) != static_cast<ssize_t>(kCmd.size())) return false;
    char c;
    for (;;) {
      if (read(from_, &c, 1) != 1) return false;
      if (c == '\n') return true;
    }
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
};

class Sampler : public testpg::ScratchSuite {
 protected:
  // A session of its own over TCP, named so that its sample can be found.
  static sqlgate::DB session(const std::string& db, const std::string& app) {
    return pg_->Open(db, "postgres", "application_name=" + app);
  }
  static const api_client::QuerySample* byApp(const std::vector<api_client::QuerySample>& v,
                                              const std::string& app) {
    for (const auto& s : v) {
      if (s.ApplicationName == app) return &s;
    }
    return nullptr;
  }
};

TEST_F(Sampler, AnIdleSessionGivesItsLatencyOriginAndDigest) {
  NewDatabase("qm_idle", /*extension=*/false);
  auto a = session("qm_idle", "qm_sleeper");
  int64_t port = 0;
  ASSERT_TRUE(a.QueryRow("SELECT inet_client_port()").Scan(&port).ok());
  RunningSampler sampler(pg_->Open("qm_idle"));
  std::string out;
  ASSERT_TRUE(a.QueryRow("select pg_sleep(1.5)::text").Scan(&out).ok());
  // The session stays open and idle; the sampler reads it within the second.
  sampler.Cycle();
  auto samples = sampler.Samples();
  auto* s = byApp(samples, "qm_sleeper");
  ASSERT_NE(s, nullptr);
  EXPECT_GE(s->Latency, 1.5);
  EXPECT_LE(s->Latency, 1.7);
  EXPECT_EQ(s->Origin, "127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(s->Database, "qm_idle");
  EXPECT_EQ(s->User, "postgres");
  EXPECT_EQ(s->Host, 9u);
  EXPECT_EQ(std::string(s->Text), "select pg_sleep(1.5)::text");
  EXPECT_FALSE(s->Truncated);
  auto ids = sampler.UploadedDigests();
  EXPECT_NE(std::find(ids.begin(), ids.end(), s->Query), ids.end());
}

TEST_F(Sampler, SampleTextsFromRealSessions) {
  NewDatabase("qm_texts", /*extension=*/false);
  pg_->MustPsql("CREATE ROLE qm_role LOGIN");
  struct C {
    std::string app;
    std::function<void(sqlgate::DB&)> run;
    std::string reason;
    bool truncated;
    size_t text_len;  // 0: no text
  };
  const std::string long_text = "select '" + std::string(140, 'a') + "'::text";
  // 95 ASCII bytes, then 'é' (2 bytes) across the 100-byte cut.
  const std::string utf8_text = "select '" + std::string(91, 'b') + "\xc3\xa9\xc3\xa9\xc3\xa9" + "'::text";
  const std::string pg_cut = "select '" + std::string(1200, 'c') + "'::text";
  std::vector<C> cases = {
      {"qm_param", [](sqlgate::DB& db) {
         std::string v;
         EXPECT_TRUE(db.QueryRow("select $1::text", "1").Scan(&v).ok());
       }, "offhost-prepared-statement", false, 0},
      {"qm_secret", [](sqlgate::DB& db) { EXPECT_TRUE(db.Exec("ALTER ROLE qm_role PASSWORD 'x'").ok()); },
       "sensitive-data", false, 0},
      {"qm_conninfo", [](sqlgate::DB& db) {
         // A password in a connection string; the statement may fail.
         (void)db.Exec("SELECT dblink_connect('c', 'host=nowhere.invalid password=x')");
       }, "sensitive-data", false, 0},
      {"qm_long", [&](sqlgate::DB& db) {
         std::string v;
         EXPECT_TRUE(db.QueryRow(long_text).Scan(&v).ok());
       }, "", true, 100},
      {"qm_utf8", [&](sqlgate::DB& db) {
         std::string v;
         EXPECT_TRUE(db.QueryRow(utf8_text).Scan(&v).ok());
       }, "", true, 100},
  };
  {
    RunningSampler sampler(pg_->Open("qm_texts"), /*max_len=*/100);
    std::vector<sqlgate::DB> sessions;
    for (auto& c : cases) {
      sessions.push_back(session("qm_texts", c.app));
      c.run(sessions.back());
    }
    sampler.Cycle();
    auto samples = sampler.Samples();
    for (const auto& c : cases) {
      auto* s = byApp(samples, c.app);
      ASSERT_NE(s, nullptr) << c.app;
      EXPECT_EQ(s->TextEmptyReason, c.reason) << c.app;
      EXPECT_EQ(s->Truncated, c.truncated) << c.app;
      EXPECT_EQ(s->Text.size(), c.text_len) << c.app;
      // Whatever the cut, the record is valid JSON (texts travel as Base64).
      auto json = core::record::Encode(*s);
      ASSERT_TRUE(json.ok()) << c.app;
      EXPECT_TRUE(nlohmann::json::accept(*json)) << *json;
    }
  }
  // The server shows track_activity_query_size - 1 bytes of a longer text.
  RunningSampler sampler(pg_->Open("qm_texts"), /*max_len=*/4000);
  auto db = session("qm_texts", "qm_pgcut");
  std::string v;
  ASSERT_TRUE(db.QueryRow(pg_cut).Scan(&v).ok());
  sampler.Cycle();
  auto samples = sampler.Samples();
  auto* s = byApp(samples, "qm_pgcut");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->Text.size(), 1023u);
  EXPECT_TRUE(s->Truncated);
}

TEST_F(Sampler, ALockWaitGivesCountAndCappedTime) {
  NewDatabase("qm_waits", /*extension=*/false);
  pg_->MustPsql("CREATE TABLE qm_t (a int)", "qm_waits");
  auto a = session("qm_waits", "qm_holder");
  auto b = session("qm_waits", "qm_waiter");
  auto tx = a.Begin();
  ASSERT_TRUE(tx.ok());
  ASSERT_TRUE(tx->Exec("LOCK TABLE qm_t").ok());
  auto reader = core::StartTask("waiter", [&] {
    int64_t n = 0;
    EXPECT_TRUE(b.QueryRow("select count(*) from qm_t").Scan(&n).ok());
  });
  // The waiter has waited over a second once the server says so: its task may
  // start late on a loaded machine, so no fixed sleep stands in for it.
  auto watch = pg_->Open("qm_waits");
  ASSERT_TRUE(testlib::WaitUntil(
      [&] {
        int64_t n = 0;
        return watch
                   .QueryRow("select count(*) from pg_stat_activity where application_name = 'qm_waiter'"
                             " and wait_event_type = 'Lock' and now() - query_start > interval '1.2 s'")
                   .Scan(&n)
                   .ok() &&
               n == 1;
      },
      std::chrono::seconds(30), std::chrono::milliseconds(50)));
  RunningSampler sampler(pg_->Open("qm_waits"));
  sampler.Cycle();
  auto waits = sampler.Waits();
  ASSERT_TRUE(tx->Commit().ok());
  reader.Join();
  ASSERT_TRUE(waits.has_value());
  std::regex name(R"(host\.queries\.q\.[0-9a-f]{16}\.waits\.[0-9a-f]{16}\.(count|time_us))");
  int counts = 0, times = 0;
  for (const auto& [n, pt] : *waits->Points) {
    ASSERT_TRUE(std::regex_match(n, name)) << n;
    EXPECT_EQ(pt.Type, 'g');
    if (n.ends_with(".count")) {
      ++counts;
      EXPECT_EQ(pt.Value, 1) << n;
    } else {
      ++times;
      EXPECT_LE(pt.Value, 1000000) << n;
      EXPECT_GE(pt.Value, 1000000) << n;  // waited over a second: capped
    }
  }
  EXPECT_EQ(counts, 1);
  EXPECT_EQ(times, 1);
}

// A walsender's row (null database) in the result is no failed row: the
// cycle's check-in stays OK and its wait metrics are sent.
TEST_F(Sampler, AWalsenderLeavesTheCycleOkWithItsWaits) {
  NewDatabase("qm_wal", /*extension=*/false);
  testlib::LogCapture log(6);
  auto a = session("qm_wal", "qm_wal_sleeper");
  auto sleeper = core::StartTask("sleeper", [&] { (void)a.Exec("select pg_sleep(60)"); });
  auto watch = pg_->Open("qm_wal");
  auto count = [&](const std::string& sql) {
    int64_t n = -1;
    return watch.QueryRow(sql).Scan(&n).ok() ? n : -1;
  };
  ASSERT_TRUE(testlib::WaitUntil(
      [&] {
        return count("select count(*) from pg_stat_activity where application_name = 'qm_wal_sleeper'"
                     " and wait_event = 'PgSleep'") == 1;
      },
      std::chrono::seconds(30), std::chrono::milliseconds(20)));
  ReplicationSession repl(pg_->Port());
  // The sampler reads a walsender only within a second of its last state
  // change. When its row is still that recent after the sampler stopped, it
  // was in every cycle's result too (the change stays put, now() only
  // grows); a loaded machine may need another round.
  const std::string fresh =
      "select count(*) from pg_stat_activity where backend_type = 'walsender' and datname is null"
      " and state_change >= now() - '1 second'::interval and query_start is not null";
  bool seen = false;
  for (int round = 0; round < 5 && !seen; ++round) {
    ASSERT_TRUE(repl.IdentifySystem());
    RunningSampler sampler(pg_->Open("qm_wal"));
    sampler.Cycle();
    sampler.Stop();
    if (count(fresh) != 1) continue;
    seen = true;
    auto statuses = sampler.Statuses();
    ASSERT_FALSE(statuses.empty());
    for (const auto& st : statuses) EXPECT_EQ(st, checkin::kOK);
    auto waits = sampler.SentWaits();
    EXPECT_EQ(waits.size(), 2u);  // one per cycle
    const std::string pg_sleep = core::Sprintf(".waits.%016x.count", core::ident::IDFromString("PgSleep"));
    for (const auto& w : waits) {
      int sleeps = 0;
      for (const auto& [n, pt] : *w.Points) sleeps += n.ends_with(pg_sleep) ? 1 : 0;
      EXPECT_EQ(sleeps, 1);
    }
  }
  EXPECT_TRUE(seen) << "the walsender's row was never recent enough to be read";
  EXPECT_TRUE(log.Grep("GetSamples PS scan failed:").empty());
  pg_->MustPsql("select pg_cancel_backend(pid) from pg_stat_activity where application_name = 'qm_wal_sleeper'");
  sleeper.Join();
}

// With track_activity_query_size at its least (100 bytes) the server shows a
// statement behind a long leading comment as that comment alone, cut. Nothing
// in it is a statement: digested, it is empty, and the id of an empty digest
// would gather every such statement under one query that does not exist,
// sampled and waiting with the comment for its text. It gives no sample, no
// digest and no wait; a statement the server showed whole still does.
TEST_F(Sampler, AStatementCutWithinItsCommentIsNoQuery) {
  auto own = testpg::Scratch::Start({"track_activity_query_size = 100"});
  ASSERT_NE(own, nullptr);
  own->MustPsql("CREATE TABLE qm_t (a int)");
  const std::string comment =
      "/* controller:orders,action:index,traceparent:00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01 */ ";
  auto open = [&](const std::string& app) { return own->Open("postgres", "postgres", "application_name=" + app); };
  auto holder = open("qm_holder");
  auto tx = holder.Begin();
  ASSERT_TRUE(tx.ok());
  ASSERT_TRUE(tx->Exec("LOCK TABLE qm_t").ok());
  auto cut_waiter = open("qm_cut_waiter"), whole_waiter = open("qm_whole_waiter");
  auto wait_on = [](sqlgate::DB& db, const std::string& sql) {
    return core::StartTask("waiter", [&db, sql] {
      int64_t n = 0;
      EXPECT_TRUE(db.QueryRow(sql).Scan(&n).ok());
    });
  };
  auto r1 = wait_on(cut_waiter, comment + "select count(*) from qm_t");
  auto r2 = wait_on(whole_waiter, "select count(*) from qm_t");
  ASSERT_TRUE(own->WaitTrue("select count(*) = 2 from pg_stat_activity where wait_event_type = 'Lock'"));
  auto cut = open("qm_cut"), whole = open("qm_whole");
  int64_t v = 0;
  ASSERT_TRUE(cut.QueryRow(comment + "select 1").Scan(&v).ok());
  ASSERT_TRUE(whole.QueryRow("select 2").Scan(&v).ok());
  RunningSampler sampler(own->Open("postgres"));
  sampler.Cycle();
  auto samples = sampler.Samples();
  auto waits = sampler.SentWaits();
  ASSERT_TRUE(tx->Commit().ok());
  r1.Join();
  r2.Join();
  EXPECT_NE(byApp(samples, "qm_whole"), nullptr);
  EXPECT_EQ(byApp(samples, "qm_cut"), nullptr);
  const uint64_t empty_digest = core::ident::IDFromString("");
  for (const auto& s : samples) EXPECT_NE(s.Query, empty_digest) << s.ApplicationName;
  ASSERT_FALSE(waits.empty());
  int counts = 0;
  for (const auto& w : waits) {
    for (const auto& [n, pt] : *w.Points) {
      EXPECT_EQ(n.find(core::Sprintf("q.%016x.", empty_digest)), std::string::npos) << n;
      EXPECT_EQ(n.find("q.0000000000000000."), std::string::npos) << n;
      counts += n.ends_with(".count") ? static_cast<int>(pt.Value) : 0;
    }
  }
  EXPECT_EQ(counts, 1);  // the statement shown whole
  auto ids = sampler.UploadedDigests();
  EXPECT_EQ(std::find(ids.begin(), ids.end(), empty_digest), ids.end());
}

// The server stopped under a running sampler: every read fails until it is
// back. Each tick tries again (and samples come back with the server), but
// the failure is warned about once, not every second, and again after a read
// that went through.
TEST_F(Sampler, AReadFailingWhileTheServerIsAwayIsWarnedAboutOnce) {
  auto own = testpg::Scratch::Start();
  ASSERT_NE(own, nullptr);
  const std::string failed = "GetSamples PS query failed:";
  auto warnings = [&](const testlib::LogCapture& log) {
    size_t n = 0;
    for (const auto& l : log.Grep(failed)) n += l.find("[WARN]") != std::string::npos ? 1 : 0;
    return n;
  };
  testlib::LogCapture log;
  RunningSampler sampler(own->Open("postgres"));
  sampler.Cycle();
  ASSERT_EQ(sampler.Statuses().back(), "OK");
  for (size_t round = 1; round <= 2; ++round) {
    auto st = own->PgCtl({"stop", "-m", "fast", "-w"});
    ASSERT_EQ(st.status, 0) << st.out;
    for (int i = 0; i < 3; ++i) sampler.Cycle();
    EXPECT_EQ(warnings(log), round) << log.Text();
    EXPECT_EQ(sampler.Statuses().back(), "Error");
    st = own->PgCtl({"start", "-w", "-l", own->LogFile()});
    ASSERT_EQ(st.status, 0) << st.out;
    for (int i = 0; i < 20 && sampler.Statuses().back() != "OK"; ++i) sampler.Cycle();
    ASSERT_EQ(sampler.Statuses().back(), "OK") << log.Text();
  }
}

TEST_F(Sampler, AFullSamplesQueueDropsTheSampleAndItsDigest) {
  NewDatabase("qm_full", /*extension=*/false);
  testlib::LogCapture log(6);
  RunningSampler sampler(pg_->Open("qm_full"), 1024, /*samples_cap=*/1);
  api_client::QuerySample filler;
  filler.Query = 1;
  ASSERT_TRUE(sampler.SamplesChan().TrySend(filler));
  auto db = session("qm_full", "qm_dropped");
  std::string v;
  ASSERT_TRUE(db.QueryRow("select 'qm_full_marker'::text").Scan(&v).ok());
  sampler.Cycle();  // two cycles in fact: the queue stays full for both
  EXPECT_FALSE(log.Grep("unable to send sample for ").empty());
  EXPECT_TRUE(sampler.UploadedDigests().empty());
  auto samples = sampler.Samples();
  ASSERT_EQ(samples.size(), 1u);
  EXPECT_EQ(samples[0].Query, 1u);
}

}  // namespace
}  // namespace agents::ri_rizar_oreruru::querymetrics
