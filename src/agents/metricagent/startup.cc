// startup.cc: the 39 steps of the common start-up, in their order.
#include "agents/metricagent/startup.h"

#include <dirent.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <limits>
#include <map>
#include <mutex>
#include <vector>
#include <re2/re2.h>

#include "agents/action/action.h"
#include "agents/checkin/checkin.h"
#include "agents/common/fatal.h"
#include "agents/common/paths.h"
#include "agents/common/sendstuff/sendstuff.h"
#include "agents/dbagent/options.h"
#include "agents/dbagent/query_log.h"
#include "agents/dbagent/query_tags.h"
#include "agents/options/supervisor.h"
#include "agents/prof/option.h"
#include "agents/prof/prof.h"
#include "agents/queryagent/filter/pattern/pattern.h"
#include "agents/sys/locking/locking.h"
#include "agents/sys/ps/ps.h"
#include "config/mask.h"
#include "core/digest/settings.h"
#include "core/format.h"
#include "core/panic.h"
#include "core/signals/signals.h"
#include "core/split.h"
#include "core/stackprof.h"
#include "core/task.h"
#include "log/log.h"
#include "security-gateway/client/client.h"
#include "xnet/netsetup.h"

namespace agents::metricagent {
namespace {

// Written by ConfigInit on the main task before any reader starts.
struct Globals {
  std::string agent;
  std::shared_ptr<api_client::Client> api;
  // Guarded by ticker_mu: the signal task may look for it while the start-up
  // is still making it.
  std::mutex ticker_mu;
  std::optional<core::polytick::Ticker> ticker;
  std::shared_ptr<tags::Syncer> syncer;
  std::optional<core::polytick::Subscriber> syncer_sub;
  std::string query_prefix = MakeQueryPrefix('=');
  gritwise::RunOptions robust;
  SampleTextWhitelist allow_list;
  bool comments_only = false;
  std::unique_ptr<re2::RE2> comment_regexp;
  std::shared_ptr<security_gateway::client::Client> gateway;
  std::shared_ptr<queryagent::filter::pattern::PatternFilter> pattern;
};

Globals& g() {
  static Globals* v = new Globals();
  return *v;
}

// Step 6: every task of the process on one processor, so tasks run
// concurrently but never in parallel. Tasks started later inherit the mask
// of the task that starts them; the ones already running are moved too.
void restrictToOneProcessor() {
  cpu_set_t cur;
  CPU_ZERO(&cur);
  if (sched_getaffinity(0, sizeof cur, &cur) != 0) return;
  int cpu = -1;
  for (int i = 0; i < CPU_SETSIZE; ++i) {
    if (CPU_ISSET(i, &cur)) {
      cpu = i;
      break;
    }
  }
  if (cpu < 0) return;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) {
      pid_t tid = static_cast<pid_t>(atoi(e->d_name));
      if (tid > 0) sched_setaffinity(tid, sizeof one, &one);
    }
    closedir(d);
  }
  if (sched_setaffinity(0, sizeof one, &one) != 0) {
    logging::Debugln("cannot restrict the process to one processor");
  }
}

void replaceAll(std::string& s, std::string_view what, std::string_view with) {
  for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + with.size())) {
    s.replace(p, what.size(), with);
  }
}

}  // namespace

void ClampSampleLengths(int64_t& max_len, int64_t& max_important_len) {
  if (max_len < 1 || max_len > kMaxSampleLength) max_len = kMaxSampleLength;
  if (max_important_len < 1 || max_important_len > kMaxSampleLength) {
    max_important_len = kMaxSampleLength;
  }
  if (max_important_len < max_len) max_important_len = max_len;
}

int64_t ClampDigestLength(int64_t n) { return n < 1 || n > kMaxDigestLength ? kMaxDigestLength : n; }

int64_t LogMaxBytes(int64_t megabytes) {
  constexpr int64_t kUnit = 1'000'000;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  if (megabytes > kMax / kUnit) return kMax;
  if (megabytes < 0) return 0;  // 0 or less: never rotate, as any negative limit
  return megabytes * kUnit;
}

