// collector.cc: points to per-minute values, and minutes to samples.
#include "agents/gcp/collector.h"

#include <algorithm>
#include <cmath>

#include "core/format.h"
#include "core/ts/ts.h"
#include "log/log.h"

namespace agents::gcp {
namespace {

using std::chrono::seconds;

core::WallTime floorMinute(core::WallTime t) {
  auto s = std::chrono::floor<seconds>(t.time_since_epoch()).count();
  int64_t m = s - ((s % 60) + 60) % 60;
  return core::WallTime(seconds(m));
}

// The clock holds nanoseconds from 1677-09-21 to 2262-04-11. A point's times
// are moved by up to a minute here (rounded to the second, cut to their
// minute, a gauge minute's end); a time nearer than that to either end of
// the range would overflow on the way and is none an answer can mean.
constexpr auto kClockMargin = std::chrono::minutes(2);
bool workable(core::WallTime t) {
  return t > core::WallTime::min() + kClockMargin && t < core::WallTime::max() - kClockMargin;
}

// Requires: workable(t).
core::WallTime roundSecond(core::WallTime t) {
  return core::WallTime(std::chrono::round<seconds>(t.time_since_epoch()));
}

int64_t unixSeconds(core::WallTime t) {
  return std::chrono::floor<seconds>(t.time_since_epoch()).count();
}

}  // namespace

double derive(MetricKind kind, metricState& state, double value, core::WallTime start) {
  double out = 0;
  if (!(value > 0)) {
    // A reading of 0 (or below, or NaN) resets the counter's base.
    state.value = 0;
  } else if (kind == MetricKind::kDelta) {
    state.value = value;
    out = value / 60;
  } else if (kind == MetricKind::kGauge) {
    state.value = value;
    out = value;
  } else {
    int64_t secs = 0;
    if (state.startTime) {
      secs = std::chrono::duration_cast<std::chrono::nanoseconds>(start - *state.startTime).count() /
             1'000'000'000;
    }
    if (state.value > 0 && secs > 0 && value >= state.value) out = (value - state.value) / static_cast<double>(secs);
    state.value = value;
  }
  state.startTime = start;
  return out;
}

bool Collector::registerMetric(const std::string& name, std::string_view /*metric_type*/,
                               std::string_view /*unit*/, std::string_view /*value_type*/,
                               std::string_view kind) {
  std::lock_guard lk(mu_);
  auto k = kindFromName(kind);
  if (!k) return false;
  states_[name] = metricState{0, std::nullopt, *k};
  return true;
}

core::Result<Collector::AddResult> Collector::addPoint(const std::string& name, double unit_factor,
                                                       pointType p) {
  std::optional<MetricKind> kind;
  {
    std::lock_guard lk(mu_);
    if (auto it = states_.find(name); it != states_.end()) kind = it->second.kind;
  }
  if (!kind) return AddResult{false};
  // The instant the point stands for (its "start" for ordering and rates)
  // and the minute it counts in.
  core::WallTime at, minute;
  if (*kind == MetricKind::kCumulative) {
    // Every point of a cumulative series starts at the series' start, so its
    // end takes the start's place, and rates divide by the time between two
    // ends. The rise up to an end counts for the minute of its last second:
    // up to 10:03:00 is the minute 10:02, as for a delta point ending there.
    at = p.endTime;
    minute = floorMinute(p.endTime - seconds(1));
  } else if (p.startTime == p.endTime) {
    p.startTime = floorMinute(p.startTime);
    p.endTime = p.startTime + std::chrono::minutes(1);
    at = minute = p.startTime;
  } else {
    if (floorMinute(p.startTime) != p.startTime || p.endTime - p.startTime != std::chrono::minutes(1)) {
      return core::Error(core::Sprintf("misaligned (startTime=%v endTime=%v)", p.startTime, p.endTime));
    }
    at = minute = p.startTime;
  }
  logging::Debugf("addPoint(%q) = %#v in [%s to %s]", name, p.value, p.startTime, p.endTime);
  std::lock_guard lk(mu_);
  auto it = states_.find(name);
  if (it == states_.end()) return AddResult{false};
  metricState& st = it->second;
  if (st.startTime && !(*st.startTime < at)) return AddResult{false};
  logging::Debugf("addPoint(%q) previous %v at %v, new %v at %v", name, st.value, st.startTime, p.value, at);
  if (st.kind == MetricKind::kCumulative) {
    // A new start means the counter restarted from 0 since the last point.
    // Its value is then no rise over the old one, even when it is already
    // above it: the point becomes the new series' base.
    if (st.seriesStart && *st.seriesStart != p.startTime) st.value = 0;
    st.seriesStart = p.startTime;
  }
  double v = derive(st.kind, st, p.value, at);
  // A gauge's 0 is a reading ("up" = 0 is a database that is down) and is
  // sent; for deltas and rates 0 means nothing happened or no base yet. A
  // negative gauge reading also derives to 0: it is dropped, not sent as if
  // the reading were 0.
  if (v > 0 || (st.kind == MetricKind::kGauge && p.value == 0)) {
    pending_[minute][name] = v * unit_factor;
  }
  return AddResult{true};
}

bool Collector::flush(core::WallTime t, uint64_t host_id, core::Chan<core::telemetry::Sample>& metrics) {
  core::WallTime m = floorMinute(t);
  core::WallTime target = m - kSendDelay;
  bool sent = false;
  std::lock_guard lk(mu_);
  for (auto it = pending_.begin(); it != pending_.end() && it->first <= target;) {
    if (it->first == target) {
      for (int i = 0; i < 60; ++i) {
        auto s = core::telemetry::NewSample(host_id, core::ts::Ts(static_cast<uint32_t>(unixSeconds(m) + i)));
        for (const auto& [name, value] : it->second) s.Add(name, value, core::telemetry::kGauge);
        metrics.Send(std::move(s));
        sent = true;
      }
    }
    it = pending_.erase(it);
  }
  return sent;
}

std::optional<double> Collector::pending(core::WallTime minute, const std::string& name) const {
  std::lock_guard lk(mu_);
  auto it = pending_.find(minute);
  if (it == pending_.end()) return std::nullopt;
  auto jt = it->second.find(name);
  if (jt == it->second.end()) return std::nullopt;
  return jt->second;
}

std::optional<metricState> Collector::state(const std::string& name) const {
  std::lock_guard lk(mu_);
  auto it = states_.find(name);
  if (it == states_.end()) return std::nullopt;
  return it->second;
}

std::string metricFilter(std::string_view metric_type, std::string_view project_id,
                         std::string_view resource_id) {
  std::string f = core::Sprintf("metric.type=%q", metric_type);
  if (!resource_id.empty()) {
    f += " AND resource.type=\"cloudsql_database\" AND " +
         core::Sprintf("resource.labels.database_id=%q", std::string(project_id) + ":" + std::string(resource_id));
  }
  return f;
}

MetricPoller::MetricPoller(Collector& c, ::gcp::MetricClient& client, std::string project_id,
                           std::string resource_id, MetricSpec spec, core::WallTime started)
    : c_(c), client_(client), project_id_(std::move(project_id)), resource_id_(std::move(resource_id)),
      filter_(metricFilter(spec.metric_type, project_id_, resource_id_)), spec_(std::move(spec)),
      window_start_(started - kInitialLookback) {}

bool MetricPoller::Poll(const core::Context& ctx, core::WallTime now) {
  // The interval goes out in whole seconds.
  ::gcp::ListTimeSeriesRequest req{"projects/" + project_id_, filter_,
                                   core::WallTime(std::chrono::floor<seconds>(window_start_.time_since_epoch())),
                                   core::WallTime(std::chrono::floor<seconds>(now.time_since_epoch()))};
  int64_t from = unixSeconds(req.start), to = unixSeconds(req.end);
  if (to < from) {
    // The wall clock is behind the newest point taken (set back, or behind
    // the service's): the service refuses an interval that ends before it
    // starts as an invalid argument, which would remove the metric for good.
    // Nothing newer than the window can be asked for yet.
    logging::Debugf("StackDriver metric %q: clock %d before the window start %d, not querying",
                    spec_.agent_name, to, from);
    return false;
  }
  logging::Debugf("StackDriver querying %q for %d..%d", spec_.agent_name, from, to);
  auto [pctx, cancel] = core::WithTimeout(ctx, kPollTimeout);
  auto it = client_.ListTimeSeries(pctx, req);
  std::vector<::gcp::Point> points;
  for (;;) {
    auto ts = it.Next();
    if (!ts) {
      if (ts.error().Is(::gcp::ErrDone())) break;
      ::gcp::Code code = ::gcp::CodeOf(ts.error());
      if (code == ::gcp::Code::kCanceled) break;
      if (code == ::gcp::Code::kInvalidArgument) {
        logging::Printf("StackDriver metric %q (%q) failed with InvalidArgument for resource %q, removing",
                        spec_.metric_type, spec_.agent_name, resource_id_);
        return true;
      }
      if (code == ::gcp::Code::kNotFound) {
        logging::Printf("StackDriver metric %q (%q) not found for resource %q, removing", spec_.metric_type,
                        spec_.agent_name, resource_id_);
        return true;
      }
      logging::Warnf("StackDriver ListTimeSeries(%q, %d..%d) Next() code=%d (%q) err=%q", spec_.metric_type,
                     from, to, static_cast<int>(code), ::gcp::CodeName(code), ts.error().text());
      break;
    }
    if (ts->points.empty()) {
      logging::Warnf("StackDriver metric %q (%q) returned no new points (current:%d) and !iteratorDone, removing",
                     spec_.metric_type, spec_.agent_name, points.size());
      return true;
    }
    for (auto& p : ts->points) points.push_back(std::move(p));
    if (points.size() > kMaxPoints) {
      logging::Warnf("StackDriver metric %q (%q) returned more than %d points for (%v..%v), removing",
                     spec_.metric_type, spec_.agent_name, kMaxPoints, from, to);
      return true;
    }
  }
  cancel();
  auto endOf = [](const ::gcp::Point& p) -> std::optional<core::WallTime> {
    if (!p.interval || !p.interval->end) return std::nullopt;
    return p.interval->end;
  };
  std::stable_sort(points.begin(), points.end(), [&](const ::gcp::Point& a, const ::gcp::Point& b) {
    auto ea = endOf(a), eb = endOf(b);
    if (!ea) return eb.has_value();
    if (!eb) return false;
    return *ea < *eb;
  });
  const core::WallTime window = window_start_;
  const bool cumulative = c_.state(spec_.agent_name).value_or(metricState{}).kind == MetricKind::kCumulative;
  for (const auto& p : points) {
    if (!p.value || !p.interval || !p.interval->start || !p.interval->end) continue;
    core::WallTime start = *p.interval->start, end = *p.interval->end;
    if (start > end || !workable(start) || !workable(end)) continue;
    // The service answers the points that end within the interval asked. One
    // ending after it (a time years ahead) is none it can mean: taken, it
    // moved the window there, and no later point of the metric was asked for
    // until the clock reached it.
    if (end > req.end) continue;
    // A cumulative point is new when it ends after the window start; any
    // other point when it starts there or later.
    if ((cumulative ? end : start) < window) continue;
    // A value of another type than the metric's (or none) is no reading:
    // its adaptor's 0 would go out as a gauge reading of 0 ("up" = 0, down)
    // or reset a counter's base. Like NaN, it is skipped.
    if (!adaptorReads(spec_.adaptor, *p.value)) continue;
    double value = spec_.adaptor(*p.value);
    // "NaN" is the API saying there was no reading; counting it as 0 would
    // report a gauge such as "up" as down.
    if (std::isnan(value)) continue;
    pointType pt{value, roundSecond(start), roundSecond(end)};
    auto r = c_.addPoint(spec_.agent_name, spec_.unit_factor, pt);
    if (!r) {
      logging::Warnf("StackDriver metric %q cannot be processed: %s, removing", spec_.metric_type, r.error().text());
      return true;
    }
    if (r->accepted && end > window_start_) window_start_ = end;
  }
  return false;
}

}  // namespace agents::gcp
