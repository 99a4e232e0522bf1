// sys.cc: API-traffic and dropped-tick samples.
#include "agents/sys/sys.h"

#include "core/select.h"
#include "core/timer.h"

namespace agents::sys {

using core::telemetry::kCount;
using core::telemetry::kCounter;
using core::telemetry::kGauge;
using core::telemetry::Sample;
using core::telemetry::ScrubMetricNameComponent;

ApiTraffic::ApiTraffic(uint64_t host, std::string_view agent)
    : host_(host), prefix_("agents." + ScrubMetricNameComponent(agent) + ".api.") {}

// Totals of 100 and then 130 requests give a running total of 130 and an increment of 30. The
// previous totals start at zero, so the first call reports everything counted so far as its
// increment.
Sample ApiTraffic::Next(core::ts::Ts t, const api_client::Stats& stats) {
  Sample s = core::telemetry::NewSample(host_, t);
  s.Add(prefix_ + "total.req_count", static_cast<double>(stats.requests), kCounter);
  s.Add(prefix_ + "total.bytes_sent", static_cast<double>(stats.bytes), kCounter);
  // The comparison also guards the unsigned subtraction, which would wrap to a huge number if a
  // total came out smaller. The previous value then stays until the total passes it.
  if (stats.bytes > prev_bytes_) {
    s.Add("agents.all.api.total.bytes_sent", static_cast<double>(stats.bytes - prev_bytes_), kCount);
    prev_bytes_ = stats.bytes;
  }
  if (stats.requests > prev_requests_) {
    s.Add("agents.all.api.total.req_count", static_cast<double>(stats.requests - prev_requests_),
          kCount);
    prev_requests_ = stats.requests;
  }
  for (const auto& [key, bytes] : stats.bytes_by_key) {
    s.Add(prefix_ + ScrubMetricNameComponent(key) + ".bytes_sent", static_cast<double>(bytes),
          kCounter);
  }
  return s;
}

void GetApiTraffic(MetricsChan metrics, uint64_t host, std::string_view agent,
                   core::Chan<core::WallTime> ticks, checkin::StatePtr state, StatsFunc stats) {
  if (!stats) stats = [] { return api_client::GetStats(); };
  ApiTraffic traffic(host, agent);
  while (auto t = ticks.Receive()) {
    // Ok follows a successful send, so a task stuck on a full queue does not check in.
    if (!metrics.Send(traffic.Next(core::ts::FromTime(*t), stats()))) return;  // queue closed
    if (state) state->Ok();
  }
}

// The vectors are sized from tickers_, not from the parameter, which has been moved from by then.
// This needs tickers_ to stay declared before them in the class.
MissedTicks::MissedTicks(uint64_t host, std::string_view agent,
                         std::vector<core::polytick::Ticker> tickers)
    : host_(host),
      prefix_("agents." + ScrubMetricNameComponent(agent) + "."),
      tickers_(std::move(tickers)),
      last_reported_(tickers_.size(), 0),
      seen_stopped_(tickers_.size(), false),
      running_(tickers_.size()) {}

std::optional<Sample> MissedTicks::Next(core::ts::Ts t) {
  Sample s = core::telemetry::NewSample(host_, t);
  int64_t sum = 0;
  for (size_t i = 0; i < tickers_.size(); ++i) {
    core::polytick::Ticker& tk = tickers_[i];
    int64_t d = tk.Dropped();
    if (!seen_stopped_[i] && tk.Stopped()) {
      seen_stopped_[i] = true;
      // The last running ticker has stopped, so the half-built sample is dropped. The stop is
      // already marked as seen and a further call would not report it again: the caller must end
      // at the first empty result.
      if (running_ <= 1) return std::nullopt;
      --running_;
    }
    if (d != last_reported_[i]) {
      last_reported_[i] = d;
      for (const auto& [name, count] : tk.DroppedDetails()) {
        if (count == 0 || name == "ticker") continue;
        std::string clean = ScrubMetricNameComponent(name);
        if (clean.empty()) continue;
        s.Add(prefix_ + clean + ".dropped_ticks", static_cast<double>(count), kGauge);
      }
    }
    // A stopped ticker's total stays in the sum; leaving it out would make the growth below come
    // out too low or negative.
    sum += d;
  }
  // Sums of 5, 8 and 8 in three calls are sent as 5, 3 and 0.
  s.Add(prefix_ + "dropped_ticks", static_cast<double>(sum - prev_sum_), kCount);
  prev_sum_ = sum;
  return s;
}

void GetMissedMultiticks(MetricsChan metrics, uint64_t host, std::string_view agent,
                         std::vector<core::polytick::Ticker> tickers, core::Clock& clock) {
  if (tickers.empty()) return;
  MissedTicks missed(host, agent, tickers);
  for (;;) {
    // Made once per sample and kept through the inner loop, so a ticker that stops midway does not
    // restart the second.
    core::Timer second(std::chrono::seconds(1), clock);
    // Shut-down waits for this task (it holds a subscription while it runs):
    // once the last ticker stops it ends then, not at the next second, which
    // would find the same and send nothing.
    for (;;) {
      core::Select sel;
      bool fired = false;
      bool running = false;
      sel.Done(second.Fired(), [&] { fired = true; });
      for (auto& t : tickers) {
        if (t.Stopped()) continue;  // a latch already set would fire at once
        sel.Done(t.StopCh(), [] {});
        running = true;
      }
      if (!running) return;
      sel.Wait();
      // Otherwise a ticker stopped: go round again and build a new selection without it.
      if (fired) break;
    }
    auto s = missed.Next(core::ts::Now(clock));
    if (!s) return;
    if (!metrics.Send(std::move(*s))) return;
  }
}

}  // namespace agents::sys
