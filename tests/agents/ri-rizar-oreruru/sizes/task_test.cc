// task_test.cc: the "getSizeMetrics" task body when its own connection fails.
#include <gtest/gtest.h>

#include "agents/ri-rizar-oreruru/sizes/fake_source.h"
#include "core/panic.h"
#include "core/polytick/polytick.h"
#include "testlib/logcapture/log_capture.h"

namespace sizes_test {
namespace {

// Guards: a failed dedicated connection disables the poller, reports an error
// only under "true", and closes the tag queue so the synchroniser forgets it.
TEST(SizeMetricsTask, UnopenableConnectionDisablesTheFeature) {
  for (bool is_true : {false, true}) {
    core::FakeClock clock;
    checkin::Table checkins(clock);
    std::vector<std::string> statuses;
    core::Chan<core::WallTime> manual(1);
    auto ticker = core::polytick::NewManual(manual);
    core::Chan<api_client::TagsPayload> tags(1);
    core::Chan<core::telemetry::Sample> metrics(10);
    sizes::Options o;
    o.table_sizes_true = is_true;
    o.checkins = &checkins;
    testlib::LogCapture log;
    sizes::SizeMetricsTask([]() -> core::Result<sqlgate::DB> { return core::Error("connection refused"); },
                           ticker, {metrics, std::nullopt, tags}, o);
    EXPECT_EQ(log.Grep("Error: Unable to create dedicated connection for getSizeMetrics(...), disabling feature")
                  .size(),
              1u);
    EXPECT_TRUE(tags.Closed());
    // "Exited" after an error stays "Exited"; after "Started" it is "ExitedOK".
    EXPECT_EQ(checkins.Status(sizes::kSizeCheckin), is_true ? "Exited" : "ExitedOK");
    ticker.Stop();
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
