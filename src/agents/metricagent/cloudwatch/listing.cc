// listing.cc: the metric list of a host, listed once per process.
#include <algorithm>
#include <map>
#include <mutex>
#include <set>

#include "agents/metricagent/cloudwatch/cloudwatch.h"
#include "core/format.h"
#include "log/log.h"

namespace agents::metricagent::cloudwatch {
namespace {

std::mutex g_list_mu;
// Held for the whole listing, so two tasks never list one host at once.
std::map<HostInfo, std::vector<Metric>>& cache() {
  static auto* c = new std::map<HostInfo, std::vector<Metric>>();
  return *c;
}

}  // namespace

void resetListCache() {
  std::lock_guard<std::mutex> lock(g_list_mu);
  cache().clear();
}

core::Result<std::vector<Metric>> fetchCloudWatchMetricsList(::aws::Client& cw,
                                                             const HostInfo& host,
                                                             const core::Context& ctx) {
  std::lock_guard<std::mutex> lock(g_list_mu);
  if (auto it = cache().find(host); it != cache().end()) return it->second;
  std::map<std::string, std::string> req = {
      {"Namespace", host.CwNamespace},
      {"Dimensions.member.1.Name", host.Cluster ? "DbClusterIdentifier" : "DBInstanceIdentifier"},
      {"Dimensions.member.1.Value", host.Instance}};
  std::vector<Metric> list;
  std::set<std::string> tokens_sent;
  int page = 1;
  for (;; ++page) {
    logging::Debugln("fetching cloudwatch metrics, page", page);
    if (page > kMaxListPages) {
      return errCWListMetrics(page, core::Error(core::Sprintf("more than %d pages", kMaxListPages)));
    }
    auto x = cw.Query(ctx, "ListMetrics", req);
    if (!x) return errCWListMetrics(page, x.error());
    pugi::xml_node result = x->Root().child("ListMetricsResult");
    // An answer without its result (another service's document, or one in a
    // shape not read here) tells nothing of the metrics: read as an empty
    // list it ended the set-up as "metrics list empty" for the whole run,
    // where a failed listing is tried again.
    if (!result) {
      return errCWListMetrics(page, core::Error(core::Sprintf("malformed answer: no ListMetricsResult in <%s>",
                                                              x->Root().name())));
    }
    for (pugi::xml_node m : result.child("Metrics").children("member")) {
      Metric metric{m.child("Namespace").text().as_string(), m.child("MetricName").text().as_string(), {}};
      for (pugi::xml_node d : m.child("Dimensions").children("member")) {
        metric.Dimensions.emplace_back(d.child("Name").text().as_string(), d.child("Value").text().as_string());
      }
      list.push_back(std::move(metric));
    }
    std::string next = result.child("NextToken").text().as_string();
    if (next.empty()) break;
    // A token sent before leads back to pages already read: followed, the
    // list would repeat them (every metric many times over) up to the page
    // limit.
    if (!tokens_sent.insert(next).second) {
      return errCWListMetrics(page, core::Error(core::Sprintf("NextToken %q repeats an earlier page's", next)));
    }
    req["NextToken"] = next;
  }
  std::stable_sort(list.begin(), list.end(),
                   [](const Metric& a, const Metric& b) { return a.MetricName < b.MetricName; });
  std::string names;
  for (const auto& m : list) names += m.MetricName + " ";
  logging::Printf("fetchCloudWatchMetricsList found %d metrics in %d pages for %v: %s", list.size(), page, host,
                  names);
  // An empty list is not kept: a new instance publishes its metrics only
  // after a while, and a cached empty list would stop the collector for good.
  if (!list.empty()) cache()[host] = list;
  return list;
}

}  // namespace agents::metricagent::cloudwatch
