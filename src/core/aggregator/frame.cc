// frame.cc: the counter metric and the statistics line.
#include "core/aggregator/frame.h"

#include "core/format.h"

namespace core::aggregator {

// Supplies the parts around a sender's loop: the counter point added to a sample before sending,
// the statistics text, the ticks that prompt it and the closing signal. Stats::Line only reads the
// counters, so the caller resets them after each period's line.
std::string CounterName(std::string_view agent_name) {
  return Sprintf("agents.%s.metrics_sent.count",
                 core::telemetry::ScrubMetricNameComponent(agent_name));
}

void AddCounter(Sample& s, const std::string& counter_name) {
  // Taken before Add, so the counter leaves itself out: a sample of 5 points gets the value 5.
  size_t n = s.GetNumMetrics();
  if (n == 0 || counter_name.empty()) return;
  s.Add(counter_name, static_cast<double>(n), core::telemetry::kCount);
}

std::string Stats::Line(std::string_view sender, std::string_view addr, bool exiting) const {
  std::string last = last_error_ ? last_error_->text() : "<nil>";
  return Sprintf("%s(%s)%s: cntMetrics=%d  cntBytes=%d  cntWrites=%d  cntWriteErrors=%d (last error: %s)",
                 sender, addr, exiting ? " (exiting)" : "", cnt_metrics_, cnt_bytes_, cnt_writes_,
                 cnt_write_errors_, last);
}

StatsTicks::StatsTicks(const SenderEnv& env) {
  if (env.stats_ticks) {
    // ticker and sub stay empty here, which tells the destructor there is nothing to stop.
    ch = *env.stats_ticks;
    return;
  }
  ticker = polytick::New(kStatsPeriod, /*offset=*/Duration(-1));
  sub = ticker->Subscribe("aggregatorStats");
  ch = sub->C();
}

StatsTicks::~StatsTicks() {
  if (ticker) {
    ticker->Stop();
    sub->Unsubscribe();
  }
}

void SendExit(std::optional<Chan<int>> exit) {
  if (exit) exit->Send(1);
}

}  // namespace core::aggregator
