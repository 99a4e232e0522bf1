// options.h: the options every metrics agent shares (credentials, the
// aggregator, the service, logging, the lock, sampling, host tags, ...), the
// reader of query ids as users write them, and the sample-text allow-list.
//
// The values live in one process-wide CommonOptions, bound to the option set
// by Declare and final once the start-up (startup.h) returns; the start-up
// rewrites a few of them in place (aggr-uri, binding, max-digest-length,
// credentials-file, dyn-sample-text).
#pragma once

#include <cstdint>
#include <map>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "config/choose.h"
#include "config/config.h"
#include "core/duration.h"
#include "core/result.h"

namespace agents::metricagent {

// The aggregator's socket file inside its run folder, tried first (and
// refused on this platform by the aggregator client), then its UDP port.
inline constexpr std::string_view kDefaultAggrSocket = "{RUNDIR}/vi-rovureriza/vi-rovureriza.sock";
inline constexpr std::string_view kDefaultAggrUdp = "127.0.0.1:8034";

struct CommonOptions {
  std::string credentials_file;
  bool aggr_bin_proto = true;
  int64_t sample_batch_size = 0;  // deprecated, no effect
  core::Duration fault_duration = std::chrono::seconds(15);
  core::Duration fault_interlude = std::chrono::minutes(2);
  double robust_rate = 1.0;
  core::Duration robust_timeout = std::chrono::seconds(5);
  config::StringSlice aggr_uri{{std::string(kDefaultAggrSocket), std::string(kDefaultAggrUdp)}};
  std::string binding;
  std::string proxy_uri;
  std::string api_uri;  // the service's default base URL at declaration
  bool override_os_certs = false;
  bool skip_certs = false;
  std::string api_token;
  int64_t query_obfuscation = 0;
  int64_t max_digest_length = 2048;
  std::string log_dir = "/var/log/quorvantide/";
  std::string log_type = "file";
  int64_t log_max_size = 50;  // MB of 1,000,000 bytes
  int64_t log_max_backups = 5;
  std::string profiling;
  bool fetch_config = true;
  std::string lock_dir = "/var/lock/quorvantide";
  std::string pid_dir = "/var/run";  // accepted, no file is written
  std::string run_dir = "/var/run/quorvantide";
  core::Duration event_resend_period = std::chrono::hours(1);
  int64_t max_query_slots = 20000;
  std::string strip_columns_regexp;
  std::string strip_columns_regexp_insert;
  std::string strip_columns_regexp_select;
  std::string strip_columns_regexp_update;
  std::string digest_protect_regexp;
  int64_t top_table_limit = 50;
  int64_t top_schema_limit = 50;
  bool disable_sampling = false;
  bool dyn_sample_text = false;
  std::string query_whitelist_pattern;
  std::string query_blacklist_pattern;
  bool disable_sampling_text = false;
  std::string security_gateway;
  std::string query_comment_pattern;
  std::string sample_text_whitelist;
  config::StringSlice host_tags;
  std::string tags_sync_mode = "merge";
};

// The process-wide values.
CommonOptions& Common();

// The 14 names the start-up adds to the hidden list, in order (dry-run is
// declared with the query-analytics options).
const std::vector<std::string>& HiddenOptions();

// Declares the 44 options on cfg in their order, bound to o. The agent name
// goes into the help text of `binding`.
void Declare(config::Config& cfg, CommonOptions& o, std::string_view agent_name);

// A query id as a user writes it: 16 characters are hexadecimal; anything
// else decimal when that gives a value other than 0, else hexadecimal.
core::Result<uint64_t> ParseQueryID(std::string_view text);

// The query ids whose samples keep their text although sample texts are
// switched off. Written at start-up, read by the sample upload.
class SampleTextWhitelist {
 public:
  void Set(uint64_t id, bool allowed);
  bool Get(uint64_t id) const;

 private:
  mutable std::shared_mutex mu_;
  std::map<uint64_t, bool> whitelist_;  // guarded by mu_
};

}  // namespace agents::metricagent