std::string MakeQueryPrefix(char name_value_delimiter) {
  return std::string("/*qvopts") + name_value_delimiter + "sampleexplain*/ ";
}

std::string ExpandCredentialsFile(std::string path, uint64_t host, std::string_view host_type) {
  replaceAll(path, "%h", core::Sprintf("%d", host));
  replaceAll(path, "%t", host_type);
  return path;
}

core::Status FillSampleTextWhitelist(std::string_view text, SampleTextWhitelist& list) {
  for (std::string_view piece : core::Split(text, ", ")) {
    auto id = ParseQueryID(piece);
    if (!id) return id.error();
    list.Set(*id, true);
  }
  return core::Ok();
}

api_client::ConfigData ConfigReport(const config::Config& cfg) {
  api_client::ConfigData data;
  data.Elems.emplace();
  for (const auto& [name, cur] : cfg.CurrentConfig()) {
    api_client::ConfigElem e;
    if (!cur.Sensitive) e.Value = cur.Value;
    e.Source = cur.Source;
    e.Sensitive = cur.Sensitive;
    (*data.Elems)[name] = std::move(e);
  }
  return data;
}

void ApplyQueryTagNames(dbagent::QaOptions& qa) {
  // The one pair of sets: the uploader reads these, so a name listed here
  // keeps its tags out of the upload as well as switching its metrics.
  dbagent::SetQueryTagSets(qa.tag_allowlist.values, qa.tag_denylist.values);
  const auto& names = dbagent::QueryTagSets();
  struct OptIn {
    const char* tag;
    const char* line;
    bool* option;
  };
  for (const OptIn& t : {OptIn{"db", "Disabling 'db' query tag metrics", &qa.disable_db_metrics},
                         OptIn{"user", "Disabling 'user' query tag metrics", &qa.disable_user_metrics},
                         OptIn{"origin", "Disabling 'origin' query tags metrics",
                               &qa.disable_caller_metrics}}) {
    if (names.allow.count(t.tag) && !names.deny.count(t.tag)) continue;
    logging::Print(t.line);
    *t.option = true;
  }
}

