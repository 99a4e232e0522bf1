// records.h: the records that travel on the local link between the agents of
// one host, and their record-stream field tables: MetricAgentData from this
// agent to the others, QuerySample from the sniffer agent to this one.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "api-client/event_records.h"
#include "recstream/codec.h"

namespace agents::common::ipc {

enum class MetricAgentDataType : uint8_t {
  // A server setting: its name in Name, its value as text in Value.
  kSetting = 1,
  // Connection information: the host in Name, five "\n"-separated fields in
  // Value (see DecodeConninfo).
  kConninfo = 2,
};

// What this agent tells the other agents of its host.
struct MetricAgentData {
  MetricAgentDataType Type{};
  std::string Name;
  std::string Value;

  struct Conninfo {
    std::string first;   // field 1 of Value
    std::string host;    // Name
    std::string second;  // field 2
    std::string third;   // field 3
    uint64_t number = 0;  // field 4
    uint32_t low = 0;     // field 5, its low 32 bits
    bool operator==(const Conninfo&) const = default;
  };
  // The connection information of a kConninfo record whose Value has exactly
  // five fields, a non-empty first field, an unsigned 64-bit fourth and a
  // non-negative integer fifth; everything empty and zero otherwise.
  Conninfo DecodeConninfo() const;
  // Name for a kConninfo record, else empty.
  std::string DecodeConninfoHost() const;
  // The decoded fifth field is not zero.
  bool IsConninfoImportant() const;
};

}  // namespace agents::common::ipc

// Field tables. The field names are the peers' own: the reader matches them
// by name, so they must not change.
template <>
struct recstream::SchemaOf<agents::common::ipc::MetricAgentData> {
  static const Schema<agents::common::ipc::MetricAgentData>& Get();
};
template <>
struct recstream::SchemaOf<api_client::RuleResult> {
  static const Schema<api_client::RuleResult>& Get();
};
template <>
struct recstream::SchemaOf<api_client::ExplainError> {
  static const Schema<api_client::ExplainError>& Get();
};
template <>
struct recstream::SchemaOf<api_client::QuerySample> {
  static const Schema<api_client::QuerySample>& Get();
};
