// startup.h: ConfigInit, the common start-up of a metrics agent. It declares
// the common options, lets the query-analytics options declare theirs and
// parse every source, and then builds, in one fixed order, the process-wide
// services: the API client, the network, the configuration fetched from the
// service, the log, the process lock, the signal task, the configuration
// report, the profiler, the first check-in and start-up event, the digesting
// and sampling settings, the one-second ticker and the host tag syncer.
//
//   config::Config cfg; ... cfg.Init();   // the agent's record and own options
//   if (metricagent::ConfigInit(cfg, {.host_type = "pgsql", .shutdown_hook = hook}) ==
//       metricagent::Outcome::kExit) return 0;
//   metricagent::InitFeatures(metricagent::GlobalTicker());
//
// Every failure on the way ends the process: a FATAL line and status 1, or a
// coded exit (3 no API token, 4 bad proxy, 7 configuration fetch failed, 5 the
// process lock).
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "agents/dbagent/options.h"
#include "agents/metricagent/options.h"
#include "agents/signals/signals.h"
#include "agents/tags/tags.h"
#include "api-client/client.h"
#include "api-client/host_records.h"
#include "config/config.h"
#include "core/polytick/polytick.h"
#include "gritwise/gritwise.h"

namespace re2 {
class RE2;
}
namespace security_gateway::client {
class Client;
class QueriesService;
}  // namespace security_gateway::client
namespace agents::queryagent::filter::pattern {
class PatternFilter;
}

namespace agents::metricagent {

struct StartupParams {
  std::string host_type;                 // "pgsql"
  signals::ShutdownHook shutdown_hook;   // run by the signal task on SIGINT/SIGTERM
};

enum class Outcome {
  kRun,   // every service is in place
  kExit,  // a listing was printed (-help-secret, -license): exit with status 0
};

// Runs the 39 steps once, on the main task.
Outcome ConfigInit(config::Config& cfg, StartupParams params);

// The values the start-up makes, read by the agent core's tasks.
const std::string& AgentName();
std::shared_ptr<api_client::Client> APIClient();
core::polytick::Ticker GlobalTicker();
// The same, or nothing while the start-up has not made it yet (a shut-down
// asked for early in the start-up).
std::optional<core::polytick::Ticker> GlobalTickerIfMade();
std::shared_ptr<tags::Syncer> HostTagSyncer();
// The synchroniser's subscription ("TagSyncer"): a stop may let go of the
// ticker for it while an update waits on the service. Nothing before
// ConfigInit made it.
std::optional<core::polytick::Subscriber> HostTagSyncerSubscription();
const std::string& QueryPrefix();
const gritwise::RunOptions& RobustOptions();
SampleTextWhitelist& SampleTextAllowList();
bool SampleCommentsOnly();
// None for "*" (whole comments) or no pattern.
const re2::RE2* SampleCommentRegexp();
// None without a security gateway.
security_gateway::client::QueriesService* GatewayQueries();
std::shared_ptr<queryagent::filter::pattern::PatternFilter> SamplePatternFilter();
const std::set<std::string>& QueryTagDenySet();
const std::set<std::string>& QueryTagAllowSet();

// Steps of the start-up that compute, for tests and for other orders.
// Step 30: fills the query-tag uploader's name sets from tag-allowlist and
// tag-denylist, and switches off the per-database, per-user and per-origin
// query metrics that these lists do not opt into.
void ApplyQueryTagNames(dbagent::QaOptions& qa);
// Sample lengths outside 1..63488 become 63488; the important length is at
// least the ordinary one.
inline constexpr int64_t kMaxSampleLength = 63488;
void ClampSampleLengths(int64_t& max_len, int64_t& max_important_len);
// Outside 1..65000 (so also -1): 65000.
inline constexpr int64_t kMaxDigestLength = 65000;
int64_t ClampDigestLength(int64_t n);
// The log's size limit in bytes for log-max-size in units of 1,000,000
// bytes; a size too large for the byte count is the largest limit (it never
// wraps round to a small or negative one).
int64_t LogMaxBytes(int64_t megabytes);
// "/*qvopts" + the tag delimiter + "sampleexplain*/ ".
std::string MakeQueryPrefix(char name_value_delimiter);
// Every "%h" becomes the host id, then every "%t" the host type.
std::string ExpandCredentialsFile(std::string path, uint64_t host, std::string_view host_type);
// Pieces split at ", " and read with ParseQueryID into the list until the
// first that fails, whose error is returned.
core::Status FillSampleTextWhitelist(std::string_view text, SampleTextWhitelist& list);
// The configuration report: every option's value (from CurrentConfig, which
// masks URL passwords), its source and its sensitive mark; a sensitive
// option goes without its value.
api_client::ConfigData ConfigReport(const config::Config& cfg);

}  // namespace agents::metricagent
