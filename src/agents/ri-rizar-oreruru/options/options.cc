// options.cc: the PostgreSQL agent's own options and their post-parse rules.
#include "agents/ri-rizar-oreruru/options/options.h"

#include "core/digest/pgsql/pgsql.h"
#include "core/digest/settings.h"
#include "core/format.h"
#include "core/split.h"

namespace agents::ri_rizar_oreruru::options {

// The match is case-sensitive and nothing is trimmed, so "CPU" and the empty text both fail. The
// field is assigned only in a matching branch, so a refused text leaves the earlier choice in
// force.
core::Status Optimization::Set(std::string_view text) {
  if (text == "cpu") {
    type_ = OptimizationType::kCpu;
  } else if (text == "mem") {
    type_ = OptimizationType::kMem;
  } else if (text == "both") {
    type_ = OptimizationType::kBoth;
  } else {
    return core::Error("bad optimization type");
  }
  return core::Ok();
}

// Gives back the same three texts that Set accepts, so a printed value can be fed to Set again and
// yields the same type. A new enumerator needs a branch in both methods.
std::string Optimization::String() const {
  switch (type_) {
    case OptimizationType::kMem:
      return "mem";
    case OptimizationType::kBoth:
      return "both";
    case OptimizationType::kCpu:
      // Leaves the switch for the shared return below, which also covers a value outside the
      // enumerators, so the function returns a text on every path.
      break;
  }
  return "cpu";
}

namespace {
// Shared by the five options that tell "not decided" apart from an explicit yes or no. A plain
// bool could not hold that third state.
config::StringChoose autoFalseTrue() { return config::NewStringChoose("auto", {"false", "true"}); }
}  // namespace

// Sets up only the members that need a list of allowed texts; the others take the defaults written
// in the struct. The trigger-flags texts map to digest flag bits, and "both" is the union of the
// two: 0x2A0 | 0x40000 = 0x402A0.
AgentOptions::AgentOptions()
    : enable_explains(autoFalseTrue()),
      enable_cloudwatch(autoFalseTrue()),
      enable_table_sizes(autoFalseTrue()),
      enable_index_sizes(autoFalseTrue()),
      enable_plist_lock_detector(config::NewStringChoose("true", {"false"})),
      slow_log_source(config::NewStringChoose("disabled", {"local", "aws"})),
      trigger_flags(config::NewStringChooseMap(
          {{"collapse-columns", static_cast<int64_t>(kCollapseColumns)},
           {"collapse-tables", static_cast<int64_t>(kCollapseTables)},
           {"both", static_cast<int64_t>(kCollapseColumns | kCollapseTables)}},
          "collapse-columns")),
      enable_gcp(autoFalseTrue()) {}

// The object is created on the first call and never deleted, so references to it stay valid even
// while other statics are destroyed at exit.
AgentOptions& Get() {
  static auto* o = new AgentOptions();
  return *o;
}

// These texts have to match the names given in Declare letter for letter, since nothing but the
// spelling ties the two lists together.
const std::vector<std::string>& HiddenOptions() {
  static const std::vector<std::string> names = {"disable-pileup-detector", "pg-vacuum-events",
                                                 "pg-role", "pgbouncer-force-metrics"};
  return names;
}

// The constants are string views, which do not convert to std::string implicitly, hence the
// explicit copies. Both configuration paths go into ConfigFile as one comma-separated text.
void SetIdentity(config::Config& cfg) {
  cfg.Name = std::string(kName);
  cfg.Version = std::string(kVersion);
  cfg.Synopsis = std::string(kSynopsis);
  cfg.ConfigFile = std::string(kConfigFiles);
  cfg.EnvPrefix = std::string(kEnvPrefix);
  cfg.BuildVersion = "";
}

// The options are bound by the address of their fields, so o must stay alive and in place for as
// long as cfg may write to it. Values read from o before the sources are parsed are just the
// defaults.
void Declare(config::Config& cfg, AgentOptions& o) {
  cfg.Hide(HiddenOptions());
  cfg.Add(&o.get_pg_stat_database, "get-pg-stat-database", "How frequently to poll pg_stat_database");
  cfg.Add(&o.get_pg_stat_bgwriter, "get-pg-stat-bgwriter", "How frequently to poll pg_stat_bgwriter");
  cfg.Add(&o.get_pg_stat_activity, "get-pg-stat-activity", "How frequently to poll pg_stat_activity");
  cfg.Add(&o.pg_vacuum_events, "pg-vacuum-events",
          "Comma-separated list of level:duration, where a vacuum lasting more than duration will "
          "trigger an event. E.g. \"info:1m,warn:30m\"");
  cfg.Add(&o.show_variables, "show-variables", "How frequently to capture SHOW ALL settings");
  cfg.Var(&o.enable_explains, "enable-explains", "Enable EXPLAINs of sample queries");
  cfg.Add(&o.enable_stat_stmts, "enable-stat-stmts", "Enables reading metrics from pg_stat_statements");
  cfg.Var(&o.enable_cloudwatch, "enable-cloudwatch", "Enable AWS CloudWatch metrics for RDS hosts");
  cfg.Add(&o.enable_startup_check, "enable-startup-check",
          "Check for existence of pg_stat_statements before monitoring queries. Ignored if "
          "enable-stat-stmts is false.");
  cfg.Add(&o.stat_stmts_sleep_time, "stat-stmts-sleep-time",
          "The time to sleep if the statements queries take too long");
  cfg.Var(&o.optimization, "optimization",
          core::Sprintf("Optimize for '%s', '%s' or '%s' (the later imposes extra load on PostgreSQL)",
                        "cpu", "mem", "both"));
  cfg.Var(&o.enable_table_sizes, "enable-table-sizes",
          "Enables reading metrics on schema and table sizes from pg_stat_user_tables");
  cfg.Var(&o.enable_index_sizes, "enable-index-sizes",
          "Enables reading metrics on index sizes from pg_stat_user_indexes");
  cfg.Add(&o.get_table_interval, "get-table-interval",
          "Interval for retrieving table size data. Up to second-level precision");
  cfg.Add(&o.errors_size_abort, "errors-size-abort",
          "Number of errors before aborting polls for size metrics");
  cfg.Add(&o.time_size_abort, "time-size-abort",
          "Max execution time for an individual query before aborting polling for size metrics");
  // The field starts as true, so this option has to be set to false explicitly to undo the
  // disabling.
  cfg.Add(&o.disable_pileup_detector, "disable-pileup-detector", "Disable pile-up fault detector");
  cfg.Var(&o.enable_plist_lock_detector, "enable-plist-lock-detector",
          "Enable processlist metrics about queries belonging to a transaction that is blocking "
          "others");
  cfg.Add(&o.pg_role, "pg-role", "Role that should be assumed by agent instead of checking pg_roles");
  cfg.Add(&o.truncate_digests_length, "truncate-digests-length",
          "Additionally truncate digests after processing so they are no longer than the specified "
          "limit. Defaults to unlimited.");
  cfg.Add(&o.pgbouncer_force_metrics, "pgbouncer-force-metrics",
          "Fetch metrics of a node behind a PgBouncer");
  cfg.Var(&o.slow_log_source, "slow-log-source",
          "Off-host mode, using Slow Log. Options are 'local' and 'aws'. 'local' will look up the "
          "local slow log file path, 'aws' will attempt to use the RDS log file path");
  cfg.Add(&o.long_running_event_threshold, "long-running-event-threshold",
          "The threshold time for triggering events on long running queries. Defaults to 0 which "
          "means disabled");
  cfg.Add(&o.enable_cloud_tags, "enable-cloud-tags", "Enable fetching tags from AWS automatically");
  cfg.Add(&o.cloud_tags_interval, "cloud-tags-interval",
          "Synchronization time interval before triggering another tag fetching");
  cfg.Add(&o.max_schema_tags, "max-schema-tags",
          "Maximum number of schema names to use as host tags; feature is disabled if number of "
          "matching schemas exceeds this value");
  cfg.Var(&o.digest_flag_triggers, "digest-flag-triggers",
          "A comma-delimited list of strings to search for when digesting queries. If a match is "
          "found, apply the flags specified by the --trigger-flags option.");
  // Has an effect only together with digest-flag-triggers: ApplyPostParse reads this choice just
  // when that list has entries.
  cfg.Var(&o.trigger_flags, "trigger-flags",
          "Specify whether to collapse columns, tables, or both when a digest trigger is matched.");
  cfg.Var(&o.enable_gcp, "enable-gcp", "Enable GCP metrics");
  cfg.Add(&o.gcp_acct_credentials_file, "gcp-acct-credentials-file",
          "Fully qualified filename for GCP credentials");
}

// Builds the map locally and returns it only if every item is good, so a bad item yields an error
// and no partial result. "info:1m,warn:30m" gives info = 1 minute and warn = 30 minutes.
core::Result<std::map<std::string, core::Duration>> ParseVacuumEvents(std::string_view value) {
  std::map<std::string, core::Duration> out;
  for (std::string_view item : core::Split(value, ",")) {
    // Lets a trailing or doubled comma pass, as in "info:1m,", and makes an unset option give an
    // empty map instead of an error.
    if (item.empty()) continue;
    size_t colon = item.find(':');
    // Exactly one colon is required: "info" fails the first test and "info:1m:2" the second.
    if (colon == std::string_view::npos || item.find(':', colon + 1) != std::string_view::npos) {
      return core::Error(core::Sprintf("Bad pg-vacuum-events level:dur %q in %q", item, value));
    }
    std::string_view level = item.substr(0, colon);
    std::string_view dur = item.substr(colon + 1);
    // Blanks count as part of the level, so "info:1m, warn:30m" is refused at " warn".
    if (level != "info" && level != "warn" && level != "crit") {
      return core::Error(core::Sprintf("Bad pg-vacuum-events level %q in %q", level, value));
    }
    auto d = core::ParseDuration(dur);
    if (!d) {
      return core::Error(core::Sprintf("Bad pg-vacuum-events duration %q in %q: %s", dur, value,
                                       d.error().text()));
    }
    // Assigning through the index replaces an earlier entry, where insert would keep the first:
    // "warn:1m,warn:5m" ends with 5 minutes.
    out[std::string(level)] = *d;
  }
  return out;
}

// Stops at a bad pg-vacuum-events, by which time the earlier rules have already taken effect while
// the digest triggers and the hexadecimal rule have not. A caller that carried on after an error
// would run with half of the rules applied.
core::Status ApplyPostParse(AgentOptions& o, bool disable_sampling, bool dyn_sample_text,
                            bool digest_hex_in_object_names) {
  // No sample ever reaches the EXPLAIN worker when sampling is off for good.
  if (disable_sampling && !dyn_sample_text) (void)o.enable_explains.Set("false");
  // Zero, the default, means no limit, and a negative length is treated the same way: the
  // digester's setting is not touched.
  if (o.truncate_digests_length > 0) core::digest::SetDigestTruncateLen(o.truncate_digests_length);
  // Copied here because start-up may later switch enable_stat_stmts off; the copy still tells what
  // was configured.
  o.stat_stmts_requested = o.enable_stat_stmts;
  auto thresholds = ParseVacuumEvents(o.pg_vacuum_events);
  if (!thresholds) return thresholds.error();
  // Reached only after a successful parse, so on an error the previous thresholds stay in place.
  o.vacuum_event_thresholds = std::move(*thresholds);
  if (!o.digest_flag_triggers.values.empty()) {
    // The chosen bits come from the trigger-flags map, so "collapse-tables" passes 0x40000 along
    // with the list of strings to look for.
    core::digest::SetDigestFlagTriggers(static_cast<core::digest::SqlDigestFlags>(o.trigger_flags.Int()),
                                        o.digest_flag_triggers.values);
  }
  // The constant holds all bits of the default set, 0x4014, plus 0x8000, which makes 0xC014. When
  // digest_hex_in_object_names is true, the call is skipped and the digester keeps the flags it
  // has.
  if (!digest_hex_in_object_names) core::digest::pgsql::SetDigestFlags(kSpareHexDigestFlags);
  return core::Ok();
}

}  // namespace agents::ri_rizar_oreruru::options
