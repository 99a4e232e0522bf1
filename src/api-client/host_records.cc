// host_records.cc: the field tables of the agent and host records.
#include "api-client/host_records.h"

namespace api_client {

using core::record::Field;
using core::record::kOmitEmpty;
using core::record::Schema;

// Ties the members of each agent and host struct to the JSON keys the service uses. Each overload
// ignores its pointer argument, whose type alone picks the table, so a caller can pass a null
// pointer of the record type. The table is a function-local static: it is built on the first call,
// safely even when threads race, and the returned reference stays good for the rest of the run.
// Records that hold other records rely on the tables of those types. The quoted keys are the wire
// format, so a member can be renamed freely but its key cannot.
const Schema<AgentTaskStatus>& RecordSchema(const AgentTaskStatus*) {
  static const Schema<AgentTaskStatus> s(
      "AgentTaskStatus", Field("name", &AgentTaskStatus::Name),
      Field("status", &AgentTaskStatus::Status), Field("event", &AgentTaskStatus::Event),
      Field("ts", &AgentTaskStatus::Ts));
  return s;
}

// Each entry under "tasks" is an AgentTaskStatus with its own "ts", separate from the "ts" of the
// whole check-in.
const Schema<AgentStatus>& RecordSchema(const AgentStatus*) {
  static const Schema<AgentStatus> s(
      "AgentStatus", Field("pid", &AgentStatus::Pid), Field("version", &AgentStatus::Version),
      Field("started", &AgentStatus::Started), Field("sha", &AgentStatus::Sha),
      Field("ts", &AgentStatus::Ts), Field("tasks", &AgentStatus::Tasks));
  return s;
}

// The member StateExtra travels under the shorter key "extra". Only the attributes carry
// kOmitEmpty; the other keys are written even when their text is empty.
const Schema<AgentFeature>& RecordSchema(const AgentFeature*) {
  static const Schema<AgentFeature> s(
      "AgentFeature", Field("name", &AgentFeature::Name),
      Field("description", &AgentFeature::Description), Field("state", &AgentFeature::State),
      Field("severity", &AgentFeature::Severity), Field("extra", &AgentFeature::StateExtra),
      Field("attributes", &AgentFeature::Attributes, kOmitEmpty), Field("ts", &AgentFeature::Ts));
  return s;
}

// The value has no kOmitEmpty on purpose of meaning: an option that is absent still shows up, as
// null, and so differs from one set to an empty string.
const Schema<ConfigElem>& RecordSchema(const ConfigElem*) {
  static const Schema<ConfigElem> s("ConfigElem", Field("value", &ConfigElem::Value),
                                    Field("source", &ConfigElem::Source, kOmitEmpty),
                                    Field("sensitive", &ConfigElem::Sensitive, kOmitEmpty));
  return s;
}

// The key "Elems" is capitalised, unlike the keys of the other tables here, and must stay so to
// match the report's format.
const Schema<ConfigData>& RecordSchema(const ConfigData*) {
  static const Schema<ConfigData> s("ConfigData", Field("Elems", &ConfigData::Elems));
  return s;
}

const Schema<Tag>& RecordSchema(const Tag*) {
  static const Schema<Tag> s("Tag", Field("key", &Tag::Key), Field("value", &Tag::Value));
  return s;
}

// Neither list carries kOmitEmpty, so a change that only adds tags still has a "removals" key.
const Schema<TagsPayload>& RecordSchema(const TagsPayload*) {
  static const Schema<TagsPayload> s("TagsPayload", Field("additions", &TagsPayload::Additions),
                                     Field("removals", &TagsPayload::Removals));
  return s;
}

// This table serves both directions: HostsService::Create encodes a Host with it and decodes the
// answer into another. A member added to the struct needs a Field here too, or it is neither sent
// nor read.
const Schema<Host>& RecordSchema(const Host*) {
  static const Schema<Host> s(
      "Host", Field("id", &Host::ID), Field("uuid", &Host::UUID), Field("created", &Host::Created),
      Field("updated", &Host::Updated), Field("deleted", &Host::Deleted),
      Field("lastSeen", &Host::LastSeen), Field("parent", &Host::Parent),
      Field("cluster", &Host::Cluster), Field("name", &Host::Name),
      Field("displayName", &Host::DisplayName, kOmitEmpty), Field("bindings", &Host::Bindings),
      Field("type", &Host::Type), Field("description", &Host::Description),
      Field("status", &Host::Status), Field("tags", &Host::Tags), Field("os", &Host::Os),
      Field("arch", &Host::Arch), Field("options", &Host::Options, kOmitEmpty),
      Field("credentials", &Host::Credentials, kOmitEmpty),
      Field("discovered", &Host::Discovered), Field("hidden", &Host::Hidden),
      Field("isNameUnique", &Host::IsNameUnique));
  return s;
}

// The name goes under "agent", not "agentName", and CDNPath under "cdnPath".
const Schema<Agent>& RecordSchema(const Agent*) {
  static const Schema<Agent> s(
      "Agent", Field("agent", &Agent::AgentName), Field("osHost", &Agent::OsHost),
      Field("targetHost", &Agent::TargetHost), Field("version", &Agent::Version),
      Field("currentVersion", &Agent::CurrentVersion), Field("cdnPath", &Agent::CDNPath),
      Field("checksum", &Agent::Checksum), Field("checksumSha256", &Agent::ChecksumSha256),
      Field("autoUpgrade", &Agent::AutoUpgrade), Field("isSupervisor", &Agent::IsSupervisor),
      Field("running", &Agent::Running), Field("enabled", &Agent::Enabled),
      Field("active", &Agent::Active), Field("needsRestart", &Agent::NeedsRestart),
      Field("commandsPending", &Agent::CommandsPending), Field("status", &Agent::Status),
      Field("lastSuccessTs", &Agent::LastSuccessTs), Field("lastErrorTs", &Agent::LastErrorTs),
      Field("lastErrorDesc", &Agent::LastErrorDesc),
      Field("lastErrorEvent", &Agent::LastErrorEvent), Field("lastSeen", &Agent::LastSeen),
      Field("config", &Agent::Config, kOmitEmpty));
  return s;
}

// The first argument names the schema itself and is not a key; here it begins in lower case,
// unlike the struct.
const Schema<AgentList>& RecordSchema(const AgentList*) {
  static const Schema<AgentList> s("agentList", Field("data", &AgentList::Data),
                                   Field("expires", &AgentList::Expires, kOmitEmpty));
  return s;
}

// CommandText is stored under "command", since a C++ member cannot bear the name of its own
// struct.
const Schema<Command>& RecordSchema(const Command*) {
  static const Schema<Command> s("Command", Field("id", &Command::Id),
                                 Field("command", &Command::CommandText),
                                 Field("result", &Command::Result));
  return s;
}

const Schema<CommandContainer>& RecordSchema(const CommandContainer*) {
  static const Schema<CommandContainer> s("commandContainer",
                                          Field("data", &CommandContainer::Data));
  return s;
}

const Schema<HostList>& RecordSchema(const HostList*) {
  static const Schema<HostList> s("hostList", Field("data", &HostList::Data));
  return s;
}

// One host is paired with its agents, so both the Host and Agent tables apply inside this record.
const Schema<HostAgents>& RecordSchema(const HostAgents*) {
  static const Schema<HostAgents> s("HostAgents", Field("host", &HostAgents::Host),
                                    Field("agents", &HostAgents::Agents));
  return s;
}

// The parent id is left out when it is 0, while "data" is always present.
const Schema<HostAgentsRequest>& RecordSchema(const HostAgentsRequest*) {
  static const Schema<HostAgentsRequest> s(
      "HostAgentsRequest", Field("parent", &HostAgentsRequest::Parent, kOmitEmpty),
      Field("data", &HostAgentsRequest::Data));
  return s;
}

const Schema<Result>& RecordSchema(const Result*) {
  static const Schema<Result> s("Result", Field("statusCode", &Result::StatusCode),
                                Field("description", &Result::Description, kOmitEmpty));
  return s;
}

// The host entries and the outcomes are two separate lists under two keys, and nothing in this
// table ties their lengths together.
const Schema<HostAgentsResponse>& RecordSchema(const HostAgentsResponse*) {
  static const Schema<HostAgentsResponse> s("HostAgentsResponse",
                                            Field("data", &HostAgentsResponse::Data),
                                            Field("results", &HostAgentsResponse::Results));
  return s;
}

}  // namespace api_client
