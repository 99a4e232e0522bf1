// collect.cc: the once-a-minute schedule and the five statistics workers.
#include <algorithm>
#include <system_error>

#include "agents/aws/aws.h"
#include "agents/metricagent/cloudwatch/cloudwatch.h"
#include "core/task.h"
#include "core/timefmt.h"
#include "core/ts/ts.h"
#include "log/log.h"

namespace agents::metricagent::cloudwatch {
namespace {

std::string iso8601(core::WallTime t) {
  core::CivilTime c = core::UtcCivil(t);
  return core::Sprintf("%04d-%02d-%02dT%02d:%02d:%02dZ", c.year, c.month, c.day, c.hour, c.minute, c.second);
}

std::string dimensionsText(const Metric& m) {
  std::string out = "[";
  for (const auto& [n, v] : m.Dimensions) out += (out.size() > 1 ? " " : "") + n + "=" + v;
  return out + "]";
}

struct Point {
  std::string timestamp;  // ISO 8601 UTC: ordered as text
  double count = 0, sum = 0, min = 0, max = 0;
};

// One worker: statistics of each metric taken from the queue.
void collectCloudWatchStats(std::shared_ptr<::aws::Client> cw, std::shared_ptr<metricpool::Pool> pool,
                            core::Chan<Metric> queue, const Options& opts) {
  core::Clock& clock = opts.clock != nullptr ? *opts.clock : core::RealClock();
  while (auto m = queue.Receive()) {
    logging::Debugf("fetching cloudwatch stats for %s", m->MetricName);
    core::WallTime now = clock.Now();
    std::map<std::string, std::string> req = {
        {"Namespace", m->Namespace},   {"MetricName", m->MetricName},
        {"StartTime", iso8601(now - kStatsWindow)}, {"EndTime", iso8601(now)},
        {"Period", "60"},              {"Statistics.member.1", "SampleCount"},
        {"Statistics.member.2", "Sum"}, {"Statistics.member.3", "Minimum"},
        {"Statistics.member.4", "Maximum"}};
    for (size_t i = 0; i < m->Dimensions.size(); ++i) {
      req[core::Sprintf("Dimensions.member.%d.Name", i + 1)] = m->Dimensions[i].first;
      req[core::Sprintf("Dimensions.member.%d.Value", i + 1)] = m->Dimensions[i].second;
    }
    auto x = cw->Query(opts.ctx, "GetMetricStatistics", req);
    // Cancelled by the agent's stop: no failure to tell. The worker still
    // takes the rest of the round (each request refused at once by the done
    // context): the round's hand-out waits for a worker for every metric,
    // and with the workers gone it waited for ever, holding the ticker's
    // subscription and the stop with it.
    if (!x && opts.ctx.IsDone()) continue;
    if (!x) {
      logging::Warnf("error fetching cloudwatch stats for %s, dimensions %s: %s", m->MetricName,
                     dimensionsText(*m), x.error());
      continue;
    }
    pugi::xml_node result = x->Root().child("GetMetricStatisticsResult");
    // An answer without its result (another service's document, or one in a
    // shape not read here) says nothing of the metric: read as no data
    // points, the metric's values went stale with nothing in the log.
    if (!result) {
      logging::Warnf("error fetching cloudwatch stats for %s, dimensions %s: %s", m->MetricName,
                     dimensionsText(*m),
                     core::Sprintf("malformed answer: no GetMetricStatisticsResult in <%s>", x->Root().name()));
      continue;
    }
    std::vector<Point> points;
    for (pugi::xml_node p : result.child("Datapoints").children("member")) {
      points.push_back(Point{p.child("Timestamp").text().as_string(), p.child("SampleCount").text().as_double(),
                             p.child("Sum").text().as_double(), p.child("Minimum").text().as_double(),
                             p.child("Maximum").text().as_double()});
    }
    if (points.empty()) continue;
    // byLatestCWPoint: the newest first.
    std::stable_sort(points.begin(), points.end(),
                     [](const Point& a, const Point& b) { return a.timestamp > b.timestamp; });
    const Point& p = points.front();
    std::string base = agents::aws::CwToQVMetricName("aws", m->Namespace, m->MetricName) + ".";
    pool->Update(base + "count", core::telemetry::kGauge, p.count);
    pool->Update(base + "sum", core::telemetry::kGauge, p.sum);
    pool->Update(base + "min", core::telemetry::kGauge, p.min);
    pool->Update(base + "max", core::telemetry::kGauge, p.max);
  }
}

}  // namespace

void collectCloudWatchMetrics(std::shared_ptr<::aws::Client> cw, std::shared_ptr<metricpool::Pool> pool,
                              std::vector<Metric> metrics, core::WaitGroup& wg, Ticks ticks,
                              const Options& opts) {
  // Unbuffered: a put waits for a free worker, so at most five requests run.
  core::Chan<Metric> queue(0);
  const auto start = opts.start_task ? opts.start_task : core::StartTask;
  std::vector<core::Task> workers;
  bool short_of_workers = false;  // told once until all are running again
  // Starts the workers still missing; false when none is running.
  auto startWorkers = [&] {
    while (workers.size() < static_cast<size_t>(kWorkers)) {
      wg.Add();
      try {
        workers.push_back(start("collectCloudWatchStats", [cw, pool, queue, opts, &wg] {
          collectCloudWatchStats(cw, pool, queue, opts);
          wg.Done();
        }));
      } catch (const std::system_error& e) {
        // No thread to be had (the thread or memory limit), perhaps long
        // after start-up when CloudWatch was unreachable until then:
        // escaping, this ended the process. The round goes with the workers
        // there are; the missing ones are tried again at the next.
        wg.Done();
        if (!short_of_workers) {
          logging::Warnln("error starting cloudwatch statistics worker:",
                          core::StartTaskError(e).text());
        }
        short_of_workers = true;
        return !workers.empty();
      }
    }
    short_of_workers = false;
    return true;
  };
  const uint32_t seed = static_cast<uint32_t>(opts.host_id);
  core::ts::Ts next_due(0);
  while (auto tick = ticks.Receive()) {
    core::ts::Ts t = core::ts::FromTime(*tick);
    // The next round is at most the rest of this minute plus 20 + 39 s ahead
    // of the tick that set it; a tick further back found the wall clock set
    // back, and waiting for the clock to come back would stop the metrics.
    constexpr uint32_t kLongestWait = 59 + 20 + 39;
    if (t.Awaits(next_due, kLongestWait)) continue;
    core::ts::Ts m = t.Ceil(60);
    next_due = m.Add(20).RandomlyWithinNext(40, {seed});
    // Without a worker the puts would wait for a reader for ever, and the
    // shut-down with them.
    if (!startWorkers()) continue;
    for (const auto& metric : metrics) {
      if (!queue.Send(metric)) break;
    }
  }
  queue.Close();
  for (auto& w : workers) w.Detach();  // the wait group tells when they end
}

}  // namespace agents::metricagent::cloudwatch
