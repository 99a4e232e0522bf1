// metrics.cc: the metric-series endpoints.
#include "api-client/metrics.h"

#include "api-client/client.h"

namespace api_client {

// Posts metric series as JSON, either from records or from bytes compressed beforehand, and
// converts between the two forms without a request. GetSeriesCompressed yields bytes that the
// string overload of AddSeriesCompressed can send later.
Reply MetricsService::AddSeries(const std::vector<HostMetrics>& series) {
  return c_->makeRequest("POST", "/metrics/series", nullptr, Body::Json(series), {});
}

Reply MetricsService::AddSeriesCompressed(std::string gzipped_json) {
  return c_->makeRequest("POST", "/metrics/series", nullptr,
                         StreamGzippedJson(std::move(gzipped_json)), {});
}

Reply MetricsService::AddSeriesCompressed(const std::vector<HostMetrics>& series) {
  return AddSeries(series);
}

core::Result<std::string> MetricsService::GetSeriesCompressed(
    const std::vector<HostMetrics>& series) {
  auto stream = StreamJson(series);
  if (!stream) return stream.error();
  auto gz = GzipStream(*stream, c_->compression_level_);
  // The stream is closed before the result is examined, so a failed compression releases it too.
  stream->Close();
  return gz;
}

core::Result<std::vector<HostMetrics>> MetricsService::UncompressSeries(
    std::string_view gzipped_json) {
  auto text = UnGzipPayload(gzipped_json);
  // Bad gzip data and bad JSON both return an error, never a partial list.
  if (!text) return text.error();
  std::vector<HostMetrics> out;
  if (auto st = core::record::Decode(*text, out); !st) return st.error();
  return out;
}

}  // namespace api_client
