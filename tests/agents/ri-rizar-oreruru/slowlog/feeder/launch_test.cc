// launch_test.cc: the launch's refusals for the RDS source (no AWS traffic:
// the host identity and the reader are the test's), and the disabled source.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "agents/aws/host/host.h"
#include "agents/common/retry.h"
#include "agents/ri-rizar-oreruru/slowlog/slowlog.h"
#include "core/clock.h"
#include "testlib/logcapture/log_capture.h"
#include "testlib/wait/wait_until.h"

namespace agents::ri_rizar_oreruru::slowlog {
namespace {

LaunchInputs base(std::string source) {
  LaunchInputs in;
  in.source = std::move(source);
  in.metrics = core::Chan<core::telemetry::Sample>(10);
  in.samples = SamplesChan(10);
  in.ticker = core::polytick::NewManual(core::Chan<core::WallTime>(1));
  in.rds_reader = [](Lines, Resets, const RdsHost&) { FAIL() << "no reader may start"; };
  in.interrupt = [] { FAIL() << "no interrupt"; };
  return in;
}

TEST(Launch, AwsRefusals) {
  struct Case {
    core::Result<RdsHost> host;
    std::string fatal;
    bool warned;
  } cases[] = {
      {core::Error("no awsRDSInstanceId in the credentials"),
       "Off-Host; Slow-log: DB instance not identified.", true},
      {RdsHost{"", "eu-west-1"}, "Off-Host; Slow-log: DB instance not identified.", false},
      {RdsHost{"db-1", ""}, "Off-Host; Slow-log: AWS region not specified", false},
  };
  for (const auto& c : cases) {
    testlib::LogCapture log;
    auto in = base("aws");
    in.identify = [&](const std::map<std::string, std::string>&) { return c.host; };
    auto st = Launch(in);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().text(), c.fatal);
    EXPECT_EQ(log.Grep("Off-Host; Slow-log source: aws").size(), 1u);
    EXPECT_EQ(log.Grep("Off-Host; Slow-log: RDS Host not available: no awsRDSInstanceId").size(),
              c.warned ? 1u : 0u);
  }
}

TEST(Launch, AwsReaderEndingClosesItsQueuesAndInterrupts) {
  auto in = base("aws");
  in.identify = [](const std::map<std::string, std::string>&) {
    return core::Result<RdsHost>(RdsHost{"db-1", "eu-west-1"});
  };
  core::Chan<bool> interrupted(1);
  core::Chan<Resets> seen(1);
  in.rds_reader = [&](Lines, Resets resets, const RdsHost& h) {
    EXPECT_EQ(h.instance, "db-1");
    seen.Send(resets);
  };
  in.interrupt = [&] { interrupted.Send(true); };
  testlib::LogCapture log;
  ASSERT_TRUE(Launch(in).ok());
  ASSERT_TRUE(interrupted.Receive().has_value());
  auto resets = seen.Receive();
  ASSERT_TRUE(resets.has_value());
  EXPECT_TRUE(resets->Closed());
  EXPECT_EQ(log.Grep("Slow-log reading error, exiting").size(), 1u);
}

// An identification that failed for the moment (the host's name not
// resolved: no name server answered, a query timed out) is tried again after
// the retry waits while the agent runs, and told once; a lasting answer
// after it is still the fatal refusal, and a stop during the waits ends the
// launch with nothing started. The process ended at the first failure.
TEST(Launch, AwsPassingIdentificationFailureIsTriedAgain) {
  const core::Error again = agents::aws::host::ErrTemporary().WrapAs("lookup db.example: server misbehaving");
  const core::Error slow = core::ErrTimeout().WrapAs("lookup db.example: i/o timeout");
  struct Case {
    std::string name;
    std::vector<core::Result<RdsHost>> answers;  // the last one repeats
    bool stop;                                   // the agent stops during the first wait
    std::string fatal;                           // "" : the reader starts
  } cases[] = {
      {"passing, then named", {again, slow, again, RdsHost{"db-1", "eu-west-1"}}, false, ""},
      {"passing, then not RDS", {again, core::Error("host \"db.example\" in unrecognized domain")}, false,
       "Off-Host; Slow-log: DB instance not identified."},
      {"stopped while waiting", {again}, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testlib::LogCapture log;
    core::FakeClock clock;
    auto in = base("aws");
    in.clock = &clock;
    std::atomic<size_t> asked{0};
    in.identify = [&](const std::map<std::string, std::string>&) {
      size_t n = asked++;
      return c.answers[std::min(n, c.answers.size() - 1)];
    };
    core::Chan<std::string> started(1);
    in.rds_reader = [&](Lines, Resets, const RdsHost& h) { started.Send(h.instance); };
    core::Chan<bool> interrupted(1);
    in.interrupt = [&] { interrupted.Send(true); };
    std::optional<core::Status> st;
    std::atomic<bool> done{false};
    std::thread launch([&] {
      st = Launch(in);
      done = true;
    });
    // Each wait of the launch's is let pass, or, for the stop, ended by it.
    size_t waits = 0;
    while (testlib::WaitUntil([&] { return done.load() || clock.PendingTimers() > 0; }) && !done.load()) {
      ++waits;
      if (c.stop) {
        in.ticker->Stop();
        break;
      }
      // Just that wait's pause: a longer step would also let pass the next
      // wait, should the retry make it before the step ends.
      clock.Advance(agents::common::NextRetryDelay(static_cast<int64_t>(waits) - 1));
    }
    launch.join();
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(log.Grep("Off-Host; Slow-log: RDS Host not available yet, will keep trying: lookup db.example").size(),
              1u);
    if (c.stop) {
      EXPECT_TRUE(st->ok());
      EXPECT_EQ(asked.load(), 1u);
      EXPECT_EQ(log.Grep("not started, the agent is stopping").size(), 1u);
      EXPECT_FALSE(started.TryReceive().has_value());
    } else if (c.fatal.empty()) {
      ASSERT_TRUE(st->ok()) << st->error().text();
      EXPECT_EQ(asked.load(), c.answers.size());
      EXPECT_EQ(waits, c.answers.size() - 1);
      auto got = started.Receive();
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, "db-1");
      ASSERT_TRUE(interrupted.Receive().has_value());  // the test's reader ends at once
    } else {
      ASSERT_FALSE(st->ok());
      EXPECT_EQ(st->error().text(), c.fatal);
      EXPECT_EQ(asked.load(), c.answers.size());
    }
  }
}

// Local source, settings unknown (the SHOW ALL poller ended without a
// result): a fatal refusal while the agent runs, but nothing at all once the
// ticker has stopped, since the SHOW ALL poller then ended with the stop the
// operator asked for and the shut-down ends the process with status 0.
TEST(Launch, LocalSettingsUnknownFatalUnlessStopping) {
  struct Case {
    bool stopping;
    bool ok;
  } cases[] = {{false, false}, {true, true}};
  for (const auto& c : cases) {
    testlib::LogCapture log;
    auto in = base("local");
    in.settings = [] { return core::Result<Settings>(core::Error("not available")); };
    if (c.stopping) in.ticker->Stop();
    auto st = Launch(in);
    EXPECT_EQ(st.ok(), c.ok) << "stopping=" << c.stopping;
    if (!st.ok()) {
      EXPECT_EQ(st.error().text(), "log_directory variable not found in the db:  not available");
    }
    EXPECT_EQ(log.Grep("not started, the agent is stopping").size(), c.stopping ? 1u : 0u);
  }
}

// Settings of a real PostgreSQL 15 (as SHOW ALL gives them) under which the
// parser reads no line: each is named once; the RDS ones, and settings not
// shown, are not.
TEST(UnreadLogSettings, Table) {
  const Settings rds{{"log_line_prefix", "%t:%r:%u@%d:[%p]:"},
                     {"log_timezone", "UTC"},
                     {"log_destination", "stderr"},
                     {"logging_collector", "on"}};
  struct Case {
    const char* name;
    const char* value;
    const char* warning;  // empty: none
  } cases[] = {
      {"log_line_prefix", "%m [%p] ", R"(log_line_prefix is "%m [%p] "; only lines of '%t:%r:%u@%d:[%p]:' are read)"},
      {"log_line_prefix", "%t [%p]: [%l-1] user=%u,db=%d,app=%a,client=%h ", "log_line_prefix is"},
      {"log_line_prefix", "", R"(log_line_prefix is ""; only)"},
      {"log_line_prefix", "%t:%r:%u@%d:[%p]: ", R"(log_line_prefix is "%t:%r:%u@%d:[%p]: ")"},
      {"log_timezone", "Europe/Berlin", R"(log_timezone is "Europe/Berlin"; only lines stamped in UTC are read)"},
      {"log_timezone", "GMT", R"(log_timezone is "GMT")"},
      {"log_timezone", "Etc/UTC", ""},
      {"log_timezone", "Zulu", ""},
      {"log_destination", "csvlog", R"(log_destination is "csvlog"; only the stderr log is read)"},
      {"log_destination", "jsonlog", R"(log_destination is "jsonlog")"},
      {"log_destination", "stderr,csvlog", ""},
      {"log_destination", "csvlog, stderr", ""},
      {"log_destination", "csvlog,jsonlog,syslog,eventlog, stderr", ""},
      {"log_destination", "csvlog,jsonlog,syslog,eventlog", R"(log_destination is "csvlog,jsonlog,syslog,eventlog")"},
      {"logging_collector", "off", "logging_collector is off; the newest file of log_directory is read"},
  };
  EXPECT_TRUE(UnreadLogSettings(rds).empty());
  EXPECT_TRUE(UnreadLogSettings({{"log_directory", "log"}}).empty());
  for (const auto& c : cases) {
    Settings s = rds;
    s[c.name] = c.value;
    auto w = UnreadLogSettings(s);
    if (*c.warning == '\0') {
      EXPECT_TRUE(w.empty()) << c.name << "=" << c.value;
      continue;
    }
    ASSERT_EQ(w.size(), 1u) << c.name << "=" << c.value;
    EXPECT_TRUE(w[0].starts_with(std::string("Off-Host; Slow-log: ") + c.warning)) << w[0];
  }
}

TEST(Launch, DisabledStartsNothing) {
  auto in = base("disabled");
  EXPECT_TRUE(Launch(in).ok());
}

}  // namespace
}  // namespace agents::ri_rizar_oreruru::slowlog
