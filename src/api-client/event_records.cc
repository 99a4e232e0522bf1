// event_records.cc: the field tables of the event, assert, query, sample,
// deadlock, metric and install-token records.
#include "api-client/event_records.h"

namespace api_client {

using core::record::Field;
using core::record::kDecimalString;
using core::record::kNeverWritten;
using core::record::kOmitEmpty;
using core::record::Schema;

// Binds the members of each record type to their key texts, one table per type. The overloads of
// RecordSchema differ only in their pointer parameter, which has no name and is never read: it
// selects the table by type, so its value does not matter. Each table is a function-local static,
// built on the first call, once even when several threads arrive together, and returned by
// reference afterwards. A new member stays outside its table until a Field line names it, and the
// key texts are separate from the member names, so renaming a member leaves its key unchanged.
const Schema<Event>& RecordSchema(const Event*) {
  // Flags belong to single fields, not to groups of neighbours: category carries kOmitEmpty, while
  // group and metric right after it carry none. The digest is marked kDecimalString here, though
  // the digest of Query is not.
  static const Schema<Event> s(
      "Event", Field("start", &Event::Start), Field("uuid", &Event::UUID),
      Field("host", &Event::Host), Field("type", &Event::Type),
      Field("category", &Event::Category, kOmitEmpty), Field("group", &Event::Group),
      Field("metric", &Event::Metric), Field("duration", &Event::Duration),
      Field("level", &Event::Level), Field("score", &Event::Score),
      Field("digest", &Event::Digest, kDecimalString), Field("message", &Event::Message),
      Field("meta", &Event::Meta), Field("action", &Event::Action, kOmitEmpty),
      Field("alert", &Event::Alert, kOmitEmpty), Field("internal", &Event::Internal, kOmitEmpty),
      Field("resolved", &Event::Resolved, kOmitEmpty));
  return s;
}

const Schema<Assert>& RecordSchema(const Assert*) {
  // Only objectsID and objects carry kOmitEmpty. The flags passed, suppressed and userSuppressed
  // do not.
  static const Schema<Assert> s(
      "Assert", Field("id", &Assert::ID), Field("host", &Assert::Host),
      Field("assertType", &Assert::AssertType), Field("checkTs", &Assert::CheckTs),
      Field("lastSeen", &Assert::LastSeen), Field("passed", &Assert::Passed),
      Field("suppressed", &Assert::Suppressed), Field("userSuppressed", &Assert::UserSuppressed),
      Field("condition", &Assert::Condition), Field("message", &Assert::Message),
      Field("severity", &Assert::Severity), Field("objectsID", &Assert::ObjectsID, kOmitEmpty),
      Field("objects", &Assert::Objects, kOmitEmpty));
  return s;
}

const Schema<Query>& RecordSchema(const Query*) {
  // Here the id is the field marked kDecimalString; digest has no flag, the reverse of what the
  // Event table might suggest.
  static const Schema<Query> s("Query", Field("id", &Query::Id, kDecimalString),
                               Field("created", &Query::Created), Field("type", &Query::Type),
                               Field("digest", &Query::Digest), Field("tags", &Query::Tags));
  return s;
}

const Schema<RuleResult>& RecordSchema(const RuleResult*) {
  // The fourth argument is a second name, equal to the member's and differing from the key only in
  // case. The third holds the flags, so a field without any must pass 0 to reach the fourth.
  static const Schema<RuleResult> s("RuleResult", Field("id", &RuleResult::Id, 0, "Id"),
                                    Field("message", &RuleResult::Message, kOmitEmpty, "Message"));
  return s;
}

const Schema<ExplainError>& RecordSchema(const ExplainError*) {
  // No field carries a flag, so the zeros are there only to make room for the second names.
  static const Schema<ExplainError> s("ExplainError", Field("code", &ExplainError::Code, 0, "Code"),
                                      Field("codeStr", &ExplainError::CodeStr, 0, "CodeStr"),
                                      Field("message", &ExplainError::Message, 0, "Message"));
  return s;
}

const Schema<QuerySample>& RecordSchema(const QuerySample*) {
  using S = QuerySample;
  // The keys follow no single pattern: Database is "db", SampleError is "sampleerror" in lower
  // case, but ApplicationName is "applicationName", and FailedRules keeps its capitals. Copy a key
  // exactly instead of deriving it from the member. FailedRules also has no kOmitEmpty, unlike the
  // plan before it and the explainError after it. In &S::ExplainError the name is the member, not
  // the record type of the same name.
  static const Schema<S> s(
      "QuerySample", Field("query", &S::Query, kDecimalString, "Query"),
      Field("db", &S::Database, 0, "Database"), Field("user", &S::User, 0, "User"),
      Field("origin", &S::Origin, 0, "Origin"),
      Field("applicationName", &S::ApplicationName, 0, "ApplicationName"),
      Field("host", &S::Host, 0, "Host"), Field("ts", &S::Ts, 0, "Ts"),
      Field("latency", &S::Latency, 0, "Latency"), Field("text", &S::Text, 0, "Text"),
      Field("truncated", &S::Truncated, 0, "Truncated"),
      Field("sampleerror", &S::SampleError, kOmitEmpty, "SampleError"),
      Field("samplewarnings", &S::SampleWarnings, kOmitEmpty, "SampleWarnings"),
      Field("plan", &S::Plan, kOmitEmpty, "Plan"),
      Field("FailedRules", &S::FailedRules, 0, "FailedRules"),
      Field("explainError", &S::ExplainError, kOmitEmpty, "ExplainError"),
      Field("connectionId", &S::ConnectionId, kOmitEmpty, "ConnectionId"),
      Field("Internal", &S::Internal, kNeverWritten, "Internal"),
      Field("textEmptyReason", &S::TextEmptyReason, kOmitEmpty, "TextEmptyReason"));
  return s;
}

const Schema<DeadlockSample>& RecordSchema(const DeadlockSample*) {
  // The query has no kDecimalString here, although the field of that name in QuerySample does.
  static const Schema<DeadlockSample> s("DeadlockSample", Field("query", &DeadlockSample::Query),
                                        Field("text", &DeadlockSample::Text));
  return s;
}

const Schema<Deadlock>& RecordSchema(const Deadlock*) {
  // The database name and version, the queries and the samples carry kOmitEmpty; details, placed
  // between them, does not.
  static const Schema<Deadlock> s(
      "Deadlock", Field("id", &Deadlock::Id), Field("host", &Deadlock::Host),
      Field("ts", &Deadlock::Ts), Field("hostType", &Deadlock::HostType),
      Field("databaseName", &Deadlock::DatabaseName, kOmitEmpty),
      Field("databaseVersion", &Deadlock::DatabaseVersion, kOmitEmpty),
      Field("details", &Deadlock::Details), Field("queries", &Deadlock::Queries, kOmitEmpty),
      Field("samples", &Deadlock::Samples, kOmitEmpty));
  return s;
}

const Schema<MetricPoint>& RecordSchema(const MetricPoint*) {
  // These two keys are upper case, unlike those of the series table below, and a reader that
  // matches case depends on it.
  static const Schema<MetricPoint> s("MetricPoint", Field("X", &MetricPoint::X),
                                     Field("Y", &MetricPoint::Y));
  return s;
}

const Schema<MetricSeries>& RecordSchema(const MetricSeries*) {
  // "startts" is all lower case, whereas comparable keys elsewhere use inner capitals, such as
  // "checkTs" in Assert.
  static const Schema<MetricSeries> s("MetricSeries", Field("name", &MetricSeries::Name),
                                      Field("startts", &MetricSeries::StartTs),
                                      Field("points", &MetricSeries::Points));
  return s;
}

const Schema<HostMetrics>& RecordSchema(const HostMetrics*) {
  static const Schema<HostMetrics> s("HostMetrics", Field("host", &HostMetrics::Host),
                                     Field("metrics", &HostMetrics::Metrics));
  return s;
}

const Schema<HostID>& RecordSchema(const HostID*) {
  static const Schema<HostID> s("HostID", Field("id", &HostID::ID), Field("hash", &HostID::Hash),
                                Field("env", &HostID::Env));
  return s;
}

const Schema<WaitTypeExclusions>& RecordSchema(const WaitTypeExclusions*) {
  // The single member sits under the key "data", so the exclusions are one level below the top of
  // the record.
  static const Schema<WaitTypeExclusions> s("WaitTypeExclusions",
                                            Field("data", &WaitTypeExclusions::Data));
  return s;
}

}  // namespace api_client
