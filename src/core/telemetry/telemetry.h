// telemetry.h: the records every metric travels in. A Sample is one host's
// values at one second, keyed by metric name; the aggregator sender flattens
// it into Observations.
//
// A Sample copies as a handle to its points (like the queue it travels on):
// the sender hands the map over and the receiver owns it from then on.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/ts/ts.h"

namespace core::telemetry {

// Type letters. The aggregator's encoders know no others.
inline constexpr uint8_t kCount = 'c';     // an increment over this interval
inline constexpr uint8_t kCounter = 'd';   // a running total; the aggregator derives the rate
inline constexpr uint8_t kGauge = 'g';     // a level
inline constexpr uint8_t kDuration = 't';  // nanoseconds

struct Specimen {
  std::string Name;
  double Value = 0;
  uint8_t Type = 0;
};

struct ObservationKey {
  uint64_t Host = 0;
  std::string Name;
  bool operator==(const ObservationKey&) const = default;
};

struct DataPoint {
  double Value = 0;
  ts::Ts Timestamp;
};

struct Observation {
  uint64_t Host = 0;
  std::string Name;
  double Value = 0;
  uint8_t Type = 0;  // never serialised
  ts::Ts Timestamp;
  double Rate = 0;  // never serialised

  ObservationKey GetObservationKey() const { return {Host, Name}; }
  Specimen GetSpecimen() const { return {Name, Value, Type}; }
  DataPoint GetDataPoint() const { return {Value, Timestamp}; }
};

// Keys "host", "name", "value", "ts"; Type and Rate stay out.
template <typename BasicJson>
void to_json(BasicJson& j, const Observation& o) {
  j = BasicJson::object();
  j["host"] = o.Host;
  j["name"] = o.Name;
  j["value"] = o.Value;
  j["ts"] = o.Timestamp.Seconds();
}

struct SpecimenMatch {
  Specimen Match;
  std::string Substring;
};

// Throughput and concurrency of one second, for fault detection.
struct LittleObservation {
  double Throughput = 0;
  double Concurrency = 0;
  ts::Ts Timestamp;
};

using PointMap = std::unordered_map<std::string, Specimen>;

struct Sample {
  uint64_t Host = 0;
  ts::Ts Timestamp;
  std::shared_ptr<PointMap> Points;  // absent in a zero Sample

  // Stores the specimen under its name, replacing one of the same name.
  void Add(Specimen s);
  void Add(std::string name, double value, uint8_t type) { Add(Specimen{std::move(name), value, type}); }
  // 0 when the map is absent.
  size_t GetNumMetrics() const;
  // One observation per point, in no fixed order, with Rate 0.
  std::vector<Observation> GetObservations() const;
  bool Has(std::string_view name) const;
  // The point of that name, or an empty specimen.
  Specimen Get(std::string_view name) const;
  // The map itself, not a copy (absent in a zero Sample).
  const std::shared_ptr<PointMap>& GetAll() const { return Points; }
  // Same number of points, and every point of this one has a point under the
  // same key with equal name, value and type (a NaN is never equal). Host and
  // timestamp are not compared.
  bool Equal(const Sample& other) const;
  // Every point whose name matches `pattern`, where "%" matches the run of the
  // name up to the next "." or its end and any other character must equal the
  // name's. Substring is what the last "%" matched (empty with none).
  std::vector<SpecimenMatch> GetMatches(std::string_view pattern) const;
};

Sample NewSample(uint64_t host, ts::Ts timestamp);

// Metric-name cleaning, byte by byte on ASCII only: letters lowered; a-z, 0-9,
// "." and "?" kept; any run of other bytes (every byte of a multi-byte UTF-8
// character among them) written as one "_", and nothing at the very start.
std::string ScrubMetricName(std::string_view name);
// As ScrubMetricName with "." counted as an other byte: one name component,
// for names that come from outside (databases, users, objects, ...).
std::string ScrubMetricNameComponent(std::string_view name);
// Every maximal run of ASCII digits replaced by one "?".
std::string DigestNumbers(std::string_view name);

}  // namespace core::telemetry

template <>
struct std::hash<core::telemetry::ObservationKey> {
  size_t operator()(const core::telemetry::ObservationKey& k) const noexcept {
    return std::hash<std::string>()(k.Name) ^ (std::hash<uint64_t>()(k.Host) * 0x9e3779b97f4a7c15ull);
  }
};
