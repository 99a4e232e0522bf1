// uptime.cc: the server's uptime, read every second, tells a restart (an
// event for the service) and an unreachable server (an event per failing
// tick, throttled by the event reporter's resend period).
#include <chrono>

#include "agents/common/errlogger.h"
#include "agents/ri-rizar-oreruru/counters/internal.h"
#include "agents/ri-rizar-oreruru/statements/statements.h"
#include "core/ascii.h"
#include "core/format.h"
#include "log/log.h"

namespace agents::ri_rizar_oreruru::counters {
namespace {

bool endsWithFold(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && core::EqualFoldAscii(s.substr(s.size() - tail.size()), tail);
}

// The server cannot be reached: the connection was refused or the host name
// does not resolve. The socket layer marks both with a code (errno name,
// resolver code); a relay (proxy, pooler) only says so in its text, which
// the system writes "Connection refused" and others "connection refused".
bool unreachable(const core::Error& err) {
  const std::string& code = err.code();
  if (code == "ECONNREFUSED" || code.rfind("EAI_", 0) == 0) return true;
  const std::string text = err.text();
  return endsWithFold(text, "connection refused") || endsWithFold(text, "no such host");
}

// The steady clock in whole seconds. Start seconds are reckoned on it, not on
// the tick's wall time: a wall clock set forward (a time correction, a machine
// back from suspension) would move every start second with it and look like
// a restart.
uint32_t steadySecond(core::SteadyTime t) {
  return static_cast<uint32_t>(std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count());
}

// Whole seconds from `from` to `to`, rounded up.
uint32_t secondsBetween(core::SteadyTime from, core::SteadyTime to) {
  if (to <= from) return 0;
  const auto late = std::chrono::ceil<std::chrono::seconds>(to - from).count();
  return late > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(late);
}

}  // namespace

UptimeTracker::Outcome UptimeTracker::Reading(uint32_t read_second, uint32_t uptime, Restart* restart,
                                              uint32_t late) {
  // The server read its clock between the sending and the end of the read,
  // so it started within [earliest, latest].
  const int64_t earliest = static_cast<int64_t>(read_second) - uptime;
  const int64_t latest = earliest + late;
  if (baseline_ == 0) {
    if (uptime == 0) return Outcome::kInvalid;
    baseline_ = uptime;
    start_second_ = latest;
    last_read_ = read_second;
    return Outcome::kFirst;
  }
  const bool went_back = uptime < baseline_;
  const int64_t since_last = static_cast<int64_t>(read_second) - last_read_;
  const bool started_later = start_second_ && earliest - *start_second_ > kStartSlack &&
                             static_cast<int64_t>(uptime) <= since_last + late + kStartSlack;
  start_second_ = latest;
  last_read_ = read_second;
  if (!went_back && !started_later) return Outcome::kSame;
  if (restart) *restart = Restart{baseline_, uptime};
  baseline_ = uptime;
  return Outcome::kRestart;
}

void GetUptime(const Env& env, Ticks ticks, sqlgate::DB& db) {
  static constexpr std::string_view kName = "getUptime";
  const std::string query = statements::QueryPrefix() +
                            "SELECT cast(extract(epoch from (now() - pg_postmaster_start_time())) as int)";
  auto errs = common::ErrLogger("getUptime:", std::chrono::seconds(0), /*sticky=*/true);
  UptimeTracker tracker;
  while (auto tick = ticks.Receive()) {
    const uint32_t now = core::ts::FromTime(*tick).Seconds();
    auto timer = internal::StartTimer(env, "Fetch uptime");
    const core::SteadyTime sent = internal::ClockOf(env).Steady();
    int64_t uptime = 0;
    auto st = db.QueryRow(query).Scan(&uptime);
    timer.Done();
    const uint32_t late = secondsBetween(sent, internal::ClockOf(env).Steady());
    // A server clock that went back gives a negative uptime: not a reading.
    if (st && (uptime < 0 || uptime > UINT32_MAX)) {
      st = core::Error(core::Sprintf("uptime out of range: %d", uptime));
    }
    if (!st) {
      if (unreachable(st.error())) {
        auto ev = internal::NewEvent(env, now, kConnectionErrorEvent);
        ev.Message = st.error().text();
        env.events.Send(std::move(ev));  // waits for room: the event reporter throttles these
      }
      internal::SetCheckin(env, kName, checkin::kError);
      internal::HandleQueryErr(env, st.error());
      errs.Update(st.error());
      continue;
    }
    UptimeTracker::Restart r{};
    switch (tracker.Reading(steadySecond(sent), static_cast<uint32_t>(uptime), &r, late)) {
      case UptimeTracker::Outcome::kFirst:
        logging::Println("Starting uptime:", uptime);
        internal::SetCheckin(env, kName, checkin::kOK);
        break;
      case UptimeTracker::Outcome::kInvalid:
        logging::Println("Invalid uptime");
        internal::SetCheckin(env, kName, checkin::kError);
        break;
      case UptimeTracker::Outcome::kSame:
        internal::SetCheckin(env, kName, checkin::kOK);
        break;
      case UptimeTracker::Outcome::kRestart: {
        auto ev = internal::NewEvent(env, now, kRestartEvent);
        ev.Metric = kUptimeMetric;
        ev.Message = core::Sprintf("uptime %d -> %d", r.baseline, r.uptime);
        if (env.events.TrySend(std::move(ev))) {
          internal::SetCheckin(env, kName, checkin::kOK);
        } else {
          logging::Println("unable to send event to events channel");
          internal::SetCheckin(env, kName, checkin::kError);
        }
        break;
      }
    }
  }
}

}  // namespace agents::ri_rizar_oreruru::counters
