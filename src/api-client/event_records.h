// event_records.h: the records of events, asserts, query digests, query
// samples, deadlocks, metric series and install tokens, as the service reads
// them (written by the rules of core/record).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/record/schema.h"

namespace api_client {

using core::record::Bytes;
using core::record::RawJson;

// An event sent to the service; also the content of a fault file.
struct Event {
  uint32_t Start = 0;      // Unix second at which the event began
  std::string UUID;        // random id of the event
  uint64_t Host = 0;       // host id
  std::string Type;        // "Agent Startup", "Agent Shutdown", ...
  std::string Category;    // sub-kind; fault events carry the detector's name
  std::string Group;       // sent as "system" when empty
  std::string Metric;      // name of the metric the event concerns
  double Duration = 0;     // fault events count seconds
  std::string Level;       // "info", "warn", ...
  double Score = 0;        // fault events carry the fault's severity
  uint64_t Digest = 0;     // query id the event concerns
  std::string Message;
  std::string Meta;
  std::string Action;
  uint32_t Alert = 0;
  bool Internal = false;
  bool Resolved = false;
};
const core::record::Schema<Event>& RecordSchema(const Event*);

// The result of one check of a named condition.
struct Assert {
  uint64_t ID = 0;  // 0 from the agent
  uint64_t Host = 0;
  uint32_t AssertType = 0;
  uint32_t CheckTs = 0;
  uint32_t LastSeen = 0;
  bool Passed = false;
  uint8_t Suppressed = 0;
  uint32_t UserSuppressed = 0;
  std::string Condition;  // the connect loop uses "agent.db.connection"
  std::string Message;
  std::string Severity;
  uint64_t ObjectsID = 0;
  RawJson Objects;
};
const core::record::Schema<Assert>& RecordSchema(const Assert*);

// A query digest and its tags.
struct Query {
  uint64_t Id = 0;
  uint32_t Created = 0;
  std::string Type;
  std::string Digest;
  std::optional<std::map<std::string, std::vector<std::string>>> Tags;
};
const core::record::Schema<Query>& RecordSchema(const Query*);

struct RuleResult {
  std::string Id;
  std::string Message;
};
const core::record::Schema<RuleResult>& RecordSchema(const RuleResult*);

// Why no plan could be had; the EXPLAIN worker fills it.
struct ExplainError {
  int64_t Code = 0;
  std::string CodeStr;
  std::string Message;
};
const core::record::Schema<ExplainError>& RecordSchema(const ExplainError*);

// One sampled query execution. The sniffer agent sends the same record over
// the local link, every field included, under the field names
// (core::record::Form::kFieldNames).
struct QuerySample {
  uint64_t Query = 0;  // query id
  std::string Database;
  std::string User;
  std::string Origin;  // client address
  std::string ApplicationName;
  uint64_t Host = 0;
  uint32_t Ts = 0;
  double Latency = 0;  // seconds
  Bytes Text;          // possibly cut short
  bool Truncated = false;
  std::string SampleError;
  uint32_t SampleWarnings = 0;
  core::Json Plan;  // the agent stores the plan as a JSON string
  std::optional<std::vector<RuleResult>> FailedRules;
  std::optional<api_client::ExplainError> ExplainError;
  std::string ConnectionId;
  std::map<std::string, Bytes> Internal;  // the agent's own attributes, never sent
  std::string TextEmptyReason;

  // A sample can be explained when its whole text is there and it ran cleanly.
  bool CanExplain() const { return !Truncated && SampleError.empty() && !Text.empty(); }
};
const core::record::Schema<QuerySample>& RecordSchema(const QuerySample*);

struct DeadlockSample {
  uint64_t Query = 0;
  Bytes Text;
};
const core::record::Schema<DeadlockSample>& RecordSchema(const DeadlockSample*);

struct Deadlock {
  uint64_t Id = 0;
  uint64_t Host = 0;
  uint32_t Ts = 0;
  std::string HostType;
  std::string DatabaseName;
  std::string DatabaseVersion;
  Bytes Details;
  std::vector<uint64_t> Queries;
  std::vector<DeadlockSample> Samples;
};
const core::record::Schema<Deadlock>& RecordSchema(const Deadlock*);

struct MetricPoint {
  uint32_t X = 0;
  double Y = 0;
};
const core::record::Schema<MetricPoint>& RecordSchema(const MetricPoint*);

struct MetricSeries {
  std::string Name;
  uint32_t StartTs = 0;
  std::optional<std::vector<MetricPoint>> Points;
};
const core::record::Schema<MetricSeries>& RecordSchema(const MetricSeries*);

struct HostMetrics {
  uint64_t Host = 0;
  std::optional<std::vector<MetricSeries>> Metrics;
};
const core::record::Schema<HostMetrics>& RecordSchema(const HostMetrics*);

struct HostID {
  int64_t ID = 0;
  std::string Hash;
  uint32_t Env = 0;
};
const core::record::Schema<HostID>& RecordSchema(const HostID*);

struct WaitTypeExclusions {
  std::optional<std::vector<std::string>> Data;
};
const core::record::Schema<WaitTypeExclusions>& RecordSchema(const WaitTypeExclusions*);

// Filter of ListSamples, sent as URL parameters.
struct SampleFilter {
  uint64_t Query = 0;
  std::vector<uint64_t> Hosts;
  uint64_t From = 0;
  uint64_t Until = 0;
  bool NestText = false;
  uint64_t Limit = 0;
};

// Parameters of GetWaitTypeExclusions.
struct WaitTypeParams {
  std::string HostType;
  std::string DBName;
  std::string DBVersion;
};

}  // namespace api_client