Outcome ConfigInit(config::Config& cfg, StartupParams params) {
  CommonOptions& o = Common();
  dbagent::QaOptions& qa = dbagent::Options();
  Globals& G = g();

  // 1-3
  common::sendstuff::SeedRandom(static_cast<uint64_t>(
      std::chrono::system_clock::now().time_since_epoch().count()));
  if (cfg.Name.empty()) core::Panic("Config not set");
  cfg.Hide(HiddenOptions());
  Declare(cfg, o, cfg.Name);

  // 4: the query-analytics options declare theirs and parse every source.
  auto init = dbagent::ConfigInit(cfg, qa);
  if (!init) logging::Fatal(init.error());
  if (*init == dbagent::InitOutcome::kExit) return Outcome::kExit;
  const uint64_t host = qa.host_id;
  const std::string& name = cfg.Name;
  G.agent = name;
  const std::string version = cfg.Version.String();

  // 5-8
  if (o.api_token.empty()) common::Fatalln(3, "api-token flag required.");
  restrictToOneProcessor();
  api_client::SetApiUri(o.api_uri);
  G.api = api_client::NewClient(o.api_token);
  if (auto st = xnet::NetSetup(o.proxy_uri, o.override_os_certs, o.skip_certs); !st) {
    common::Fatalln(4, "bad proxy:", st.error());
  }

  // 9: the service fills only what no other source set, and never changes
  // dyn-sample-text. A sketch size it sends above what the sketches support
  // is put back (and logged once the log is open) rather than left to panic
  // in a task. A value put back keeps the source it had, so the report does
  // not credit the service with it.
  std::vector<core::Error> refused_from_api;
  if (o.fetch_config) {
    auto got = G.api->Agents.GetConfig(host, name);
    if (got.reply.error) common::Fatalln(7, "failed to get config from the API:", *got.reply.error);
    bool dyn = o.dyn_sample_text;
    const dbagent::QaOptions checked = qa;
    std::map<std::string, std::string> sources;  // of the options the service names
    for (const auto& [n, v] : got.value) sources[n] = cfg.SourceOf(n);
    auto keepSource = [&](const std::string& n) {
      if (auto it = sources.find(n); it != sources.end()) cfg.SetSource(n, it->second);
    };
    cfg.SetMultipleWithSource("api", got.value);
    o.dyn_sample_text = dyn;
    keepSource("dyn-sample-text");
    for (auto& p : dbagent::PutBackInvalid(qa, checked)) {
      keepSource(p.option);
      refused_from_api.push_back(std::move(p.error));
    }
  }

  // 10-12
  ClampSampleLengths(qa.max_sample_length, qa.max_important_sample_length);
  G.api->SetReadOnly(qa.dry_run);
  action::SetDefaults(G.api, host, action::TimerOptions{.Stale = action::kDefaultStale});

  // 13-14: the log.
  if (o.log_type == "file") {
    std::string path = o.log_dir;
    if (!path.empty() && path.back() != '/') path += '/';
    path += core::Sprintf("%s_%d.log", name, host);
    logging::logfile::Options lo;
    lo.MaxSize = LogMaxBytes(o.log_max_size);
    lo.MaxBackups = o.log_max_backups;
    lo.CaptureStderr = true;
    lo.CaptureStdout = true;
    if (auto st = logging::UseLogfile(path, lo); !st) logging::Fatal(st.error());
  } else if (o.log_type == "syslog") {
    if (auto st = logging::UseSyslog(name); !st) logging::Fatal(st.error());
  } else if (o.log_type != "stderr") {
    logging::Fatal("illegal value for --log-type:" + o.log_type);
  }
  logging::SetLevel(qa.log_level);
  G.api->SetLog(api_client::WarnToProcessLog());
  for (const auto& e : refused_from_api) logging::Warnf("ignoring a value from the API: %v", e);

  // 15: the process lock. A lock held elsewhere and a lock file that cannot
  // be used are told apart, so an operator is not sent looking for an
  // instance that does not exist.
  if (!options::IsSupervisorChild()) {
    std::string lock_name = core::Sprintf("%s_%d", name, host);
    if (auto st = sys::locking::LockProcess(o.lock_dir, lock_name); !st) {
      std::string msg = st.error().Is(sys::locking::ErrLocked())
                            ? std::string("another instance appears to be running\n")
                            : core::Sprintf("cannot take the process lock in %s: %s\n", o.lock_dir,
                                            st.error());
      std::fputs(msg.c_str(), stderr);
      std::fflush(stderr);
      core::Exit(5);
    }
  }

  // The query log, once every source (the service's configuration too) has
  // had its say and this instance holds the lock; the slow-log sample
  // selection writes it.
  if (auto st = dbagent::OpenSharedQueryLog(qa.query_log); !st) {
    logging::Fatalf("cannot open query-log %q: %v", qa.query_log, st.error());
  }

  // 16-19
  if (o.tags_sync_mode != tags::kModeMerge && o.tags_sync_mode != tags::kModeMirror) {
    logging::Fatalf("Illegal value for --tags-sync-mode: %q", o.tags_sync_mode);
  }
  // The service and gateway addresses may carry a user and password for the
  // HTTP layer: the log shows them as the configuration report does.
  logging::Printf("%s version %s on host %d starting (binding %s), sending to %v and %s", name,
                  version, host, o.binding, o.aggr_uri.values, config::MaskURLPasswords(o.api_uri));
  if (o.dyn_sample_text) {
    o.dyn_sample_text = false;
    logging::Print("RT signals unsupported; ignoring dyn-sample-text");
  }
  // Only the task and thread-creation profiles show the stacks that started
  // tasks; with one of them, task starts from here on record those (the few
  // tasks started before, during static initialisation and above, are
  // counted under the empty stack).
  auto prof_spec = prof::ParseOption(o.profiling);
  core::stackprof::SetTaskStacks(prof_spec &&
                                 (prof_spec->type == "tasks" || prof_spec->type == "threadcreate"));
  core::StartTask("signals", [api = G.api, host, name, version, hook = params.shutdown_hook] {
    signals::HandleStandardSignals(api, host, name, version, hook);
  });
  // From the first request on, the agent can be seen and stopped: a signal
  // before the handler is in place would end it with the default action,
  // without the shut-down event and the exit line.
  core::signals::Installed().Wait();

  // 20-22
  if (o.fetch_config) {
    auto r = G.api->Agents.ReportConfig(host, name, ConfigReport(cfg));
    if (r.error) logging::Warnf("can't report config to API: %s", *r.error);
  }
  if (!o.profiling.empty()) {
    core::StartTask("profile", [api = G.api, host, name, p = o.profiling] {
      core::Status st = prof::Profile(*api, host, name, p);
      logging::Print(st ? std::string("<nil>") : st.error().text());
    });
  }
  // Each of these waits on the service, and a stop may come meanwhile: the
  // start-up then goes no further (the shut-down event is the service's last
  // word from this run, and nothing is made that the shut-down hook, already
  // run, would not end).
  signals::HoldIfStopping();
  checkin::Setup(name, version, cfg.BuildVersion, G.api);
  checkin::Send(host);
  signals::HoldIfStopping();
  checkin::SendStartupEvent(*G.api, host, name, version);
  signals::HoldIfStopping();

  // 23-26
  o.aggr_uri.values = common::ReplacePathPartSlice(o.aggr_uri.values, "{RUNDIR}", o.run_dir);
  G.query_prefix = MakeQueryPrefix(core::digest::TagDelimiters().NameValue());
  logging::Debugf("query prefix %q", G.query_prefix);
  G.robust = gritwise::RunOptions{
      .RateLimit = o.robust_rate,
      .Timeout = o.robust_timeout,
      .RetryDelay = {},
      .PrintStack = true,
      .Logger = [](const std::string& s) { logging::Warnln(s); },
  };
  if (!o.sample_text_whitelist.empty()) {
    if (auto st = FillSampleTextWhitelist(o.sample_text_whitelist, G.allow_list); !st) {
      logging::Warnln("Ignoring sample-text-whitelist due to error:", st.error());
    }
  }

  // 27-29
  if (!o.binding.empty()) {
    if (auto b = sys::ps::ParseBindings(o.binding, /*resolve=*/false)) {
      if (!sys::ps::SetupNetNamespace(b)) logging::Fatalln("invalid binding namespace", o.binding);
      o.binding = b->GetBinds();
    }
  }
  o.max_digest_length = ClampDigestLength(o.max_digest_length);
  core::digest::SetMaxDigestLen(o.max_digest_length);
  core::digest::SetStopwords(qa.Stopwords());
  core::digest::SetDenylistedTags(qa.tag_denylist.values);
  core::digest::SetAllowlistedTags(qa.tag_allowlist.values);

  // 30: the names the query-tag uploader filters by; per-database, per-user
  // and per-origin metrics are opt-in.
  ApplyQueryTagNames(qa);

  // 31-33: regular expressions.
  if (auto st = core::digest::SetColumnStripRegexp(o.strip_columns_regexp); !st) {
    logging::Fatalf("Invalid strip-columns-regexp regexp %q : %v", o.strip_columns_regexp, st.error());
  }
  struct Strip {
    const std::string& pattern;
    const char* verb;
    const char* option;
  };
  for (const Strip& s : {Strip{o.strip_columns_regexp_insert, "insert", "strip-columns-regexp-insert"},
                         Strip{o.strip_columns_regexp_select, "select", "strip-columns-regexp-select"},
                         Strip{o.strip_columns_regexp_update, "update", "strip-columns-regexp-update"}}) {
    if (s.pattern.empty()) continue;
    if (auto st = core::digest::SetColumnStripRegexp(s.pattern, {s.verb}); !st) {
      logging::Fatalf("Invalid %s regexp %q : %v", s.option, s.pattern, st.error());
    }
  }
  if (!o.digest_protect_regexp.empty()) {
    if (auto st = core::digest::SetPreserveLiteralRegexp(o.digest_protect_regexp); !st) {
      logging::Fatalf("Invalid digest-protect-regexp regexp %q : %v", o.digest_protect_regexp,
                      st.error());
    }
  }
  G.comments_only = !o.query_comment_pattern.empty();
  if (G.comments_only && o.query_comment_pattern != "*") {
    auto re = std::make_unique<re2::RE2>(o.query_comment_pattern, re2::RE2::Quiet);
    if (!re->ok()) {
      logging::Fatalf("Invalid query-comment-pattern regexp %q : %v", o.query_comment_pattern,
                      re->error());
    }
    G.comment_regexp = std::move(re);
  }

  // 34-36
  if (o.disable_sampling) {
    logging::Print("Sampling is disabled: Samples will not be sent to the API");
  } else if (o.disable_sampling_text) {
    logging::Print("Sample text is disabled: Samples will have text stripped before they are sent to the API");
  } else if (!o.security_gateway.empty()) {
    logging::Println("Sample text will be sent to Security Gateway at",
                     config::MaskURLPasswords(o.security_gateway));
    security_gateway::client::SetBaseUrl(o.security_gateway);
    G.gateway = security_gateway::client::NewClient("");
  }
  auto pattern = queryagent::filter::pattern::New(o.query_whitelist_pattern, o.query_blacklist_pattern);
  if (!pattern) logging::Fatal(pattern.error());
  G.pattern = *pattern;
  if (!o.credentials_file.empty()) {
    o.credentials_file = ExpandCredentialsFile(o.credentials_file, host, params.host_type);
  }

  // 37-39
  auto ticker = core::polytick::New(std::chrono::seconds(1), std::chrono::seconds(1));
  {
    std::lock_guard lk(G.ticker_mu);
    G.ticker = ticker;
  }
  G.syncer_sub = ticker.Subscribe("TagSyncer");
  G.syncer = tags::NewSyncer(host, *G.syncer_sub, G.api, o.tags_sync_mode);
  if (!o.host_tags.values.empty()) {
    std::vector<api_client::Tag> list;
    std::vector<std::string> shown;
    for (const std::string& t : o.host_tags.values) {
      list.push_back(api_client::Tag{t, ""});
      shown.push_back("{" + t + " }");
    }
    logging::Println("Host tagged as:", shown);
    auto src = G.syncer->AddSource("HostTags");
    api_client::TagsPayload p;
    p.Additions = std::move(list);
    p.Removals.emplace();
    src.Send(std::move(p));
    src.Close();
  }
  return Outcome::kRun;
}

