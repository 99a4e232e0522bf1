// catalogue.cc: the metric catalogue's tables and name conversion.
#include "agents/gcp/catalogue.h"

#include <array>

#include "core/format.h"
#include "core/telemetry/telemetry.h"

namespace agents::gcp {
namespace {

// One supported unit. The factor multiplies a reading into the agent's unit, so 2 ms becomes 2000
// microseconds; the suffix goes on the end of the metric name.
struct UnitRow {
  std::string_view unit;
  double factor;
  std::string_view suffix;
};

// "By" gets ".bytes" unless the name already says bytes: handled by the caller.
constexpr std::array<UnitRow, 8> kUnits = {{
    {"", 1, ""},
    {"1", 1, ""},
    {"us", 1, ".time_us"},
    {"ms", 1000, ".time_us"},
    {"s", 1'000'000, ".time_us"},
    {"d", 86'400'000'000.0, ".time_us"},
    {"By", 1, ".bytes"},
    {"10^2.%", 100, ".percent"},
}};

// Matches exactly, so the unit must already be normalized. The result points into a constant table
// and stays valid; null means an unsupported unit.
const UnitRow* findUnit(std::string_view unit) {
  for (const auto& r : kUnits) {
    if (r.unit == unit) return &r;
  }
  return nullptr;
}

// An empty list marks the type as unsupported, as for kComputeInstance, and getMetricList turns it
// into an error.
std::vector<std::string> prefixesOf(MonitoredResourceType t) {
  if (t == MonitoredResourceType::kCloudSqlDatabase) {
    return {"cloudsql." + std::string(kCloudApiDomain) + "/"};
  }
  return {};
}

double adaptDouble(const ::gcp::TypedValue& v) {
  const double* d = std::get_if<double>(&v.v);
  return d != nullptr ? *d : 0;
}
// Whole numbers beyond 2^53 may be rounded, since a double cannot hold them all.
double adaptInt64(const ::gcp::TypedValue& v) {
  const int64_t* n = std::get_if<int64_t>(&v.v);
  return n != nullptr ? static_cast<double>(*n) : 0;
}
double adaptBool(const ::gcp::TypedValue& v) {
  const bool* b = std::get_if<bool>(&v.v);
  return b != nullptr && *b ? 1 : 0;
}

}  // namespace

core::Result<std::vector<PlainMetricDescriptor>> getMetricList(const core::Context& ctx,
                                                              ::gcp::MetricClient& client,
                                                              const std::string& project_id,
                                                              MonitoredResourceType type) {
  auto prefixes = prefixesOf(type);
  // Tested before the time-out context exists, so this early return has nothing to cancel.
  if (prefixes.empty()) {
    return core::Error(core::Sprintf("unsupported resourceType %v", static_cast<int>(type)));
  }
  auto [lctx, cancel] = core::WithTimeout(ctx, kListTimeout);
  std::vector<PlainMetricDescriptor> out;
  // A failure is kept here and returned after the loops, so that cancel runs on that path too.
  core::Status st = core::Ok();
  for (const auto& prefix : prefixes) {
    ::gcp::ListMetricDescriptorsRequest req{"projects/" + project_id,
                                            core::Sprintf("metric.type=starts_with(%q)", prefix)};
    auto it = client.ListMetricDescriptors(lctx, req);
    for (;;) {
      auto d = it.Next();
      if (!d) {
        // The normal end of the list also arrives as an error, and must not be reported as a
        // failure.
        if (d.error().Is(::gcp::ErrDone())) break;
        // Wrapped, the error keeps its kind: a list refused for want of
        // descriptors or memory is tried again by the set-up.
        st = d.error().WrapAs(core::Sprintf("ListMetricDescriptors Next() err=%q for %q", d.error().text(),
                                            req.String()));
        break;
      }
      out.push_back({d->type, d->unit, d->value_type, d->metric_kind});
    }
    if (!st) break;
  }
  cancel();
  // Descriptors collected before a failure are discarded: the caller gets the complete list or an
  // error.
  if (!st) return st.error();
  return out;
}

// Cuts one annotation per pass: "{a}By{b}" becomes "By{b}", then "By". A unit that is only an
// annotation, such as "{count}", becomes empty, which the table accepts with factor 1. An unclosed
// brace, or a closing one ahead of the first opening one, is an error.
core::Result<std::string> normalizeUnit(std::string_view unit) {
  std::string u(unit);
  for (;;) {
    size_t open = u.find('{');
    if (open == std::string::npos) return u;
    size_t close = u.find('}');
    if (close == std::string::npos || close < open) return core::Error("invalid annotation");
    u.erase(open, close - open + 1);
  }
}

double getUnitFactor(std::string_view unit) {
  auto u = normalizeUnit(unit);
  if (!u) return 0;
  const UnitRow* r = findUnit(*u);
  return r == nullptr ? 0 : r->factor;
}

// Example: "cloudsql.googleapis.com/database/cpu/utilization" with unit "10^2.%" gives
// "gcp.apis.cloudsql.database.cpu.utilization.percent", provided the scrubbing leaves the name as
// it is.
std::string convertGCMetricNameToKTR(std::string_view metric_type, std::string_view unit) {
  size_t slash = metric_type.find('/');
  if (slash == std::string_view::npos) return "";
  std::string_view host = metric_type.substr(0, slash);
  std::string_view path = metric_type.substr(slash + 1);
  if (host.empty() || path.empty()) return "";
  size_t dot = host.find('.');
  if (dot == std::string_view::npos) return "";
  std::string_view service = host.substr(0, dot);
  // The service is a single label: for "a.b.googleapis.com" the part after the first dot is
  // "b.googleapis.com", which does not match.
  if (service.empty() || host.substr(dot + 1) != kCloudApiDomain) return "";
  std::string raw = "gcp.apis." + std::string(service) + ".";
  for (char c : path) raw.push_back(c == '/' ? '.' : c);
  std::string name = core::telemetry::ScrubMetricName(raw);
  // Empty path parts end up here: a trailing slash leaves a final dot, and a double slash leaves
  // two in a row.
  if (name.empty() || name.back() == '.' || name.find("..") != std::string::npos) return "";
  auto u = normalizeUnit(unit);
  if (!u) return "";
  const UnitRow* r = findUnit(*u);
  if (r == nullptr) return "";
  if (r->unit == "By") {
    // Only the last part of the name counts: "disk.bytes_used" stays as it is, while "bytes.used"
    // still gets the suffix.
    size_t last = name.rfind('.');
    if (name.find("bytes", last) != std::string::npos) return name;
  }
  return name + std::string(r->suffix);
}

TypeAdaptor getTypeAdaptor(std::string_view value_type) {
  if (value_type == "DOUBLE") return &adaptDouble;
  if (value_type == "INT64") return &adaptInt64;
  if (value_type == "BOOL") return &adaptBool;
  return nullptr;
}

// Adaptors are recognised by address, so a new one in getTypeAdaptor needs its own line here, or
// its values would all count as unreadable. A null adaptor gives false.
bool adaptorReads(TypeAdaptor adaptor, const ::gcp::TypedValue& v) {
  if (adaptor == &adaptDouble) return v.IsDouble();
  if (adaptor == &adaptInt64) return v.IsInt64();
  if (adaptor == &adaptBool) return v.IsBool();
  return false;
}

std::optional<MetricKind> kindFromName(std::string_view kind) {
  if (kind == "CUMULATIVE") return MetricKind::kCumulative;
  if (kind == "DELTA") return MetricKind::kDelta;
  if (kind == "GAUGE") return MetricKind::kGauge;
  return std::nullopt;
}

}  // namespace agents::gcp
