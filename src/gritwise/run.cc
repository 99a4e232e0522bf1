// run.cc: the runner loop, its bounded panic log and the give-up.
#include <memory>

#include "core/context.h"
#include "core/format.h"
#include "core/panic.h"
#include "gritwise/gritwise.h"
#include "gritwise/panic_rate.h"
#include "log/log.h"

namespace gritwise {
namespace {

using std::chrono::seconds;

void defaultLogger(const std::string& text) {
  // Writers are never destroyed: tasks may log while the process ends.
  static auto* writer = new logging::StdLogger(logging::StderrSink(),
                                               logging::StdLogger::kDate | logging::StdLogger::kTime);
  writer->Output(core::SourceLoc::current(), text);
}

// Lets kLoggedPanicsPerSecond panic lines through in each one-second window
// and counts the rest, which are reported by the next line let through (or
// when the function finally returns).
class LogBudget {
 public:
  // True when this panic may be logged; *dropped gets the count of panics
  // held back since the last report, to report first.
  bool Admit(core::SteadyTime now, int64_t* dropped) {
    *dropped = 0;
    if (!window_ || now - *window_ >= seconds(1)) {
      window_ = now;
      logged_ = 0;
    }
    if (logged_ >= kLoggedPanicsPerSecond) {
      ++held_;
      return false;
    }
    ++logged_;
    *dropped = held_;
    held_ = 0;
    return true;
  }
  int64_t Held() const { return held_; }

 private:
  std::optional<core::SteadyTime> window_;
  int logged_ = 0;
  int64_t held_ = 0;
};

std::string heldText(int64_t n) {
  return core::Sprintf("[gritwise] %d more panics were not logged", n);
}

}  // namespace

RunOptions LoggedDefaults() {
  return RunOptions{.PrintStack = true, .Logger = [](const std::string& s) { logging::Warnln(s); }};
}

int64_t Run(const std::function<void()>& fn, std::optional<RunOptions> given) {
  RunOptions o = given.value_or(RunOptions{});
  if (o.RateLimit == 0) o.RateLimit = 1;
  if (o.Timeout == core::Duration::zero()) o.Timeout = seconds(1);
  if (!o.Logger) o.Logger = defaultLogger;
  core::Clock& clock = o.Clock ? *o.Clock : core::RealClock();

  PanicRate rate(o.RateLimit, o.Timeout, clock.Steady());
  LogBudget budget;
  for (;;) {
    std::exception_ptr panic;
    try {
      fn();
    } catch (...) {
      panic = std::current_exception();
    }
    if (!panic) {
      if (o.PrintStack && budget.Held() > 0) o.Logger(heldText(budget.Held()));
      return rate.Count();
    }

    core::SteadyTime now = clock.Steady();
    if (rate.OnPanic(now, clock.Now())) {
      // The stack of the last panic, taken on this thread before anything
      // else is thrown, goes with the give-up text.
      std::string stack = core::PanicStack(panic);
      if (stack.empty()) stack = core::CurrentStack(1);
      core::HandlePanic(std::make_exception_ptr(core::PanicError(rate.GiveUpText(), stack)),
                        "gritwise");
    }
    int64_t held = 0;
    if (o.PrintStack && budget.Admit(now, &held)) {
      if (held > 0) o.Logger(heldText(held));
      std::string stack = core::PanicStack(panic);
      if (stack.empty()) stack = core::CurrentStack(1);
      o.Logger(core::Sprintf("[gritwise] %v\n%s", core::PanicText(panic), stack));
    }
    if (o.RetryDelay > core::Duration::zero()) {
      core::SleepFor(core::Context::Background(), o.RetryDelay, clock);
    }
  }
}

}  // namespace gritwise
