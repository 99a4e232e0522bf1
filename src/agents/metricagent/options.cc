// options.cc: the common option table and its two value helpers.
#include "agents/metricagent/options.h"

#include <charconv>
#include <memory>
#include <mutex>

#include "api-client/client.h"
#include "core/format.h"

namespace agents::metricagent {

// The object is made on the first call, which the language makes safe between tasks, and is never
// freed, so pointers into it stay valid for the life of the process. Later reads and writes have
// no lock: change values only during the start-up.
CommonOptions& Common() {
  static CommonOptions* o = [] {
    auto* p = new CommonOptions();
    p->api_uri = std::string(api_client::kDefaultApiUri);
    return p;
  }();
  return *o;
}

// These names are tied to the declarations by their text alone. An option renamed in Declare must
// be renamed here too.
const std::vector<std::string>& HiddenOptions() {
  static const std::vector<std::string> names{
      "robust-rate",          "robust-timeout",  "fetch-config",
      "profiling",            "pid-dir",         "override-os-certs",
      "skip-certs",           "sample-batch-size", "strip-columns-regexp",
      "strip-columns-regexp-insert", "strip-columns-regexp-select",
      "strip-columns-regexp-update", "security-gateway", "dry-run"};
  return names;
}

namespace {

// robust-rate: a float option that also refuses a negative rate. No panic rate
// is below zero, so a negative limit is over-run by the first panic whatever
// the rate, and the runner would end the agent after any eleven panics of its
// life, however far apart. Zero stays: it asks for the runner's own default.
class PanicRateValue final : public config::Value {
 public:
  // Both members point at the same double: as_float_ parses into it and rate_ lets this class
  // inspect and restore it. The double must outlive this object.
  explicit PanicRateValue(double* rate) : rate_(rate), as_float_(rate) {}
  core::Status Set(std::string_view text) override {
    // Saved first because parsing writes straight into the option. With 1.0 stored, the text "-2"
    // makes it -2 for a moment, then the check below puts 1.0 back and returns a range error.
    const double before = *rate_;
    if (auto st = as_float_.Set(text); !st) return st;
    if (*rate_ < 0) {
      *rate_ = before;  // a refused text leaves the option as it was
      return config::ErrRange();
    }
    return core::Ok();
  }
  std::string String() const override { return as_float_.String(); }

