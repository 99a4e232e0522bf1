// samples.cc: size maps as metric samples, cut to the largest objects.
#include "agents/metricagent/topn/topn.h"
#include "agents/ri-rizar-oreruru/sizes/sizes.h"

namespace agents::ri_rizar_oreruru::sizes {
namespace {

namespace topn = metricagent::topn;

std::string scrub(std::string_view name) { return core::telemetry::ScrubMetricNameComponent(name); }

std::string metricName(std::string_view kind, std::string_view name, std::string_view suffix) {
  std::string s = "host.";
  s.append(kind).append(".").append(name).append(suffix);
  return s;
}

// Every list of `top` as metrics named by `suffixes` (a missing column is 0).
template <size_t N>
core::telemetry::Sample arraySample(std::string_view kind, const topn::ArraySizes& top,
                                    const std::array<const char*, N>& suffixes, uint8_t type,
                                    uint64_t host, core::ts::Ts t) {
  auto s = core::telemetry::NewSample(host, t);
  for (const auto& [name, list] : top) {
    for (size_t i = 0; i < N; ++i) {
      const int64_t v = i < list.size() ? list[i] : 0;
      s.Add(metricName(kind, name, suffixes[i]), static_cast<double>(v), type);
    }
  }
  return s;
}

}  // namespace

core::telemetry::Sample MakeSizeDataSample(std::string_view kind, const SizeDataMap& m,
                                           uint64_t host, core::ts::Ts t, size_t limit) {
  topn::ArraySizes in;
  for (const auto& [name, d] : m) in[name] = {d.data, d.index, d.total};
  static constexpr std::array<const char*, 3> kSuffixes = {".data_length", ".index_length",
                                                           ".total_length"};
  return arraySample(kind, topn::GetArrayTopInt(in, scrub, limit), kSuffixes, 'g', host, t);
}

core::telemetry::Sample MakeStatDataSample(const StatDataMap& m, uint64_t host, core::ts::Ts t,
                                           size_t limit) {
  topn::ArraySizes in;
  for (const auto& [name, d] : m) in[name] = {d.vacuum, d.autovacuum, d.analyze, d.autoanalyze};
  static constexpr std::array<const char*, 4> kSuffixes = {".vacuum.count", ".autovacuum.count",
                                                           ".analyze.count", ".autoanalyze.count"};
  return arraySample("tables", topn::GetArrayTopInt(in, scrub, limit), kSuffixes, 'd', host, t);
}

core::telemetry::Sample MakeSample(std::string_view kind, const SizeMap& m, uint64_t host,
                                   core::ts::Ts t, size_t limit) {
  topn::Sizes in(m.begin(), m.end());
  auto s = core::telemetry::NewSample(host, t);
  for (const auto& [name, v] : topn::GetTopInt(in, scrub, limit)) {
    s.Add(metricName(kind, name, ".total_length"), static_cast<double>(v), 'g');
  }
  return s;
}

}  // namespace agents::ri_rizar_oreruru::sizes