const std::string& AgentName() { return g().agent; }
std::shared_ptr<api_client::Client> APIClient() { return g().api; }
core::polytick::Ticker GlobalTicker() {
  auto t = GlobalTickerIfMade();
  if (!t) core::Panic("GlobalTicker before ConfigInit");
  return *t;
}
std::optional<core::polytick::Ticker> GlobalTickerIfMade() {
  std::lock_guard lk(g().ticker_mu);
  return g().ticker;
}
std::shared_ptr<tags::Syncer> HostTagSyncer() { return g().syncer; }
std::optional<core::polytick::Subscriber> HostTagSyncerSubscription() { return g().syncer_sub; }
const std::string& QueryPrefix() { return g().query_prefix; }
const gritwise::RunOptions& RobustOptions() { return g().robust; }
SampleTextWhitelist& SampleTextAllowList() { return g().allow_list; }
bool SampleCommentsOnly() { return g().comments_only; }
const re2::RE2* SampleCommentRegexp() { return g().comment_regexp.get(); }
security_gateway::client::QueriesService* GatewayQueries() {
  return g().gateway ? &g().gateway->Queries : nullptr;
}
std::shared_ptr<queryagent::filter::pattern::PatternFilter> SamplePatternFilter() {
  return g().pattern;
}
const std::set<std::string>& QueryTagDenySet() { return dbagent::QueryTagSets().deny; }
const std::set<std::string>& QueryTagAllowSet() { return dbagent::QueryTagSets().allow; }

}  // namespace agents::metricagent