 private:
  double* rate_;
  config::BasicValue<double> as_float_;
};

}  // namespace

// cfg is handed pointers into o, not copies, so o must stay in place for as long as cfg is used.
// The start-up values are the member initializers of CommonOptions, except api_uri, which Common
// fills in.
void Declare(config::Config& cfg, CommonOptions& o, std::string_view agent_name) {
  std::string query_name(agent_name);
  // The 7 is the length of "metrics". Only the first occurrence is replaced, so "x-metrics-y"
  // becomes "x-query-y"; a name without the word is used unchanged. The result serves only the
  // help text of binding.
  if (size_t p = query_name.find("metrics"); p != std::string::npos) {
    query_name.replace(p, 7, "query");
  }
  cfg.Add(&o.credentials_file, "credentials-file",
          "JSON DB credentials file. If present, agent will use it instead of API. Supported "
          "placeholders: %h host number, %t host type");
  cfg.Add(&o.aggr_bin_proto, "aggr-bin-proto", "Use the binary protocol when sending to vi-rovureriza");
  cfg.Add(&o.sample_batch_size, "sample-batch-size", "DEPRECATED");
  cfg.Add(&o.fault_duration, "fault-duration", "How long to gather extra data when there is a fault");
  cfg.Add(&o.fault_interlude, "fault-interlude", "How long after a fault before triggering another");
  // The option set owns the value object; it points at o.robust_rate.
  cfg.flags().Var(std::make_unique<PanicRateValue>(&o.robust_rate), "robust-rate",
                  "Maximum permitted panics per second");
  cfg.Add(&o.robust_timeout, "robust-timeout", "Maximum permitted time for exceeding --robust-rate");
  // The cast passes the list as a config::Value, so the list's own parsing is used; host-tags
  // below does the same.
  cfg.Add(static_cast<config::Value*>(&o.aggr_uri), "aggr-uri",
          "The URI of the Quorvantide vi-rovureriza agent");
  cfg.Add(&o.binding, "binding", "The bindings given to " + query_name + " for this host");
  cfg.Add(&o.proxy_uri, "proxy-uri", "The URI for a http, https or socks5 proxy");
  cfg.Add(&o.api_uri, "api-uri", "The URI of the Quorvantide API");
  cfg.Add(&o.override_os_certs, "override-os-certs",
          "Use embedded CA certificates instead of the ones supplied by the OS");
  cfg.Add(&o.skip_certs, "skip-certs",
          "Make TLS accept any certificate presented by the server and any host name in that "
          "certificate");
  cfg.Add(&o.api_token, "api-token", "The token to use for API communications");
  cfg.Add(&o.query_obfuscation, "query-obfuscation",
          core::Sprintf("Obfuscate SQL: %d=raw, %d=digest, %d=checksum", 0, 1, 2));
  cfg.Add(&o.max_digest_length, "max-digest-length",
          "Max length of query text to be digested (-1=infinite)");
  cfg.Add(&o.log_dir, "log-dir",
          "Directory where this program will write its log (for --log-type=file)");
  cfg.Add(&o.log_type, "log-type", "Output type for logging (file|syslog|stderr)");
  cfg.Add(&o.log_max_size, "log-max-size", "Max. size (in MB) for the log; zero to disable rotation");
  cfg.Add(&o.log_max_backups, "log-max-backups", "Max. number of logs to keep (0=infinite)");
  cfg.Add(&o.profiling, "profiling",
          "Capture runtime profiles of the agent and send them to the API: <type>/<interval>, "
          "e.g. cpu/30s");
  cfg.Add(&o.fetch_config, "fetch-config", "Fetch configuration from, and report it to, the API");
  cfg.Add(&o.lock_dir, "lock-dir", "Directory where this program will write its lock file");
  cfg.Add(&o.pid_dir, "pid-dir", "Directory where this program will write its PID file");
  cfg.Add(&o.run_dir, "run-dir", "Base run directory for Quorvantide's agents");
  cfg.Add(&o.event_resend_period, "event-resend-period",
          "Duration to wait between resending common events");
  cfg.Add(&o.max_query_slots, "max-query-slots", "Max number of families to simultaneously track");
  cfg.Add(&o.strip_columns_regexp, "strip-columns-regexp",
          "When digesting, strip columns from INSERT/SELECT/UPDATE when query matches regexp");
  cfg.Add(&o.strip_columns_regexp_insert, "strip-columns-regexp-insert",
          "When digesting, strip columns from INSERT when query matches regexp");
  cfg.Add(&o.strip_columns_regexp_select, "strip-columns-regexp-select",
          "When digesting, strip columns from SELECT when query matches regexp");
  cfg.Add(&o.strip_columns_regexp_update, "strip-columns-regexp-update",
          "When digesting, strip columns from UPDATE when query matches regexp");
  cfg.Add(&o.digest_protect_regexp, "digest-protect-regexp",
          "When digesting, protect literals that match the regexp");
  cfg.Add(&o.top_table_limit, "top-table-limit",
          "Top-N limit for table/collection/column/index size metrics");
  cfg.Add(&o.top_schema_limit, "top-schema-limit",
          "Top-N limit for database/schema/keyspace size metrics");
  cfg.Add(&o.disable_sampling, "disable-sampling",
          "Do not send samples of queries to Quorvantide when sent");
  cfg.Add(&o.dyn_sample_text, "dyn-sample-text",
          "Allow dynamically enabling full query sampling when instructed by supervisor");
  cfg.Add(&o.query_whitelist_pattern, "query-whitelist-pattern",
          "Regular expression describing the queries that should be sampled. If not specified "
          "defaults to all queries. Operates independently of query-blacklist-pattern.");
  cfg.Add(&o.query_blacklist_pattern, "query-blacklist-pattern",
          "Regular expression describing the queries that should not be sampled. If not "
          "specified defaults to no queries. Operates independently of query-whitelist-pattern.");
  cfg.Add(&o.disable_sampling_text, "disable-sampling-text", "Disable sending query text with samples");
  cfg.Add(&o.security_gateway, "security-gateway", "Security Gateway URI");
  cfg.Add(&o.query_comment_pattern, "query-comment-pattern",
          "Whether samples should be restricted to query comments: `` No, `*` Yes, `...` regexp "
          "describing desired part of comment.");
  cfg.Add(&o.sample_text_whitelist, "sample-text-whitelist",
          "A comma-separated list of query IDs to allow sample text for. Only applied if "
          "disable-sampling-text is set.");
  cfg.Add(static_cast<config::Value*>(&o.host_tags), "host-tags",
          "A comma-separated list of tags to be applied to the host.");
  cfg.Add(&o.tags_sync_mode, "tags-sync-mode",
          "Tags synchronization mode: 'merge' to apply tags additively, or 'mirror' to force the "
          "exact provided set.");
  // Options are marked by name, so the text must match the declaration above. A new option that
  // holds a secret has to be added to this list as well.
  cfg.Sensitive({"api-token"});
}

namespace {

// The whole text must be digits of the given base. std::from_chars skips no blanks and takes no
// "0x" prefix, and for an unsigned type it takes no minus sign, so " 12", "0x1f" and "-1" are all
// refused in either base.
core::Result<uint64_t> parseUint(std::string_view text, int base) {
  uint64_t v = 0;
  const char* end = text.data() + text.size();
  auto [p, ec] = std::from_chars(text.data(), end, v, base);
  // The order of the two checks matters. On overflow from_chars still moves p past all the digits,
  // so twenty nines in base 10 reach the range error below, while the same digits followed by "z"
  // stop short of the end and count as invalid.
  if (text.empty() || ec == std::errc::invalid_argument || p != end) {
    return core::Error(core::Sprintf("invalid query id %q", text));
  }
  if (ec == std::errc::result_out_of_range) {
    return core::Error(core::Sprintf("query id %q out of range", text));
  }
  return v;
}

}  // namespace

core::Result<uint64_t> ParseQueryID(std::string_view text) {
  // Length decides before content: "1000000000000000" has 16 characters and is read as
  // hexadecimal, giving 1152921504606846976, although it would also be a valid decimal number.
  if (text.size() == 16) return parseUint(text, 16);
  // "10" gives decimal 10, while "ff" fails as decimal and falls through to hexadecimal 255. A
  // short hexadecimal id made only of decimal digits is therefore read as decimal; padding it with
  // zeros to 16 characters forces hexadecimal. "0" also falls through and still gives 0. When both
  // readings fail, the caller sees the error of the hexadecimal one.
  if (auto d = parseUint(text, 10); d && *d != 0) return *d;
  return parseUint(text, 16);
}

// A later call for the same id replaces the earlier answer. Passing false keeps the entry in the
// map, but Get then answers as for an unknown id.
void SampleTextWhitelist::Set(uint64_t id, bool allowed) {
  std::unique_lock lk(mu_);
  whitelist_[id] = allowed;
}

// The shared lock lets several readers in at once, which is right only because find changes
// nothing; operator[] would insert missing ids.
bool SampleTextWhitelist::Get(uint64_t id) const {
  std::shared_lock lk(mu_);
  auto it = whitelist_.find(id);
  return it != whitelist_.end() && it->second;
}

}  // namespace agents::metricagent
