// host_records.h: the records of check-ins, feature states, the agent's
// configuration report, host tags and host descriptions, as the service reads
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

struct AgentTaskStatus {
  std::string Name;
  std::string Status;  // a check-in state word
  std::string Event;
  uint32_t Ts = 0;     // Unix second of the last change
};
const core::record::Schema<AgentTaskStatus>& RecordSchema(const AgentTaskStatus*);

// The body of a check-in.
struct AgentStatus {
  int64_t Pid = 0;
  std::string Version;
  uint32_t Started = 0;
  std::string Sha;
  uint32_t Ts = 0;
  std::optional<std::vector<AgentTaskStatus>> Tasks;
};
const core::record::Schema<AgentStatus>& RecordSchema(const AgentStatus*);

// One published feature state.
struct AgentFeature {
  std::string Name;
  std::string Description;
  std::string State;
  std::string Severity;
  std::string StateExtra;
  std::optional<std::map<std::string, std::string>> Attributes;
  uint32_t Ts = 0;
};
const core::record::Schema<AgentFeature>& RecordSchema(const AgentFeature*);

struct ConfigElem {
  std::optional<std::string> Value;  // absent is written as null
  std::string Source;
  bool Sensitive = false;
};
const core::record::Schema<ConfigElem>& RecordSchema(const ConfigElem*);

// The configuration report: option name to element, under the member "Elems".
struct ConfigData {
  std::optional<std::map<std::string, ConfigElem>> Elems;
};
const core::record::Schema<ConfigData>& RecordSchema(const ConfigData*);

struct Tag {
  std::string Key;
  std::string Value;
};
const core::record::Schema<Tag>& RecordSchema(const Tag*);

// A change of host tags; mirror mode removes the single key "*".
struct TagsPayload {
  std::optional<std::vector<Tag>> Additions;
  std::optional<std::vector<std::string>> Removals;
};
const core::record::Schema<TagsPayload>& RecordSchema(const TagsPayload*);

// A monitored host as the service describes it.
struct Host {
  uint64_t ID = 0;
  std::string UUID;
  uint32_t Created = 0;
  uint32_t Updated = 0;
  uint32_t Deleted = 0;
  uint32_t LastSeen = 0;
  uint64_t Parent = 0;
  uint64_t Cluster = 0;
  std::string Name;
  std::optional<std::string> DisplayName;
  std::optional<std::vector<std::string>> Bindings;
  std::string Type;
  std::string Description;
  int64_t Status = 0;
  std::optional<std::vector<core::Json>> Tags;
  std::string Os;
  std::string Arch;
  std::optional<std::map<std::string, std::string>> Options;
  std::optional<std::map<std::string, std::string>> Credentials;
  uint32_t Discovered = 0;
  bool Hidden = false;
  bool IsNameUnique = false;
};
const core::record::Schema<Host>& RecordSchema(const Host*);

// An agent of a host. Its name field is `AgentName` (JSON "agent"): a member
// may not share its record's name.
struct Agent {
  std::string AgentName;
  uint64_t OsHost = 0;
  uint64_t TargetHost = 0;
  std::string Version;
  std::string CurrentVersion;
  std::string CDNPath;
  std::string Checksum;
  std::string ChecksumSha256;
  bool AutoUpgrade = false;
  bool IsSupervisor = false;
  bool Running = false;
  bool Enabled = false;
  bool Active = false;
  bool NeedsRestart = false;
  int64_t CommandsPending = 0;
  std::string Status;
  uint32_t LastSuccessTs = 0;
  uint32_t LastErrorTs = 0;
  std::string LastErrorDesc;
  std::string LastErrorEvent;
  uint32_t LastSeen = 0;
  std::optional<std::map<std::string, std::string>> Config;
};
const core::record::Schema<Agent>& RecordSchema(const Agent*);

struct AgentList {
  std::optional<std::vector<Agent>> Data;
  int64_t Expires = 0;
};
const core::record::Schema<AgentList>& RecordSchema(const AgentList*);

// A command for an agent; its text field is `CommandText` (JSON "command").
struct Command {
  uint64_t Id = 0;
  std::string CommandText;
  std::string Result;
};
const core::record::Schema<Command>& RecordSchema(const Command*);

struct CommandContainer {
  std::optional<std::vector<Command>> Data;
};
const core::record::Schema<CommandContainer>& RecordSchema(const CommandContainer*);

struct HostList {
  std::optional<std::vector<api_client::Host>> Data;
};
const core::record::Schema<HostList>& RecordSchema(const HostList*);

struct HostAgents {
  api_client::Host Host;
  std::optional<std::vector<Agent>> Agents;
};
const core::record::Schema<HostAgents>& RecordSchema(const HostAgents*);

struct HostAgentsRequest {
  uint64_t Parent = 0;
  std::optional<std::vector<HostAgents>> Data;
};
const core::record::Schema<HostAgentsRequest>& RecordSchema(const HostAgentsRequest*);

struct Result {
  int64_t StatusCode = 0;
  std::string Description;
};
const core::record::Schema<Result>& RecordSchema(const Result*);

struct HostAgentsResponse {
  std::optional<std::vector<HostAgents>> Data;
  std::optional<std::vector<api_client::Result>> Results;
};
const core::record::Schema<HostAgentsResponse>& RecordSchema(const HostAgentsResponse*);

}  // namespace api_client
