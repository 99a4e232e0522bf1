// metrics.h: the metric-series endpoints and their compressed form.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "api-client/event_records.h"
#include "api-client/response.h"
#include "core/result.h"

namespace api_client {

class Client;

class MetricsService {
 public:
  explicit MetricsService(Client* c) : c_(c) {}
  // POST /metrics/series with the list.
  Reply AddSeries(const std::vector<HostMetrics>& series);
  // POST /metrics/series with bytes that already hold the gzip-compressed JSON
  // of a list (sent unchanged), or with a list like AddSeries.
  Reply AddSeriesCompressed(std::string gzipped_json);
  Reply AddSeriesCompressed(const std::vector<HostMetrics>& series);
  // The gzip-compressed JSON of the list at the client's level; no request.
  core::Result<std::string> GetSeriesCompressed(const std::vector<HostMetrics>& series);
  // The list from compressed JSON; no request.
  core::Result<std::vector<HostMetrics>> UncompressSeries(std::string_view gzipped_json);

 private:
  Client* c_;
};

}  // namespace api_client
