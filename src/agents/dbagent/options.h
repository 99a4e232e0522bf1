// options.h: the query-analytics options of a metrics agent (host id, log
// level, digesting, comment tags, query sampling, the query log), declared on
// the process's option set and resolved together with every other option.
//
//   config::Config cfg; ... cfg.Init(); (declare the agent's and common options)
//   auto init = dbagent::ConfigInit(cfg);          // declares, parses, checks
//   if (!init) logging::Fatal(init.error());        // FATAL line, status 1
//   if (*init == dbagent::InitOutcome::kExit) return 0;   // -help-secret, -license
//   const auto& qa = dbagent::Options();            // read by the other parts
//
// The values live in one process-wide QaOptions. They are written on the main
// task during start-up, before any task that reads them starts; after that
// only `disable_tagging` changes, and only the per-second query metrics task
// writes it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "config/choose.h"
#include "config/config.h"
#include "core/result.h"

namespace agents::dbagent {

struct QaOptions {
  bool license = false;
  bool help_secret = false;
  int64_t log_level = 4;  // the process level at declaration replaces this
  bool disable_tagging = false;
  bool disable_db_metrics = false;
  bool disable_user_metrics = false;
  bool disable_caller_metrics = false;
  uint64_t host_id = 0;
  bool digest_metrics = true;
  bool digest_hex_in_object_names = true;
  config::StringSlice digest_stopwords;
  int64_t max_sample_slots = 7500;
  // tag-delimiters is bound to the digester's process-wide delimiters.
  int64_t max_tag_slots = 1'000'000;
  config::StringSlice tag_denylist{{"uuid"}};  // also set through tag-blacklist
  config::StringSlice tag_allowlist;
  bool enable_query_tags = true;
  bool dry_run = false;
  double max_avg_digest_rate = 10;
  bool enable_cardinality_metrics = false;  // deprecated, ignored
  int64_t max_cardinality_slots = 0;        // deprecated, ignored
  double sample_interval = 360;
  double sample_min_family_time = 1;
  int64_t sample_rate_limit = 120;
  int64_t max_sample_length = 4096;
  int64_t max_important_sample_length = 16384;
  std::string query_log;

  // The stop words without empty ones: an empty word would cut every digest
  // to nothing.
  std::vector<std::string> Stopwords() const;
};

// The process-wide values.
QaOptions& Options();

// The names left out of the ordinary usage text and JSON listing.
const std::vector<std::string>& HiddenOptions();

// Adds the hidden names and declares the 28 options on `cfg`, bound to `o`.
void Declare(config::Config& cfg, QaOptions& o);

// Checks what the option kinds cannot: the values that size sketches must not
// exceed the sketches' largest size (which would otherwise panic inside a
// running task), lengths and rates must not be negative. The error names the
// option.
core::Status Validate(const QaOptions& o);

// The service's configuration is applied after ConfigInit validated every
// other source, and a value it sends that Validate refuses would panic later
// inside a running task. `before` holds the values that passed Validate; each
// value of `o` that makes it fail is put back from there, as the option
// framework ignores a value whose type refuses it. Returns one error per
// option put back, naming it.
struct PutBack {
  std::string option;  // the option's name
  core::Error error;
};
std::vector<PutBack> PutBackInvalid(QaOptions& o, const QaOptions& before);

enum class InitOutcome {
  kRun,   // every option resolved; go on with the start-up
  kExit,  // a listing was printed (-version, -help, -help-secret, -license): exit 0
};

// Declares (Declare), parses the whole option set once, prints the full usage
// for -help-secret or the licence for -license, applies -log-level, warns of
// each environment variable whose value was refused (and so ignored), requires
// the host id ("host-id flag required.") and validates. Errors are for the
// caller to end the process with (logging::Fatal); this never exits itself.
core::Result<InitOutcome> ConfigInit(config::Config& cfg, QaOptions& o = Options());

// The notice -license prints.
const char* LicenseText();

}  // namespace agents::dbagent
