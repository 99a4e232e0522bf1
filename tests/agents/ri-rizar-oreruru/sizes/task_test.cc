// task_test.cc: the "getSizeMetrics" task body when its own connection fails.
#include <algorithm>
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "agents/ri-rizar-oreruru/sizes/fake_source.h"
#include "core/panic.h"
#include "core/polytick/polytick.h"
#include "core/task.h"
#include "testlib/logcapture/log_capture.h"

namespace sizes_test {
namespace {

// A dedicated connection that cannot be opened (the server restarting while
// the agent starts) is opened again after the connect loop's waits, its error
// logged once and the check-in at Error meanwhile under "true"; the waits end
// with the shut-down, which closes the tag queue so the synchroniser forgets it.
TEST(SizeMetricsTask, UnopenableConnectionIsTriedAgainUntilShutDown) {
  for (bool is_true : {false, true}) {
    core::FakeClock clock;
    checkin::Table checkins(clock);
    core::Chan<core::WallTime> manual(1);
    auto ticker = core::polytick::NewManual(manual);
    core::Chan<api_client::TagsPayload> tags(1);
    core::Chan<core::telemetry::Sample> metrics(10);
    sizes::Options o;
    o.table_sizes_true = is_true;
    o.checkins = &checkins;
    o.clock = &clock;
    testlib::LogCapture log;
    std::atomic<int> attempts{0};
    std::vector<std::string> meanwhile;
    auto connect = [&]() -> core::Result<sqlgate::DB> {
      if (++attempts > 1) meanwhile.push_back(checkins.Status(sizes::kSizeCheckin));
      if (attempts == 3) ticker.Stop();  // the shut-down, during the third attempt
      return core::Error("connection refused");
    };
    std::atomic<bool> ended{false};
    auto task = core::StartTask("getSizeMetrics", [&] {
      sizes::SizeMetricsTask(connect, ticker, {metrics, std::nullopt, tags}, o);
      ended = true;
    });
    // Each wait is a timer on the fake clock: moved past, the next attempt runs.
    while (!ended) {
      if (clock.PendingTimers() > 0) {
        clock.Advance(std::chrono::seconds(61));
      } else {
        std::this_thread::yield();
      }
    }
    task.Join();
    EXPECT_EQ(attempts, 3) << "is_true=" << is_true;
    // Warned once; the same error again goes to the debug log only.
    auto lines = log.Grep("Error: Unable to create dedicated connection for getSizeMetrics(...), trying again: "
                          "connection refused");
    EXPECT_EQ(lines.size(), 3u);
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.find("[WARN]") != std::string::npos; }),
              1);
    EXPECT_EQ(meanwhile, std::vector<std::string>(2, is_true ? "Error" : "Started")) << "is_true=" << is_true;
    EXPECT_TRUE(tags.Closed());
    // "Exited" after an error stays "Exited"; after "Started" it is "ExitedOK".
    EXPECT_EQ(checkins.Status(sizes::kSizeCheckin), is_true ? "Exited" : "ExitedOK");
  }
}

// The runner starts the body again after a panic with the same tag queue:
// it must still be open then, or no later schema list reaches the
// synchroniser. Every other way out closes it.
TEST(SizeMetricsTask, TagQueueOutlivesAPanic) {
  struct Case {
    bool panics;
    bool closed;
  } cases[] = {{true, false}, {false, true}};
  for (const Case& c : cases) {
    core::FakeClock clock;
    checkin::Table checkins(clock);
    core::Chan<core::WallTime> manual(1);
    auto ticker = core::polytick::NewManual(manual);
    core::Chan<api_client::TagsPayload> tags(1);
    core::Chan<core::telemetry::Sample> metrics(10);
    sizes::Options o;
    o.checkins = &checkins;
    testlib::LogCapture log;
    auto connect = [&]() -> core::Result<sqlgate::DB> {
      if (c.panics) core::Panic("connect blew up");
      return core::Error("connection refused");
    };
    // Shut down already: a connection that fails is not waited for again.
    if (!c.panics) ticker.Stop();
    try {
      sizes::SizeMetricsTask(connect, ticker, {metrics, std::nullopt, tags}, o);
      EXPECT_FALSE(c.panics);
    } catch (const core::PanicError&) {
      EXPECT_TRUE(c.panics);
    }
    EXPECT_EQ(tags.Closed(), c.closed) << "panics=" << c.panics;
    ticker.Stop();
  }
}

}  // namespace
}  // namespace sizes_test
