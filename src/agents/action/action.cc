// action.cc: run timing, the overrun and stale reports and their events.
#include "agents/action/action.h"

#include <mutex>
#include <optional>
#include <system_error>

#include "core/format.h"
#include "core/task.h"
#include "core/ts/ts.h"
#include "core/uuid/uuid.h"

namespace agents::action {

// Fixed at creation, then read by the stale report, which may run after the
// timer itself is gone; done-time fields are written only by Done.
struct Timer::State {
  std::string name;
  uint64_t host = 0;
  core::Duration max_expected{};
  std::string event_type;
  std::string level_done;
  MessageFunc msg_done;
  std::string level_stale;
  MessageFunc msg_stale;
  bool log_completion = false;
  std::shared_ptr<api_client::EventSink> sink;  // null: nothing is sent
  core::Clock* clock = nullptr;
  std::function<void(std::function<void()>)> start_send;  // null: a task of its own
  core::WallTime start;
  core::SteadyTime start_steady;
  std::shared_ptr<ewma::MovingAverage> avg;
  std::shared_ptr<core::TimerHandle> stale_timer;

  std::mutex mu;  // Done may race a copy's Done; the report never takes it
  std::optional<core::WallTime> done;
  core::Duration run{};
  bool exceeded = false;
};

namespace {

std::mutex g_mu;
std::shared_ptr<api_client::Client> g_client;  // guarded by g_mu
uint64_t g_host = 0;                           // guarded by g_mu
TimerOptions g_options;                        // guarded by g_mu

// Sends on a task of its own: the stale report runs on the clock's timer
// thread, which must never wait for the network.
void sendEvent(std::shared_ptr<Timer::State> s, std::string level, std::string msg) {
  if (!s->sink) return;
  api_client::Event e;
  e.Start = core::ts::Now(*s->clock).Seconds();
  if (auto id = core::uuid::Rand()) e.UUID = *id;
  e.Host = s->host;
  e.Type = s->event_type;
  e.Level = std::move(level);
  e.Message = std::move(msg);
  std::function<void()> send = [s, e]() mutable {
    api_client::Reply r = s->sink->Create(e);
    if (r.error) {
      logging::Warnf("failed to send '%s' event (%s): %s", e.Type, e.Message, *r.error);
    }
  };
  try {
    if (s->start_send) s->start_send(std::move(send));
    else core::StartTask("action-event", std::move(send)).Detach();
  } catch (const std::system_error& err) {
    // No thread to be had (the thread or memory limit), which is when actions
    // run late and go stale. The stale report runs on the clock's timer
    // thread, where an escaping exception ends the process: the event is
    // given up, as one the service refused would be.
    logging::Warnf("failed to send '%s' event (%s): %v", e.Type, e.Message,
                   core::StartTaskError(err));
  }
}

void staleFired(const std::shared_ptr<Timer::State>& s) {
  core::Duration elapsed = s->clock->Steady() - s->start_steady;
  std::string level = s->level_stale.empty() ? "warn" : s->level_stale;
  std::string msg = s->msg_stale ? s->msg_stale(elapsed)
                                 : core::Sprintf("Action \"%s\" stale after %s", s->name,
                                                 core::FormatDuration(elapsed));
  logging::Write(LevelOf(level), s->name + ": " + msg);
  sendEvent(s, level, std::move(msg));
}

}  // namespace

logging::LogLevel LevelOf(std::string_view level) {
  if (level == "crit") return logging::LogLevel::kError;
  if (level == "info") return logging::LogLevel::kInfo;
  if (level == "warn") return logging::LogLevel::kWarn;
  return logging::LogLevel::kDebug;
}

core::Duration Timer::Done() {
  State& s = *s_;
  std::lock_guard lk(s.mu);
  if (s.done) return s.run;
  s.done = s.clock->Now();
  core::Duration d = s.clock->Steady() - s.start_steady;
  s.run = d;
  bool stale_fired = false;
  if (s.stale_timer) {
    stale_fired = !s.stale_timer->Stop();
    s.stale_timer.reset();
  }
  std::string msg = s.msg_done(d);
  core::Duration measure = d;
  if (s.avg) {
    s.avg->Add(static_cast<double>(d.count()));
    core::Duration v(static_cast<int64_t>(s.avg->Value()));
    msg = s.msg_done(v);
    measure = v;
  }
  s.exceeded = (s.max_expected > core::Duration::zero() && measure > s.max_expected) || stale_fired;
  if (s.exceeded) {
    logging::Write(LevelOf(s.level_done), s.event_type + ": " + msg);
    sendEvent(s_, s.level_done, msg);
  } else if (s.log_completion) {
    logging::Write(logging::LogLevel::kDebug, s.event_type + ": " + msg);
  }
  return d;
}

bool Timer::Exceeded() const {
  std::lock_guard lk(s_->mu);
  return s_->exceeded;
}

core::WallTime Timer::StartTs() const { return s_->start; }

core::WallTime Timer::FinishTs() const {
  std::lock_guard lk(s_->mu);
  return s_->done.value_or(core::WallTime{});
}

void SetDefaults(std::shared_ptr<api_client::Client> client, uint64_t host, TimerOptions options) {
  std::lock_guard lk(g_mu);
  g_client = std::move(client);
  g_host = host;
  g_options = std::move(options);
}

Timer NewEWMATimer(std::shared_ptr<api_client::Client> client, uint64_t host, std::string name,
                   const TimerOptions* options, std::shared_ptr<ewma::MovingAverage> avg) {
  static const TimerOptions kEmpty;
  const TimerOptions& o = options ? *options : kEmpty;
  auto s = std::make_shared<Timer::State>();
  s->name = std::move(name);
  s->host = host;
  s->max_expected = o.MaxExpected;
  s->event_type = o.EvtTypeDone.empty() ? std::string(kDefaultEventType) : o.EvtTypeDone;
  s->level_done = o.LevelDone.empty() ? "warn" : o.LevelDone;
  s->msg_done = o.MsgDone ? o.MsgDone : [n = s->name](core::Duration d) {
    return core::Sprintf("Action \"%s\" completed after %s", n, core::FormatDuration(d));
  };
  s->level_stale = o.LevelStale;
  s->msg_stale = o.MsgStale;
  s->log_completion = o.LogCompletion;
  s->sink = client ? api_client::EventSinkOf(std::move(client)) : o.Client;
  s->clock = o.Clock ? o.Clock : &core::RealClock();
  s->start_send = o.StartSend;
  s->start = s->clock->Now();
  s->start_steady = s->clock->Steady();
  s->avg = std::move(avg);
  if (o.Stale != core::Duration::zero()) {
    // The report holds the state, so a timer dropped without Done still
    // reports its stale action; Done breaks the cycle by dropping the handle.
    s->stale_timer = s->clock->AfterFunc(o.Stale, [s] { staleFired(s); });
  }
  return Timer(std::move(s));
}

namespace {

// A timer reporting through the client and host set as the defaults.
Timer newDefaultTimer(std::string name, const TimerOptions* options,
                      std::shared_ptr<ewma::MovingAverage> avg) {
  std::shared_ptr<api_client::Client> client;
  uint64_t host;
  {
    std::lock_guard lk(g_mu);
    client = g_client;
    host = g_host;
  }
  return NewEWMATimer(std::move(client), host, std::move(name), options, std::move(avg));
}

}  // namespace

Timer NewTimer(std::string name, const TimerOptions& options) {
  return newDefaultTimer(std::move(name), &options, nullptr);
}

Timer Start(std::string name, core::Duration max_expected, core::Duration stale) {
  TimerOptions o;
  {
    std::lock_guard lk(g_mu);
    o = g_options;
  }
  if (max_expected > core::Duration::zero()) o.MaxExpected = max_expected;
  if (stale > core::Duration::zero()) o.Stale = stale;
  return NewTimer(std::move(name), o);
}

namespace {

class stdContext : public Context {
 public:
  explicit stdContext(TimerOptions o) : opts_(std::move(o)) {}
  Timer Start(std::string name) override { return NewTimer(std::move(name), opts_); }

 private:
  TimerOptions opts_;
};

class ewmaContext : public Context {
 public:
  ewmaContext(TimerOptions o, std::shared_ptr<ewma::MovingAverage> avg)
      : opts_(std::move(o)), avg_(std::move(avg)) {}
  Timer Start(std::string name) override { return newDefaultTimer(std::move(name), &opts_, avg_); }

 private:
  TimerOptions opts_;
  std::shared_ptr<ewma::MovingAverage> avg_;
};

}  // namespace

std::shared_ptr<Context> NewStdContext(TimerOptions options) {
  return std::make_shared<stdContext>(std::move(options));
}
std::shared_ptr<Context> NewEWMAContext(TimerOptions options,
                                        std::shared_ptr<ewma::MovingAverage> avg) {
  return std::make_shared<ewmaContext>(std::move(options), std::move(avg));
}
std::shared_ptr<Context> NewDefaultEWMAContext(TimerOptions options) {
  return NewEWMAContext(std::move(options), ewma::NewMovingAverage());
}

}  // namespace agents::action
