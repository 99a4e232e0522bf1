// options.cc: declaration, parsing and checks of the query-analytics options.
#include "agents/dbagent/options.h"

#include <cstdio>

#include "agents/queryagent/tagrate/tagrate.h"
#include "core/digest/settings.h"
#include "core/format.h"
#include "core/stats/sketch/lastseen/rows.h"
#include "log/log.h"

namespace agents::dbagent {

namespace sk = core::stats::sketch;

// ConfigInit binds the options to this object by default, so what parsing writes is what later
// callers read here.
QaOptions& Options() {
  static QaOptions o;
  return o;
}

// Filters into a new list at each call and leaves the option as it is: {"a", "", "b"} gives {"a",
// "b"}, order and duplicates kept.
std::vector<std::string> QaOptions::Stopwords() const {
  std::vector<std::string> out;
  for (const auto& w : digest_stopwords.values) {
    if (!w.empty()) out.push_back(w);
  }
  return out;
}

// Each name has to be spelled as in Declare, which hands the list over before adding the options.
// Hidden options are still declared like the others, and -help-secret prints them.
const std::vector<std::string>& HiddenOptions() {
  static const std::vector<std::string> names = {
      "license",         "help-secret",           "disable-tagging",
      "disable-db-metrics", "disable-user-metrics", "disable-caller-metrics",
      "digest-stopwords", "enable-cardinality-metrics", "max-cardinality-slots",
      "dry-run",         "tag-blacklist",
  };
  return names;
}

// The option set keeps the addresses of o's fields and parsing writes through them, so o has to
// stay in place as long as cfg is used. The values the fields hold here are the defaults.
void Declare(config::Config& cfg, QaOptions& o) {
  cfg.Hide(HiddenOptions());
  // Set before the option is bound, so that without -log-level ConfigInit's SetLevel puts back the
  // level the process already had.
  o.log_level = static_cast<int64_t>(logging::Level());
  // 0 stands for not given; ConfigInit refuses to run with it.
  o.host_id = 0;
  std::string level_help =
      core::Sprintf("Logging level (%s, %s, ... %s)", logging::String(logging::LogLevel::kDisabled),
                    logging::String(logging::LogLevel::kFatal),
                    logging::String(logging::LogLevel::kDebug));
  cfg.Add(&o.license, "license", "Print the usage terms of this program");
  cfg.Add(&o.help_secret, "help-secret", "Print all configuration options");
  cfg.Add(&o.log_level, "log-level", level_help);
  cfg.Add(&o.disable_tagging, "disable-tagging", "Disable query comment tagging feature");
  cfg.Add(&o.disable_db_metrics, "disable-db-metrics", "Disable per-DB metrics for queries");
  cfg.Add(&o.disable_user_metrics, "disable-user-metrics", "Disable per-user metrics for queries");
  cfg.Add(&o.disable_caller_metrics, "disable-caller-metrics",
          "Disable per-host metrics for queries");
  cfg.Add(&o.host_id, "host-id", "Perform work related to this host ID");
  cfg.Add(&o.digest_metrics, "digest-metrics",
          "Digest numbers in database/schema/keyspace/table/collection/column/index names");
  cfg.Add(&o.digest_hex_in_object_names, "digest-hex-in-object-names",
          "Digest hex values in object names (disabling only supported in SQL dbs)");
  cfg.Add(&o.digest_stopwords, "digest-stopwords",
          "List of comma separated words that trigger digest truncation");
  cfg.Add(&o.max_sample_slots, "max-sample-slots",
          "Max number of families to simultaneously keep sample data for");
  // The digester owns the setting; the option only points at it.
  static config::ValueRef<core::digest::Delimiters> tag_delimiters(&core::digest::TagDelimiters());
  // The reference object is static because cfg keeps its address after Declare returns.
  cfg.Add(static_cast<config::Value*>(&tag_delimiters), "tag-delimiters",
          "A 2-character string representing the delimiters between name-value pairs and tags, "
          "respectively");
  cfg.Add(&o.max_tag_slots, "max-tag-slots",
          "Max number of query tags to remember in order to avoid sending duplicates");
  cfg.Add(&o.tag_denylist, "tag-denylist", "List of comma separated tags to be ignored");
  // One value under two names: setting either replaces the list.
  cfg.Add(&o.tag_denylist, "tag-blacklist", "DEPRECATED");
  cfg.Add(&o.tag_allowlist, "tag-allowlist", "List of comma separated tags to be allowed");
  cfg.Add(&o.enable_query_tags, "enable-query-tags",
          "Enable collecting and sending query tags to the API");
  cfg.Add(&o.dry_run, "dry-run", "If enabled, writes to the API are muted");
  cfg.Add(&o.max_avg_digest_rate, "max-avg-digest-rate",
          "Maximum number of digests to send on average");
  cfg.Add(&o.enable_cardinality_metrics, "enable-cardinality-metrics", "DEPRECATED");
  cfg.Add(&o.max_cardinality_slots, "max-cardinality-slots", "DEPRECATED");
  cfg.Add(&o.sample_interval, "sample-interval",
          "Number of seconds between mandatory sampling (per family)");
  cfg.Add(&o.sample_min_family_time, "sample-min-family-time",
          "Minimum total family time in seconds to consider for sampling");
  cfg.Add(&o.sample_rate_limit, "sample-rate-limit", "Minimum seconds between samples");
  cfg.Add(&o.max_sample_length, "max-sample-length",
          "Max length [truncation] for queries to be sampled");
  cfg.Add(&o.max_important_sample_length, "max-important-sample-length",
          "Max length [truncation] for important queries to be sampled");
  cfg.Add(&o.query_log, "query-log",
          "CSV file to log queries as they are first seen. Logging is disabled if this parameter "
          "is empty.");
}

// Stops at the first refusal, so one error comes back even when several values are bad. The rate
// goes first because the sketch size below is worked out from it.
core::Status Validate(const QaOptions& o) {
  if (!(o.max_avg_digest_rate >= 0)) {  // also refuses NaN
    return core::Error("max-avg-digest-rate: must be a number of at least 0");
  }
  // The per-second tag-rate detector's sketch: max(max-sample-slots, 2 x rate x 60 s).
  int64_t tag_rate_size =
      agents::queryagent::tagrate::Detector::SketchSize(o.max_sample_slots, 60, o.max_avg_digest_rate);
  struct Sized {
    const char* name;
    int64_t value;
  } sized[] = {
      {"max-sample-slots", o.max_sample_slots},
      {"max-tag-slots", o.max_tag_slots},
      {"sample-rate-limit", o.sample_rate_limit},
  };
  for (const auto& s : sized) {
    if (auto text = sk::lastseen::CheckCapacity(s.name, s.value); !text.empty()) {
      return core::Error(text);
    }
  }
  // With the defaults the size is max(7500, 2 x 10 x 60 = 1200) = 7500; a rate of 100 makes it
  // 12000. With tagging disabled the size is not limited, so a rate refused here can pass then.
  if (!o.disable_tagging && tag_rate_size > sk::lastseen::kMaxCapacity) {
    return core::Error(core::Sprintf(
        "max-avg-digest-rate: %v needs a tag-rate sketch of %d entries, above the largest "
        "supported sketch size %d",
        o.max_avg_digest_rate, tag_rate_size, sk::lastseen::kMaxCapacity));
  }
  return core::Ok();
}

// Works in two passes over o, changing it in place: the sizes one by one, then the rate. Say
// max-tag-slots is too large and the rate is -1: the loop restores the slots, the second Validate
// still fails and the rate is restored too, giving two errors. The result is valid only if before
// was.
std::vector<PutBack> PutBackInvalid(QaOptions& o, const QaOptions& before) {
  std::vector<PutBack> refused;
  if (Validate(o)) return refused;
  // Each sketch size on its own first, so a good value sent beside a bad one
  // is kept.
  struct Sized {
    const char* name;
    int64_t QaOptions::*value;
  } sized[] = {
      {"max-sample-slots", &QaOptions::max_sample_slots},
      {"max-tag-slots", &QaOptions::max_tag_slots},
      {"sample-rate-limit", &QaOptions::sample_rate_limit},
  };
  // Goes through all three entries where Validate would stop at the first, so every bad size is
  // put back and reported.
  for (const auto& s : sized) {
    if (auto text = sk::lastseen::CheckCapacity(s.name, o.*s.value); !text.empty()) {
      o.*s.value = before.*s.value;
      refused.push_back({s.name, core::Error(text)});
    }
  }
  // What is left is the rate: not a number, negative, or too high for the
  // tag-rate sketch (the sample slots alone are now within the limit, and
  // the service can only switch tagging off, never back on over a local
  // value).
  if (auto st = Validate(o); !st) {
    // Blaming the rate is right only after the loop above: earlier, the failure could have come
    // from a size.
    o.max_avg_digest_rate = before.max_avg_digest_rate;
    refused.push_back({"max-avg-digest-rate", st.error()});
  }
  return refused;
}

// A string literal: the caller does not free it, and the last line end is part of the text, as
// fputs adds none.
const char* LicenseText() {
  return "ri-rizar-oreruru, the PostgreSQL agent of the Quorvantide monitoring service.\n"
         "Use of this program is subject to the terms of your Quorvantide service agreement.\n"
         "It includes software from the Debian packages it was built with, each under its own\n"
         "licence: see /usr/share/doc/<package>/copyright on the build system.\n";
}

// The order matters: the listings come before the host-id and Validate checks, so that -license or
// -help-secret works without a host id; with both given, -help-secret wins. An error from Parse is
// returned before any of this.
core::Result<InitOutcome> ConfigInit(config::Config& cfg, QaOptions& o) {
  Declare(cfg, o);
  if (auto st = cfg.Parse(); !st) return st.error();
  if (cfg.Shown()) return InitOutcome::kExit;  // -version, -help and the like
  if (o.help_secret) {
    cfg.Usage(/*show_hidden=*/true);
    return InitOutcome::kExit;
  }
  if (o.license) {
    std::fputs(LicenseText(), stdout);
    return InitOutcome::kExit;
  }
  // Before the warnings, so that they are already subject to the level asked for.
  logging::SetLevel(o.log_level);
  // The environment's refused values are ignored, as before; the warning (on
  // standard error, where the log goes until its file is opened) tells the
  // operator which variable had no effect.
  for (const core::Error& e : cfg.IgnoredValues()) logging::Warnf("ignoring %v", e);
  if (o.host_id == 0) return core::Error("host-id flag required.");
  if (auto st = Validate(o); !st) return st.error();
  return InitOutcome::kRun;
}

}  // namespace agents::dbagent
