// The process's signal queue, in order, in one test: the queue and the
// handler are process-wide and can be made only once.
#include "core/signals/signals.h"

#include <gtest/gtest.h>
#include <signal.h>

#include "core/chan.h"
#include "core/latch.h"
#include "core/panic.h"
#include "core/task.h"

#include <memory>

namespace core::signals {
namespace {

using namespace std::chrono_literals;

TEST(Signals, QueueOfOneSelfInterruptAndSigterm) {
  EXPECT_FALSE(SelfInterrupt()) << "no queue before HandleStandardSignals";

  // The signal task outlives the test: what it touches lives as long.
  Chan<int> got(16);
  auto release = std::make_shared<Latch>();
  auto first = std::make_shared<bool>(true);
  StartTask("signals", [got, release, first] {
    HandleStandardSignals([got, release, first](int sig) mutable {
      got.Send(sig);
      if (*first) {
        *first = false;
        release->Wait();  // hold the first signal while the test fills the queue
      }
    });
  });
  ASSERT_TRUE(Installed().WaitFor(10s));

  EXPECT_TRUE(SelfInterrupt());
  ASSERT_EQ(got.Receive(), SIGINT);  // the handler now holds it
  EXPECT_TRUE(SelfInterrupt()) << "the queue is empty again";
  EXPECT_FALSE(SelfInterrupt()) << "the queue holds one signal";
  release->Set();
  ASSERT_EQ(got.Receive(), SIGINT);

  // A real SIGTERM takes the same path as the interrupt.
  ASSERT_EQ(kill(getpid(), SIGTERM), 0);
  int sig = 0;
  ASSERT_EQ(got.ReceiveFor(10s, &sig), RecvStatus::kOk);
  EXPECT_EQ(sig, SIGTERM);
  ASSERT_EQ(kill(getpid(), SIGINT), 0);
  ASSERT_EQ(got.ReceiveFor(10s, &sig), RecvStatus::kOk);
  EXPECT_EQ(sig, SIGINT);

  try {
    HandleStandardSignals([](int) {});
    FAIL() << "second call returned";
  } catch (const PanicError& e) {
    EXPECT_STREQ(e.what(), "HandleStandardSignals called twice");
  }
}

TEST(Signals, SignalText) {
  EXPECT_EQ(SignalText(SIGINT), "interrupt");
  EXPECT_EQ(SignalText(SIGTERM), "terminated");
  EXPECT_EQ(SignalText(SIGHUP), "signal 1");
}

}  // namespace
}  // namespace core::signals
