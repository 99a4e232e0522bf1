// catalogue.h: which Cloud Monitoring metrics the agent can follow and under
// which names: the descriptor listing, metric type and unit to agent metric
// name, unit factors into the agent's units (microseconds, percent), value
// adaptors and metric kinds. All tables are constant.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/result.h"
#include "gcp/monitoring.h"

namespace agents::gcp {

// The cloud API domain of metric types ("cloudsql.googleapis.com/...").
inline constexpr std::string_view kCloudApiDomain = "googleapis.com";

enum class MonitoredResourceType : int { kComputeInstance = 1, kCloudSqlDatabase = 2 };

enum class MetricKind : int { kCumulative = 1, kDelta = 2, kGauge = 4 };

struct PlainMetricDescriptor {
  std::string Type;
  std::string Unit;
  std::string ValueType;
  std::string MetricKind;
};

// A point's typed value as a float.
using TypeAdaptor = double (*)(const ::gcp::TypedValue&);

// The whole listing is bounded by this time-out.
inline constexpr std::chrono::seconds kListTimeout{10};

// The descriptors of the resource type's prefixes, in the order listed.
// Errors: "unsupported resourceType %v", "ListMetricDescriptors Next() err=%q for %q".
core::Result<std::vector<PlainMetricDescriptor>> getMetricList(const core::Context& ctx,
                                                              ::gcp::MetricClient& client,
                                                              const std::string& project_id,
                                                              MonitoredResourceType type);

// "gcp.apis.<service>.<path with dots><unit suffix>", or "" when the pair
// cannot be mapped.
std::string convertGCMetricNameToKTR(std::string_view metric_type, std::string_view unit);

// The unit without its {annotations}; "invalid annotation" when malformed.
core::Result<std::string> normalizeUnit(std::string_view unit);

// Factor into the agent's unit; 0 for an unsupported or malformed unit.
double getUnitFactor(std::string_view unit);

// "DOUBLE", "INT64", "BOOL"; nullptr for any other value type.
TypeAdaptor getTypeAdaptor(std::string_view value_type);

// Whether the value holds the type that the adaptor reads. The adaptor
// gives 0 for a value of another type (or none); that 0 is no reading and
// must not be taken as one.
bool adaptorReads(TypeAdaptor adaptor, const ::gcp::TypedValue& v);

// "CUMULATIVE", "DELTA", "GAUGE"; none for any other kind name.
std::optional<MetricKind> kindFromName(std::string_view kind);

}  // namespace agents::gcp
