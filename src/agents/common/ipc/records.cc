// records.cc: record-stream field tables of the link's records and the
// connection-information reader.
#include "agents/common/ipc/records.h"

#include <charconv>
#include <vector>

#include "core/split.h"

namespace agents::common::ipc {
namespace {

// Succeeds only when from_chars uses up the whole text, so "12x" fails although 12 was read, and a
// value outside T's range fails through ec. A failed call may still have written to out ("12x"
// leaves 12 there), so callers must drop it.
template <class T>
bool parseWhole(std::string_view s, T& out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

}  // namespace

// Each rejected record gives the same empty Conninfo. Since an accepted one has a non-empty first
// field, an empty `first` marks the rejection.
MetricAgentData::Conninfo MetricAgentData::DecodeConninfo() const {
  if (Type != MetricAgentDataType::kConninfo) return {};
  auto f = core::Split(Value, "\n");
  if (f.size() != 5 || f[0].empty()) return {};
  int64_t fifth = 0;
  uint64_t fourth = 0;
  std::string_view five = f[4];
  if (five.starts_with('+')) five.remove_prefix(1);  // a signed decimal may carry its sign
  // The texts differ only when a '+' was removed above. Without this check "+-0" would become "-0"
  // and parse as 0.
  if (five.starts_with('-') && five != f[4]) return {};
  if (!parseWhole(five, fifth) || fifth < 0) return {};
  if (!parseWhole(f[3], fourth)) return {};
  // The cast keeps the low 32 bits: a fifth field of 4294967297 is stored as 1.
  return Conninfo{std::string(f[0]), Name,  std::string(f[1]), std::string(f[2]),
                  fourth,            static_cast<uint32_t>(fifth)};
}

// Does not look at Value, so it returns the host even for a record that DecodeConninfo rejects.
std::string MetricAgentData::DecodeConninfoHost() const {
  return Type == MetricAgentDataType::kConninfo ? Name : std::string();
}

// Decodes the whole record on each call; a rejected one has low == 0 and so gives false.
bool MetricAgentData::IsConninfoImportant() const { return DecodeConninfo().low != 0; }

}  // namespace agents::common::ipc

namespace recstream {

using agents::common::ipc::MetricAgentData;

// The function-local static is built once, on the first call, even with several threads, and the
// returned reference stays valid between calls. The other tables below do the same.
const Schema<MetricAgentData>& SchemaOf<MetricAgentData>::Get() {
  static const Schema<MetricAgentData> s("MetricAgentData", Member("Type", &MetricAgentData::Type),
                                         Member("Name", &MetricAgentData::Name),
                                         Member("Value", &MetricAgentData::Value));
  return s;
}

const Schema<api_client::RuleResult>& SchemaOf<api_client::RuleResult>::Get() {
  using R = api_client::RuleResult;
  static const Schema<R> s("RuleResult", Member("Id", &R::Id), Member("Message", &R::Message));
  return s;
}

const Schema<api_client::ExplainError>& SchemaOf<api_client::ExplainError>::Get() {
  using E = api_client::ExplainError;
  static const Schema<E> s("ExplainError", Member("Code", &E::Code), Member("CodeStr", &E::CodeStr),
                           Member("Message", &E::Message));
  return s;
}

const Schema<api_client::QuerySample>& SchemaOf<api_client::QuerySample>::Get() {
  using Q = api_client::QuerySample;
  // The quoted names are what the peers match, so renaming a C++ member must leave its string
  // alone.
  static const Schema<Q> s(
      "QuerySample", Member("Query", &Q::Query), Member("Database", &Q::Database),
      Member("User", &Q::User), Member("Origin", &Q::Origin),
      Member("ApplicationName", &Q::ApplicationName), Member("Host", &Q::Host),
      Member("Ts", &Q::Ts), Member("Latency", &Q::Latency), Member("Text", &Q::Text),
      Member("Truncated", &Q::Truncated), Member("SampleError", &Q::SampleError),
      Member("SampleWarnings", &Q::SampleWarnings), Member("Plan", &Q::Plan),
      Member("FailedRules", &Q::FailedRules), Member("ExplainError", &Q::ExplainError),
      Member("ConnectionId", &Q::ConnectionId), Member("Internal", &Q::Internal),
      Member("TextEmptyReason", &Q::TextEmptyReason));
  return s;
}

}  // namespace recstream
