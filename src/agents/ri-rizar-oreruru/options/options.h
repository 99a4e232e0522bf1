// options.h: the PostgreSQL agent's own 30 options and the values derived
// from them once every source (command line, environment, files, parameter
// store, service) was parsed.
//
//   config::Config cfg; SetIdentity(cfg); cfg.Init();
//   options::Declare(cfg, options::Get());       // before the common start-up
//   ... metricagent::ConfigInit(cfg, ...) parses every source ...
//   if (auto st = options::ApplyPostParse(options::Get(), common.disable_sampling,
//                                         common.dyn_sample_text); !st)
//     logging::Fatal(st.error().text());           // a bad pg-vacuum-events
//
// The values are written on the main task during start-up and only read
// afterwards; start-up alone may still switch enable-stat-stmts and
// pgbouncer-force-metrics off and store the detected role in pg-role, before
// the tasks that read them start.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "config/choose.h"
#include "config/config.h"
#include "core/duration.h"
#include "core/result.h"

namespace agents::ri_rizar_oreruru::options {

inline constexpr std::string_view kName = "ri-rizar-oreruru";
inline constexpr std::string_view kVersion = "1.8.429";
inline constexpr std::string_view kSynopsis = "Quorvantide's PostgreSQL server agent.\n";
inline constexpr std::string_view kConfigFiles =
    "/etc/quorvantide/ri-rizar-oreruru.conf,/etc/quorvantide/global.conf";
inline constexpr std::string_view kEnvPrefix = "QV";

// The values of `optimization`.
enum class OptimizationType : int { kCpu = 0, kMem = 1, kBoth = 2 };

// `optimization`: exactly "cpu", "mem" or "both"; anything else is refused
// with "bad optimization type".
class Optimization : public config::Value {
 public:
  core::Status Set(std::string_view text) override;
  std::string String() const override;
  OptimizationType Type() const { return type_; }

 private:
  OptimizationType type_ = OptimizationType::kCpu;
};

// The digest flag bits each `trigger-flags` choice adds.
inline constexpr uint64_t kCollapseColumns = 0x2A0;  // strip select, update, insert columns
inline constexpr uint64_t kCollapseTables = 0x40000;  // strip select tables always
// The digester's default flags with hexadecimal literals spared.
inline constexpr uint64_t kDefaultDigestFlags = 0x4014;
inline constexpr uint64_t kSpareHexDigestFlags = 0xC014;

struct AgentOptions {
  AgentOptions();

  int64_t get_pg_stat_database = 1;
  int64_t get_pg_stat_bgwriter = 1;
  int64_t get_pg_stat_activity = 1;
  std::string pg_vacuum_events;
  int64_t show_variables = 1;
  config::StringChoose enable_explains;  // "auto" | "false" | "true"
  bool enable_stat_stmts = false;
  config::StringChoose enable_cloudwatch;
  bool enable_startup_check = true;
  core::Duration stat_stmts_sleep_time = std::chrono::minutes(5);
  Optimization optimization;
  config::StringChoose enable_table_sizes;
  config::StringChoose enable_index_sizes;
  core::Duration get_table_interval = std::chrono::seconds(10);
  int64_t errors_size_abort = 5;
  core::Duration time_size_abort = std::chrono::seconds(1);
  bool disable_pileup_detector = true;
  config::StringChoose enable_plist_lock_detector;  // "true" | "false"
  std::string pg_role;
  int64_t truncate_digests_length = 0;
  bool pgbouncer_force_metrics = false;
  config::StringChoose slow_log_source;  // "disabled" | "local" | "aws"
  core::Duration long_running_event_threshold{0};
  bool enable_cloud_tags = false;
  core::Duration cloud_tags_interval = std::chrono::minutes(30);
  int64_t max_schema_tags = 0;
  config::StringSlice digest_flag_triggers;
  config::StringChoose trigger_flags;  // its Int() is the flag bits
  config::StringChoose enable_gcp;
  std::string gcp_acct_credentials_file;

  // Set by the post-parse rules.
  bool stat_stmts_requested = false;  // enable-stat-stmts as configured
  std::map<std::string, core::Duration> vacuum_event_thresholds;  // level -> duration
};

// The process-wide values.
AgentOptions& Get();

// The four options left out of the listings unless hidden ones are asked for.
const std::vector<std::string>& HiddenOptions();

// Fills the option set's record (name, version, synopsis, files, prefix).
void SetIdentity(config::Config& cfg);

// Marks the hidden options and declares the 30 options bound to o, in order.
void Declare(config::Config& cfg, AgentOptions& o);

// pg-vacuum-events: "level:duration" items separated by ','; empty items are
// skipped, nothing is trimmed, a level given twice keeps the later duration.
// The error text is the fatal message of the first bad item.
core::Result<std::map<std::string, core::Duration>> ParseVacuumEvents(std::string_view value);

// The rules run once every source was parsed, in order: EXPLAINs off when
// sampling is off for good; the digest cut; statStmtsRequested; the vacuum
// thresholds; the digest flag triggers; hex literals spared. Only a bad
// pg-vacuum-events fails (the caller ends the process with that text).
core::Status ApplyPostParse(AgentOptions& o, bool disable_sampling, bool dyn_sample_text,
                            bool digest_hex_in_object_names);

}  // namespace agents::ri_rizar_oreruru::options
