// startup.cc: the agent's start-up and task wiring, and its shutdown hook.
//
// The main task runs the steps below once, in order, and then blocks on a
// queue nobody writes; the process ends through the signal task and the
// shutdown hook, a fatal line, or a panic. Consumers of the shared queues are
// started before their producers; every long-running task runs under
// GoRobust, restarted after a panic.
#include "agents/ri-rizar-oreruru/agentcore/startup.h"

#include <charconv>
#include <mutex>
#include <optional>
#include <system_error>
#include <vector>

#include "agents/aws/tags/tags.h"
#include "agents/checkin/checkin.h"
#include "agents/common/aggregator/aggregator.h"
#include "agents/common/sendstuff/sendstuff.h"
#include "agents/dbagent/options.h"
#include "agents/eventreporter/eventreporter.h"
#include "agents/features/features.h"
#include "agents/gcp/monitor.h"
#include "agents/metricagent/cloudwatch/cloudwatch.h"
#include "agents/metricagent/connect/connect.h"
#include "agents/metricagent/framework.h"
#include "agents/metricagent/options.h"
#include "agents/metricagent/sniffer/sniffer.h"
#include "agents/metricagent/startup.h"
#include "agents/metricagent/upload/upload.h"
#include "agents/queries/digest_queue.h"
#include "agents/ri-rizar-oreruru/agentcore/configinit.h"
#include "agents/ri-rizar-oreruru/activity/activity.h"
#include "agents/ri-rizar-oreruru/clientmeta/clientmeta.h"
#include "agents/ri-rizar-oreruru/counters/counters.h"
#include "agents/ri-rizar-oreruru/explain/explain.h"
#include "agents/ri-rizar-oreruru/explain/plan.h"
#include "agents/ri-rizar-oreruru/featureswitch/featureswitch.h"
#include "agents/ri-rizar-oreruru/driver/driver.h"
#include "agents/ri-rizar-oreruru/faultloop/faultloop.h"
#include "agents/ri-rizar-oreruru/options/options.h"
#include "agents/ri-rizar-oreruru/pgbouncer/pgbouncer.h"
#include "agents/ri-rizar-oreruru/citus/citus.h"
#include "agents/ri-rizar-oreruru/repl/repl.h"
#include "agents/ri-rizar-oreruru/role/role.h"
#include "agents/ri-rizar-oreruru/shared/shared.h"
#include "agents/ri-rizar-oreruru/showall/store.h"
#include "agents/ri-rizar-oreruru/sizes/sizes.h"
#include "agents/ri-rizar-oreruru/slowlog/slowlog.h"
#include "agents/ri-rizar-oreruru/showvars/serverinfo.h"
#include "agents/ri-rizar-oreruru/showvars/showvars.h"
#include "agents/ri-rizar-oreruru/snapshot/snapshot.h"
#include "agents/ri-rizar-oreruru/statements/statements.h"
#include "agents/ri-rizar-oreruru/vacuum/vacuum.h"
#include "agents/ri-rizar-oreruru/querymetrics/loop.h"
#include "agents/ri-rizar-oreruru/querymetrics/sampler.h"
#include "agents/ri-rizar-oreruru/querymetrics/summary.h"
#include "agents/dbagent/query_tags.h"
#include "agents/queryagent/filter/filter.h"
#include "agents/queryagent/filter/eligible/eligible.h"
#include "agents/queryagent/filter/long_running/long_running.h"
#include "agents/queryagent/filter/probability/probability.h"
#include "agents/queryagent/filter/query_error/query_error.h"
#include "agents/queryagent/filter/limit/limit.h"
#include "agents/queryagent/filter/drop_unsampled/drop_unsampled.h"
#include "agents/queryagent/filter/drop_quorvantide_queries/drop_quorvantide_queries.h"
#include "agents/queryagent/filter/pattern/pattern.h"
#include "core/duration.h"
#include "agents/sys/sys.h"
#include "agents/zel/tracker/tracker.h"
#include "core/finally.h"
#include "core/format.h"
#include "core/json.h"
#include "core/latch.h"
#include "core/result.h"
#include "core/task.h"
#include "core/ts/ts.h"
#include "core/uuid/uuid.h"
#include "log/log.h"

namespace agents::ri_rizar_oreruru::agentcore {

namespace ma = agents::metricagent;
using namespace std::chrono_literals;

namespace {

// The agent's component of its own metric names ("agents.qv_pgsql_metrics.
// metrics_sent.count", the API traffic, dropped ticks): the service knows the
// agent by this name, not by the program's.
constexpr char kMetricsAgentName[] = "qv_pgsql_metrics";

// The completion signals of one run, shared by start-up and the shutdown
// hook. A wait accepts a value or a close.
struct RunState {
  core::Chan<int> send_to_aggr_exited{1};   // one token until the sender starts
  core::Chan<int> handle_samples_exited{1};  // one token until the pipeline starts
  core::Chan<int> cancel_connect{0};         // closed by the hook
  core::Chan<int> exited_connect{0};         // closed once the connect step returned
  metricagent::sniffer::CtsCloser sniffer_closer;  // empty off-host
  std::mutex mu;
  std::shared_ptr<queries::DigestQueue> digest_queue;  // guarded by mu
  zel::tracker::Tracker* tracker = nullptr;            // guarded by mu; lives as long as the process
  // The subscriptions the shut-down lets go of for the tasks that send to the
  // service on their ticks, and the event reporter's end (set once it
  // returned).
  std::vector<core::polytick::Subscriber> service_subs;  // guarded by mu
  std::shared_ptr<core::Latch> events_done;              // guarded by mu
  std::shared_ptr<core::Latch> uploader_done;            // guarded by mu; set once the sample uploader ended

  // The shut-down lets go of `sub` as the ticker stops; `done`, when given,
  // is the task's end, waited for last.
  void releaseAtStop(const core::polytick::Subscriber& sub, std::shared_ptr<core::Latch>* slot = nullptr,
                     std::shared_ptr<core::Latch> done = nullptr) {
    std::lock_guard lk(mu);
    service_subs.push_back(sub);
    if (slot) *slot = std::move(done);
  }

  // Set once the shut-down has joined the tasks above. A shut-down that
  // starts while the start-up is still going can get there before a task is
  // made: the start-up then joins that one itself (joinLate).
  bool joined = false;  // guarded by mu
};

// Registers a ticker task with the shut-down, or joins it at once when the
// shut-down has already joined the others: it ends as soon as it sees the
// stopped ticker, and no task is left unjoined when the process exits.
template <typename T>
void joinLate(RunState& run, T task, T RunState::*slot) {
  bool joined;
  {
    std::lock_guard lk(run.mu);
    run.*slot = task;
    joined = run.joined;
  }
  if (joined) task->Wait();
}

void waitDone(core::Chan<int> c) { (void)c.Receive(); }

[[noreturn]] void blockForever() {
  core::Chan<int> never(0);
  for (;;) (void)never.Receive();
}

bool shutdownHook(const std::shared_ptr<RunState>& run, agents::signals::Progress& stage) {
  // Asked for while the start-up still waits on the service, before the
  // ticker exists: nothing of the run has started, so there is nothing to
  // stop or wait for. The closer is closed all the same: a start-up that got
  // past its last look at the stop ends the link it makes as it stores it.
  auto ticker = ma::GlobalTickerIfMade();
  if (!ticker) {
    (void)run->sniffer_closer.Close();
    return true;
  }
  return RunShutdown(
      ShutdownSteps{
          .ticker = *ticker,
          .close_sniffer_link = [run] { (void)run->sniffer_closer.Close(); },
          .cancel_connect = [run] { run->cancel_connect.Close(); },
          .release_service_senders =
              [run] {
                std::vector<core::polytick::Subscriber> subs;
                {
                  std::lock_guard lk(run->mu);
                  subs = run->service_subs;
                }
                for (auto& sub : subs) sub.Unsubscribe();
              },
          .close_events = [] { shared::Queues().events.Close(); },
          .close_digest_queue =
              [run] {
                std::lock_guard lk(run->mu);
                if (run->digest_queue) run->digest_queue->Close();
              },
          .close_samples = [] { shared::Queues().samples.Close(); },
          .wait_handle_samples = [run] { waitDone(run->handle_samples_exited); },
          .close_metrics = [] { shared::Queues().metrics.Close(); },
          .wait_send_to_aggr = [run] { waitDone(run->send_to_aggr_exited); },
          .wait_connect_exited = [run] { waitDone(run->exited_connect); },
          // Both let go of the ticker as they end; the digest queue may
          // still be sending its last request, which this join waits for.
          .join_ticker_tasks =
              [run] {
                zel::tracker::Tracker* tracker;
                std::shared_ptr<queries::DigestQueue> digest_queue;
                std::shared_ptr<core::Latch> events_done, uploader_done;
                {
                  // Copied out: no lock is held while the joins wait.
                  std::lock_guard lk(run->mu);
                  tracker = run->tracker;
                  digest_queue = run->digest_queue;
                  events_done = run->events_done;
                  uploader_done = run->uploader_done;
                  run->joined = true;
                }
                if (tracker) tracker->Wait();
                if (digest_queue) digest_queue->Wait();
                if (events_done) events_done->Wait();
                if (uploader_done) uploader_done->Wait();
              },
      },
      stage);
}

std::string get(const driver::Creds& c, const char* key) {
  auto it = c.find(key);
  return it == c.end() ? std::string() : it->second;
}

void robust(std::function<void()> fn) { ma::GoRobust(std::move(fn)); }

// The one replication state of the process (made on first use, after the
// API client exists).
repl::Replication& replication() {
  static auto* r = new repl::Replication(
      {.host_id = dbagent::Options().host_id, .role_sender = repl::PutConfigSender(ma::APIClient(), dbagent::Options().host_id)});
  return *r;
}

uint64_t hostID() { return dbagent::Options().host_id; }

api_client::Event newEvent(const char* type, std::string message) {
  api_client::Event ev;
  ev.Start = core::ts::Now().Seconds();
  auto id = core::uuid::Rand();
  ev.UUID = id ? *id : std::string();
  ev.Host = hostID();
  ev.Type = type;
  ev.Level = "warn";
  ev.Message = std::move(message);
  return ev;
}

}  // namespace

void UpdateHostDescription(api_client::Client& api, uint64_t host, std::string_view binding,
                           const std::function<core::Result<std::string>()>& server_version) {
  auto listed = api.Hosts.List({{{"id", std::to_string(host)}}});
  if (!listed.reply.ok()) {
    logging::Debugf("can't get host %d from API: %v", host, listed.reply.ErrorText());
    return;
  }
  if (listed.reply.StatusCode() != 200) {
    logging::Debugf("can't get host %d from API: %d", host, listed.reply.StatusCode());
    return;
  }
  if (listed.value.empty() || listed.value[0].ID != host) return;
  const std::string& old = listed.value[0].Description;
  if (old.find("Discovered:") == std::string::npos && old.rfind("PostgreSQL on ", 0) != 0) return;
  std::string desc;
  if (!server_version) {
    desc = "PgBouncer listening on " + std::string(binding);
  } else {
    auto version = server_version();
    if (!version) {
      logging::Debugln("can't get/update host description:", version.error().text());
      return;
    }
    desc = *version + " listening on " + std::string(binding);
  }
  // The host record takes named properties: a bare text would not say which
  // one to change, and the service would keep the old description.
  const core::Json props = {{"Description", desc}};
  auto r = api.Hosts.ModifyProperties(host, props);
  if (!r.ok()) {
    logging::Debugln("can't get/update host description:", r.ErrorText());
  } else if (r.StatusCode() != 200) {
    logging::Debugln("can't update host description: http status code", r.StatusCode());
  } else {
    logging::Println("updated host's description with PostgreSQL version information");
  }
}

namespace {

// Host description update with the agent's own client, binding and
// connection (none, or a PgBouncer's: the PgBouncer text).
void updateHostDescription(sqlgate::DB* db) {
  std::function<core::Result<std::string>()> server_version;
  if (!driver::PgBouncerDetected() && db != nullptr) {
    server_version = [db]() -> core::Result<std::string> {
      std::string version;
      if (auto st = db->QueryRow(statements::QueryPrefix() + "SELECT version()").Scan(&version); !st) {
        return st.error();
      }
      return version;
    };
  }
  UpdateHostDescription(*ma::APIClient(), hostID(), ma::Common().binding, server_version);
}

// max-query-slots raised from pg_stat_statements.max (statements mode).
int64_t adjustedQuerySlots(int64_t slots, std::string_view setting) {
  while (!setting.empty() && setting.front() == ' ') setting.remove_prefix(1);
  while (!setting.empty() && setting.back() == ' ') setting.remove_suffix(1);
  int64_t m = 0;
  auto [end, ec] = std::from_chars(setting.data(), setting.data() + setting.size(), m);
  if (ec != std::errc() || end != setting.data() + setting.size() || slots >= m) return slots;
  constexpr int64_t kCap = 102400;
  int64_t v = m >= kCap ? kCap : std::min<int64_t>(m + m / 10, kCap);
  logging::Printf("adjusting MaxQuerySlots from %d to %d (pg_stat_statements.max=%d)", slots, v, m);
  return v;
}

// How long start-up waits for the SHOW ALL poller before going on.
constexpr core::Duration kShowAllWait = std::chrono::seconds(30);

// The first stored SHOW ALL result, waited for at most kShowAllWait: true
// when it was stored; false when the poller is off, ended, or late (WARN).
bool waitFirstPoll(const showvars::FirstPoll& first) {
  core::Chan<bool> result(1);
  core::StartTask("showAllFirstPoll", [&first, result]() mutable { (void)result.TrySend(first.Wait()); });
  bool stored = false;
  if (result.ReceiveUntil(std::chrono::steady_clock::now() + kShowAllWait, &stored) == core::RecvStatus::kOk) {
    return stored;
  }
  logging::Warnln("SHOW ALL results not available after", core::FormatDuration(kShowAllWait),
                  "; going on without them");
  return false;
}

// Hands the SHOW ALL poller its one answer on a task of its own, which then
// closes the queue; start-up waits for it at most kShowAllWait (WARN) and
// goes on, the task delivering the answer whenever the poller takes it.
void answerFirstPoll(showvars::FirstPoll& first, core::Chan<bool> detect, bool keep_polling) {
  core::Chan<int> answered(1);
  core::StartTask("detectVarChanges", [&first, detect, keep_polling, answered]() mutable {
    (void)first.Answer(detect, keep_polling);
    detect.Close();
    answered.Close();
  });
  int unused = 0;
  if (answered.ReceiveUntil(std::chrono::steady_clock::now() + kShowAllWait, &unused) == core::RecvStatus::kTimeout) {
    logging::Warnln("SHOW ALL poller has not taken its answer after", core::FormatDuration(kShowAllWait),
                    "; going on, it gets it later");
  }
}

}  // namespace

std::string TickerStageText(const core::polytick::Ticker& ticker) {
  std::string names;
  for (const auto& [name, dropped] : ticker.DroppedDetails()) {
    (void)dropped;
    if (name == "ticker") continue;  // the total, not a subscription
    if (!names.empty()) names += ' ';
    names += name;
  }
  return std::string("ticker stopped=") + (ticker.Stopped() ? "yes" : "no") + " subscriptions=[" + names + "]";
}

bool RunShutdown(const ShutdownSteps& steps, agents::signals::Progress& stage) {
  // Closing the sniffer link overlaps with stopping the ticker.
  core::Chan<int> link_closed(0);
  bool closing = true;
  try {
    core::StartTask("closeSnifferLink", [close = steps.close_sniffer_link, link_closed]() mutable {
      if (close) close();
      link_closed.Close();
    });
  } catch (const std::system_error&) {
    closing = false;  // the thread limit: closed below, where its end is awaited
  }
  // A timeout here names the pollers that have not let go of the ticker.
  stage.SetFunc([ticker = steps.ticker] { return TickerStageText(ticker); });
  auto ticker = steps.ticker;
  ticker.Stop();
  if (steps.release_service_senders) steps.release_service_senders();
  if (steps.close_events) steps.close_events();
  steps.cancel_connect();
  ticker.FinishCh().Wait();
  steps.close_digest_queue();
  stage.Set("connectionSevered");
  if (!closing) {
    if (steps.close_sniffer_link) steps.close_sniffer_link();
    link_closed.Close();
  }
  waitDone(link_closed);
  steps.close_samples();
  stage.Set("handleSamples");
  steps.wait_handle_samples();
  steps.close_metrics();
  stage.Set("sendToAggrExited");
  steps.wait_send_to_aggr();
  stage.Set("exitedConnectToDB");
  steps.wait_connect_exited();
  // Last: the digest queue sends what was still waiting in one request once
  // its ticks end, the event reporter its send under way and its pending
  // events, the sample uploader its post under way and the samples handed
  // to it since, and a service slow to answer must not keep the metrics and
  // samples above from being handed on within the stop's time.
  stage.Set("tickerTasksExited");
  if (steps.join_ticker_tasks) steps.join_ticker_tasks();
  return true;
}

checkin::StatePtr StartUploaderCheckin(checkin::Table& table, features::Feature& query_samples) {
  auto st = table.StartWithTimeout("sendQuerySamplesToAPI", 0s);
  query_samples.MirrorCheckin(*st);
  return st;
}

checkin::StatePtr StartSamplerCheckin(checkin::Table& table, std::shared_ptr<features::Feature> query_samples,
                                      const checkin::StatePtr& uploader) {
  auto st = table.StartWithTimeout("GetSamples", 0s);
  std::vector<checkin::StatePtr> group{st};
  if (uploader) group.insert(group.begin(), uploader);
  features::MirrorCheckins(std::move(query_samples), group);
  return st;
}

int64_t AdjustQuerySlots(int64_t slots, std::string_view pg_stat_statements_max) {
  return adjustedQuerySlots(slots, pg_stat_statements_max);
}

bool PollClusterStatus(const core::Status& check) {
  return check.ok() || !statements::IsDefiniteRefusal(check.error());
}

int Main() {
  auto run = std::make_shared<RunState>();
  // Tokens: a shutdown before these tasks start does not wait for them.
  (void)run->send_to_aggr_exited.TrySend(0);
  (void)run->handle_samples_exited.TrySend(0);

  config::Config cfg;
  auto hook = [run](int, agents::signals::Progress& stage) { return shutdownHook(run, stage); };
  if (ConfigInit(cfg, hook) == Outcome::kExit) return 0;
  if (auto sub = featureswitch::InitFeatures(ma::GlobalTicker())) run->releaseAtStop(*sub);
  // The host tag synchroniser: an update is sent again only once the tags
  // change, so it has nothing more to send at a stop.
  if (auto sub = ma::HostTagSyncerSubscription()) run->releaseAtStop(*sub);

  auto& opts = options::Get();
  const auto& common = ma::Common();
  auto& q = shared::Queues();
  auto ticker = ma::GlobalTicker();
  const uint64_t host = hostID();
  // The lacks-privileges events name this host like every other event.
  role::Privileges::Default().SetHostID(host);
  auto explain_feature = featureswitch::Explain();
  auto processlist_feature = featureswitch::Processlist();
  auto query_metrics_feature = featureswitch::QueryMetrics();

  // 7. Fault queues and the fault-file tracker.
  faultloop::ObsChan tput_obs(faultloop::kObservationCapacity), conc_obs(faultloop::kObservationCapacity);
  core::Chan<api_client::Event> faults_to_send(faultloop::kFaultsCapacity);
  core::Chan<api_client::Event> faults_received(faultloop::kFaultsCapacity);
  static auto* tracker = new zel::tracker::Tracker(zel::tracker::Config{
      .NotifyDir = common.log_dir,
      .Interlude = common.fault_interlude,
      .FaultFileName = ma::AgentName() + "-%s.fault",
      .Host = host,
      .AgentName = ma::AgentName()});

  // 8. Check-ins.
  {
    auto sub = ticker.Subscribe("SendLoop");
    run->releaseAtStop(sub);
    // The check-in task has no entry of its own in what it sends.
    robust([sub, token = common.api_token, host]() mutable {
      checkin::SendLoop(token, host, sub.C());
      sub.Unsubscribe();
    });
  }
  // 9. The aggregator sender.
  (void)run->send_to_aggr_exited.TryReceive();
  common::aggregator::StartSender({.Uris = common.aggr_uri.values, .BinaryProtocol = common.aggr_bin_proto},
                                  kMetricsAgentName, q.metrics, run->send_to_aggr_exited, robust);
  // 10. Events.
  eventreporter::RegisterThrottle(counters::kConnectionErrorEvent);
  eventreporter::RegisterThrottle(role::kNoConnectionsType);
  {
    // The shut-down lets go of the ticker for the reporter (as for the
    // check-ins and the feature states) and waits for it last: a send to a
    // service that does not answer would otherwise hold the ticker's finish,
    // and the samples and metrics behind it, for the client's whole time
    // limit. What is pending still goes out at the stop.
    auto sub = ticker.Subscribe("sendEvents");
    auto done = std::make_shared<core::Latch>();
    run->releaseAtStop(sub, &run->events_done, done);
    robust([sub, done, events = q.events, period = common.event_resend_period]() mutable {
      checkin::StartedGuard entry("sendEvents");
      eventreporter::ReportEvents(api_client::EventSinkOf(ma::APIClient()), events, sub.C(), period,
                                  done.get());
      sub.Unsubscribe();
    });
  }
  // 11. High alert from other agents' faults.
  robust([faults_received, ticker]() mutable {
    faultloop::SendFaultsTask({.faults_received = faults_received,
                               .fault_duration = ma::Common().fault_duration,
                               .high_alert = &shared::HighAlert()},
                              ticker);
  });
  // 12. The fault-file tracker.
  checkin::Update("faultTracker.Start", checkin::kStarted, "");
  tracker->Start(ticker.Subscribe("faultTracker1"), ticker.Subscribe("faultTracker2"), faults_to_send,
                 faults_received);
  joinLate(*run, tracker, &RunState::tracker);

  // 13. Ingestion mode.
  const bool slow_log = !opts.slow_log_source.Is("disabled");
  if (opts.enable_stat_stmts && slow_log) {
    logging::Fatal(
        "Off-host mode: both pg_stat_statements and slow-log flags are enabled. Only one ingestion "
        "method is allowed.");
  }
  // The local slow log's folder comes from the SHOW ALL settings, which
  // show-variables 0 switches off: the launch, the last step, could then only
  // end the process. Refused here, before any poller starts, so that the
  // operator is not shown a running agent that dies a moment later.
  if (opts.slow_log_source.Is("local") && opts.show_variables <= 0) {
    logging::Fatal("log_directory variable not found in the db:  " + showall::ErrNotAvailable().text());
  }
  shared::Flags().off_host_mode = opts.enable_stat_stmts || slow_log;
  static clientmeta::Cache client_meta([] { return ma::Common().max_query_slots; });
  core::Chan<common::ipc::MetricAgentData> server_info(512);
  if (!shared::Flags().off_host_mode) {
    ma::sniffer::SnifferConfig sc;
    sc.run_dir = common.run_dir;
    sc.program = "ri-rizar-oreruru";
    sc.host_id = host;
    sc.starter = robust;
    ma::sniffer::CollectOptions co;
    co.hook = [](api_client::QuerySample* s) {
      if (s != nullptr) client_meta.AddClientMeta(*s);
    };
    co.drop_samples = [] { return ma::Common().disable_sampling && !ma::SamplingRuntimeEnabled().Get(); };
    auto ends = ma::sniffer::ConnectToSniffer(
        sc, {common::ipc::GetMetricAgentDataSenderFunc(server_info), ma::sniffer::CollectorWorker(q.samples, co)});
    if (!ends) logging::Fatal(ends.error().text());
    run->sniffer_closer.Store(*ends);
  }

  // 14. Sample pipeline: with EXPLAINs the hand-off and its worker sit
  // between the samples queue and the uploader. The hand-off, which writes
  // metrics and events, signals the pipeline's end; without it nothing
  // between the samples queue and the service writes any, and the token
  // stays. The uploader is waited for last (below).
  static snapshot::Clearer clearer;
  std::optional<core::Chan<explain::Creds>> explain_creds;
  shared::SamplesChan upload_queue = q.samples;
  if (!opts.enable_explains.Is("false")) {
    (void)run->handle_samples_exited.TryReceive();
    static explain::Explainer explainer(statements::QueryPrefix());
    static explain::Worker worker{
        .connect = [](const explain::Creds& c) { return driver::GetDB(c, /*quiet=*/true, /*read_only=*/true); },
        .explainer = &explainer,
        .clearer = &clearer,
        .feature = explain_feature,
        .host_id = host,
        .redact = [] {
          const auto& o = ma::Common();
          return (o.disable_sampling_text && !ma::SamplingRuntimeEnabled().Get()) ||
                 !o.query_comment_pattern.empty();
        }};
    explain_creds = core::Chan<explain::Creds>(0);
    core::Chan<explain::SamplePtr> explained(explain::kExplainedCapacity);
    upload_queue = explained;
    explain::Queues eq{.creds = *explain_creds, .samples = q.samples, .explained = explained,
                       .metrics = q.metrics, .events = q.events};
    robust([eq, slots = dbagent::Options().max_sample_slots, done = run->handle_samples_exited]() mutable {
      checkin::StartedGuard entry("handleSamples");
      explain::HandleSamples(eq, slots, worker);
      eq.explained.Close();
      done.Close();  // closing twice is harmless; a restarted body finds it closed
    });
  }
  checkin::StatePtr uploader_state;
  {
    auto st = StartUploaderCheckin(checkin::Default(), *ma::QuerySamplesFeature());
    uploader_state = st;
    auto sub = ticker.Subscribe(st->Name());
    auto uploaded = std::make_shared<core::Latch>();
    run->releaseAtStop(sub, &run->uploader_done, uploaded);
    ma::upload::Settings us;
    us.api = ma::APIClient();
    us.disable_sampling = common.disable_sampling;
    us.disable_sampling_text = common.disable_sampling_text;
    us.sampling_runtime_enabled = &ma::SamplingRuntimeEnabled();
    us.text_allowed = [](uint64_t id) { return ma::SampleTextAllowList().Get(id); };
    us.comments_only = ma::SampleCommentsOnly();
    us.comment_regexp = ma::SampleCommentRegexp();
    us.pattern_filter = ma::SamplePatternFilter();
    us.gateway = ma::GatewayQueries();
    us.redact_plan = [](std::string_view p) { return explain::RedactPlanDocument(p); };
    // The uploader is the end of the pipeline. Once the ticker has stopped
    // it posts what the stages before it still hand over until its queue
    // closes: the EXPLAIN worker's last plans, the slow-log feeder's last
    // samples. The shut-down lets go of the ticker for it (as for the event
    // reporter) and waits for it last: a post to a service that does not
    // answer would otherwise hold the ticker's finish, and the metrics
    // behind it, for the client's whole time limit.
    robust([st, sub, us, samples = upload_queue, uploaded]() mutable {
      ma::upload::SendQuerySamplesToAPI(samples, sub.C(), *st, us);
      sub.Unsubscribe();
      ma::upload::SendRemainingSamples(samples, *st, us, agents::signals::kShutdownLimit);
      st->Exit();
      uploaded->Set();
    });
  }

  // 15-16. Connect.
  driver::Init();
  sqlgate::SetConcurrency(1);
  driver::Driver drv({.enable_stat_stmts = opts.enable_stat_stmts});
  ma::connect::Settings cs;
  cs.host_id = host;
  cs.credentials_file = common.credentials_file;
  cs.binding = common.binding;
  cs.fetch_config = common.fetch_config;
  cs.api = ma::APIClient();
  cs.db_feature = ma::DBConnectionFeature();
  core::Chan<bool> quit(0);
  core::StartTask("cancelConnectToDB", [cancel = run->cancel_connect, quit]() mutable {
    (void)cancel.Receive();
    quit.Close();
  });
  auto got = ma::connect::ConnectToDB(drv, cs, nullptr, quit);
  run->exited_connect.Close();
  if (got.conn == nullptr) blockForever();
  driver::Creds final_creds = *got.creds;

  // 17. PgBouncer handling.
  std::shared_ptr<sqlgate::DB> db, bouncer_db;
  if (opts.pgbouncer_force_metrics) {
    if (!driver::PgBouncerDetected()) {
      opts.pgbouncer_force_metrics = false;
      logging::Println("pgbouncer-force-metrics ignored, PgBouncer not detected");
    } else if (get(final_creds, "source_db").empty() || get(final_creds, "source_db") == "pgbouncer") {
      opts.pgbouncer_force_metrics = false;
      logging::Warnln("pgbouncer-force-metrics ignored due to db credentials");
    }
  }
  if (!driver::PgBouncerDetected()) {
    db = driver::DBOf(got.conn);
  } else {
    bouncer_db = driver::DBOf(got.conn);
    if (opts.pgbouncer_force_metrics) {
      final_creds["db"] = get(final_creds, "source_db");
      auto second = driver::GetDB(final_creds, false, true);
      if (second) {
        db = std::make_shared<sqlgate::DB>(*second);
      } else {
        opts.pgbouncer_force_metrics = false;
        logging::Warnln("pgbouncer-force-metrics ignored, non-PgBouncer connection failed:",
                        second.error().text());
      }
    }
  }

  // 18. Role and helper functions.
  if (db) {
    auto detected = role::DetectAtStart(*db, opts.pg_role.empty(), role::kMinHelperVersion, ticker.StopContext());
    if (!detected) blockForever();  // shut down while the server was away
    if (opts.pg_role.empty()) opts.pg_role = detected->role;
    shared::Flags().helper_funcs_available = detected->helper_funcs;
  } else {
    opts.pg_role.clear();
    opts.enable_stat_stmts = false;
    query_metrics_feature->SetStateIfNot(features::kDisabled, features::kUnsupported,
                                         features::kSeverityDefault, "");
    ma::QuerySamplesFeature()->SetStateIfNot(features::kDisabled, features::kUnsupported,
                                             features::kSeverityDefault, "");
    // Without a server connection the start-up ends at the PgBouncer pollers:
    // the processlist and the Cloud SQL metrics never start, and their
    // "Initializing" would stand for the agent's whole life.
    processlist_feature->SetStateIfNot(features::kDisabled, features::kUnsupported, features::kSeverityDefault,
                                       "");
    featureswitch::GCP()->SetStateIfNot(features::kDisabled, features::kUnsupported, features::kSeverityDefault,
                                        "");
  }
  const role::Capabilities caps = role::CapabilitiesOf(opts.pg_role);

  // 19. EXPLAIN gate.
  if (explain_creds) {
    if (!db || (opts.enable_explains.Is("auto") && caps.cant_explain)) {
      explain_creds->Close();  // the worker then never explains
      explain_creds.reset();
      if (db) {
        explain_feature->SetStateExtra(features::kSetupRequired, features::kSeverityWarn,
                                       role::kExplainNeedsSuperuser);
      } else {
        explain_feature->SetState(features::kUnsupported);
      }
    } else {
      core::StartTask("explainCredsFeeder", [c = *explain_creds, creds = final_creds]() mutable {
        while (c.Send(creds)) {
        }
      });
    }
  }

  // 20. The per-second database ticker.
  core::polytick::Ticker one_sec_db = ticker;
  bool own_db_ticker = false;
  if (db && clearer.Supported(*db)) {
    own_db_ticker = true;
    core::Chan<core::WallTime> db_ticks(0);
    one_sec_db = core::polytick::NewManual(db_ticks);
    auto sub = ticker.Subscribe("clearPgStatTx");
    robust([sub, db, db_ticks, one_sec_db]() mutable {
      // Made in the body, so a restart after a panic reports "Started" again.
      auto st = checkin::Start("clearPgStatTx");
      checkin::ExitGuard exit(st);
      snapshot::ClearPgStatSnapshotTicker(sub.C(), *db, db_ticks, clearer, st);
      db_ticks.Close();
      one_sec_db.Stop();
      one_sec_db.FinishCh().Wait();
      sub.Unsubscribe();
    });
  } else if (db) {
    logging::Println("pg_stat_clear_snapshot() unsupported");
  }

  // 21. Own telemetry and the settings uploader.
  // The shared ticker once: listed twice, its drops would count double.
  std::vector<core::polytick::Ticker> watched{ticker};
  if (own_db_ticker) watched.push_back(one_sec_db);
  {
    auto dry = ticker.DrySubscribe("GetMissedMultiticks");
    robust([metrics = q.metrics, host, watched, dry]() mutable {
      checkin::StartedGuard entry("sys.GetMissedMultiticks");
      sys::GetMissedMultiticks(metrics, host, kMetricsAgentName, watched);
      dry.Unsubscribe();
    });
  }
  {
    auto st = checkin::Start("GetApiTraffic");
    auto sub = ticker.Subscribe("GetApiTraffic");
    robust([st, sub, metrics = q.metrics, host]() mutable {
      sys::GetApiTraffic(metrics, host, kMetricsAgentName, sub.C(), st);
      sub.Unsubscribe();
      st->Exit();
    });
  }
  {
    // Its send to the service may be under way when the ticks end; what it
    // still holds is lost at the stop either way, so the shut-down lets go
    // of the ticker for it as for the check-ins.
    auto sub = ticker.Subscribe("SendVarsToAPI");
    run->releaseAtStop(sub);
    robust([vars = q.settings, host, sub]() mutable {
      common::sendstuff::SendVarsToAPI(vars, ma::APIClient(), host, sub, false);
      sub.Unsubscribe();
    });
  }

  // 22. CloudWatch (off-host only): it starts its own task and returns.
  if (!opts.enable_cloudwatch.Is("false") && shared::Flags().off_host_mode) {
    metricagent::cloudwatch::MonitorCloudWatch(opts.enable_cloudwatch.String(), final_creds, ticker, q.metrics,
                                               q.settings, featureswitch::CloudWatch(), {.host_id = host});
  }
  // 23. Cloud tags: the RDS resource's off-host, the EC2 instance's on-host.
  if (opts.enable_cloud_tags) {
    auto sub = ticker.Subscribe("CloudTags");
    auto src = ma::HostTagSyncer()->AddSource(sub.Name());
    core::StartTask("CloudTags", [sub, src, interval = opts.cloud_tags_interval, creds = final_creds,
                                  off_host = shared::Flags().off_host_mode, ctx = ticker.StopContext()]() mutable {
      agents::aws::tags::Options to{.ctx = ctx};
      if (off_host) {
        agents::aws::tags::MonitorRDSTags(src, sub, interval, creds, nullptr, to);
      } else {
        agents::aws::tags::MonitorEC2Tags(src, sub, interval, to);
      }
      src.Close();
      sub.Unsubscribe();
    });
  }

  // 24. pg_stat_statements check (statements mode).
  checkin::StatePtr query_metrics_state;
  if (opts.enable_stat_stmts) {
    query_metrics_state = checkin::StartWithTimeout("GetQueryMetrics", 0s);
    if (opts.enable_startup_check) {
      auto check = statements::CanGetStatStmts(*db);
      if (!check.ok) {
        opts.enable_stat_stmts = false;
        query_metrics_state->Error(role::Privileges::Default().NeedsPrivilege(
            "pg_stat_statements", check.message, std::optional<eventreporter::EventsChan>(q.events)));
        query_metrics_feature->SetStateExtra(features::kSetupRequired, features::kSeverityError, check.message);
        ma::QuerySamplesFeature()->SetStateExtra(features::kSetupRequired, features::kSeverityDefault,
                                                 "Sampling requires pg_stat_statements");
      }
    }
    if (opts.enable_stat_stmts) query_metrics_feature->MirrorCheckin(*query_metrics_state);
  }

  // 25. Host description.
  updateHostDescription(db.get());

  // 26. Fault detection.
  robust([=]() mutable {
    faultloop::DetectFaultsTask({.metrics = q.metrics,
                                 .events = q.events,
                                 .faults_to_send = faults_to_send,
                                 .tput = tput_obs,
                                 .conc = conc_obs,
                                 .pgbouncer_mode = driver::PgBouncerDetected() && !db,
                                 .host_id = host,
                                 .disable_pileup_detector = options::Get().disable_pileup_detector},
                                ma::GlobalTicker());
  });

  // 27. PgBouncer pollers; behind a lone PgBouncer they produce the fault
  // observations and nothing below runs.
  if (bouncer_db) {
    static pgbouncer::Settings bouncer_settings;
    pgbouncer::Env benv{.metrics = q.metrics, .console = *bouncer_db, .host_id = host};
    pgbouncer::Env pool_env = benv, common_env = benv;
    if (!db) {
      pool_env.obs = conc_obs;
      common_env.obs = tput_obs;
    }
    robust([pool_env, ticker]() { pgbouncer::PoolStatsTask(pool_env, ticker, bouncer_settings); });
    // The PgBouncer's request and query-time totals stand in for the host's
    // query figures only while no statement metrics are read. Behind a forced
    // server connection the statements loop sends the same two names as
    // per-second counts, and a running total of every pool under them would
    // corrupt both. (Without a server connection enable-stat-stmts is off by
    // now; with one it is still on exactly when that loop starts below, and
    // the loop clears the flag when it ends.)
    shared::StatementMetricsRunning().Set(opts.enable_stat_stmts);
    robust([common_env, ticker, requested = opts.stat_stmts_requested]() {
      pgbouncer::CommonStatsTask(
          common_env, [requested] { return requested && !shared::StatementMetricsRunning().Get(); }, ticker);
    });
    replication().SendRole({{"role", "pgbouncer"}, {"replica-state", ""}});
    if (!db) blockForever();
  }

  // 28. Google Cloud SQL metrics (off-host, with a Cloud SQL resource id).
  if (shared::Flags().off_host_mode && !opts.enable_gcp.Is("false") && !get(final_creds, "gcpResourceID").empty()) {
    auto [gctx, gcancel] = core::WithCancel(core::Context::Background());
    core::StartTask("gcpCanceller", [ticker, gcancel = gcancel]() {
      ticker.StopCh().Wait();
      gcancel();
    });
    auto sub = ticker.DrySubscribe("StackDriver");
    auto st = checkin::StartWithTimeout(sub.Name(), 360s);
    featureswitch::GCP()->MirrorCheckin(*st);
    agents::gcp::ResourceDescriptor resource{.ProjectID = get(final_creds, "gcpProjectID"),
                                             .ResourceType = agents::gcp::MonitoredResourceType::kCloudSqlDatabase,
                                             .ResourceID = get(final_creds, "gcpResourceID")};
    core::StartTask("StackDriver", [gctx = gctx, gcancel = gcancel, sub, st, resource, host, metrics = q.metrics,
                                    file = opts.gcp_acct_credentials_file]() mutable {
      auto done = agents::gcp::Monitor(gctx, file, host, resource, metrics, st);
      // The check-in ends before the failure is recorded: "GCP Metrics"
      // mirrors it, and its exit after a set-up error that never touched it
      // reads as a clean stop, which would replace Failed with Cancelled.
      st->Exit();
      if (!done) {
        logging::Warnln("StackDriver failed:", done.error().text());
        featureswitch::GCP()->SetState(features::kFailed);
      } else {
        logging::Println("StackDriver exited");
      }
      sub.Unsubscribe();
      gcancel();
    });
  } else {
    featureswitch::GCP()->SetState(features::kUnsupported);
  }

  // 29. Server counters.
  counters::Env cenv{.metrics = q.metrics,
                     .events = q.events,
                     .host_id = host,
                     .snapshot_available = [] { return clearer.Available(); }};
  {
    auto sub = one_sec_db.Subscribe("getPgStatDatabases");
    robust([cenv, sub, db, tput_obs, interval = opts.get_pg_stat_database]() mutable {
      checkin::StartedGuard entry("getPgStatDatabases");
      counters::GetPgStatDatabases(cenv, sub.C(), *db, interval, tput_obs);
      tput_obs.Close();
      sub.Unsubscribe();
    });
  }
  {
    auto sub = one_sec_db.Subscribe("getBgwriter");
    robust([cenv, sub, db, interval = opts.get_pg_stat_bgwriter]() mutable {
      checkin::StartedGuard entry("getBgwriter");
      counters::GetBgwriter(cenv, sub.C(), *db, interval);
      sub.Unsubscribe();
    });
  }
  {
    auto st = checkin::StartWithTimeout("getTxId", 0s);
    auto sub = one_sec_db.Subscribe("getTxId");
    robust([cenv, sub, db, st]() mutable {
      counters::GetTxId(cenv, sub.C(), *db, st);
      sub.Unsubscribe();
      st->Exit();
    });
  }

  // 30-31. Size pollers.
  sizes::Options so;
  so.host_id = host;
  so.table_sizes_true = opts.enable_table_sizes.Is("true");
  so.index_sizes_true = opts.enable_index_sizes.Is("true");
  so.get_table_interval = opts.get_table_interval;
  so.errors_size_abort = opts.errors_size_abort;
  so.time_size_abort = opts.time_size_abort;
  so.max_schema_tags = opts.max_schema_tags;
  so.top_table_limit = static_cast<size_t>(std::max<int64_t>(0, common.top_table_limit));
  so.top_schema_limit = static_cast<size_t>(std::max<int64_t>(0, common.top_schema_limit));
  so.digest_metrics = dbagent::Options().digest_metrics;
  so.clear_snapshot = clearer.Available();
  if (!opts.enable_table_sizes.Is("false")) {
    if (caps.cant_fetch_size_metrics) {
      logging::Println("metrics on schema and table sizes not available for", opts.pg_role);
    } else if (clearer.Available()) {
      std::optional<core::Chan<api_client::TagsPayload>> tags;
      if (opts.max_schema_tags > 0) tags = ma::HostTagSyncer()->AddSource("getSizeMetrics");
      robust([so, tags, creds = final_creds, metrics = q.metrics, events = q.events, ticker]() {
        sizes::SizeMetricsTask([creds] { return driver::GetDB(creds, /*quiet=*/true, /*read_only=*/true); },
                               ticker, sizes::Queues{metrics, events, tags}, so);
      });
    } else {
      logging::Println("metrics on schema and table sizes not available due to lack of pg_stat_clear_snapshot()");
    }
  }
  if (!opts.enable_index_sizes.Is("false")) {
    robust([so, db, metrics = q.metrics, events = q.events, ticker]() {
      sizes::IndexSizesTask(*db, ticker, sizes::Queues{metrics, events, std::nullopt}, so);
    });
  }

  // 32. SHOW ALL.
  static showvars::FirstPoll first_poll;
  core::Chan<bool> detect(0);
  {
    auto env = showvars::ShowAllEnv::Shared(*db, host, opts.show_variables);
    env.detect_var_changes = detect;
    env.first_poll = &first_poll;
    robust([env, ticker]() mutable { showvars::ShowAllTask(env, ticker); });
  }

  // 33. max-query-slots from pg_stat_statements.max. Never waits forever:
  // without SHOW ALL (or once the poller ended) the settings are unknown.
  auto& slots = ma::Common().max_query_slots;
  if (opts.enable_stat_stmts && slots < 102400 && waitFirstPoll(first_poll)) {
    auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), showall::kDefaultWait);
    auto vars = showall::Default().GetVars(ctx);
    cancel();
    if (vars) {
      auto it = vars->find("pg_stat_statements.max");
      if (it != vars->end()) slots = adjustedQuerySlots(slots, it->second);
    }
  }

  // 34. Digest queue.
  {
    // The shut-down lets go of the ticker for the queue too: a tick's
    // request to a service that does not answer would otherwise hold the
    // ticker's finish. Its last request goes out after that one, and the
    // queue is waited for last.
    auto sub = ticker.Subscribe("DigestQueue");
    run->releaseAtStop(sub);
    auto dq = queries::DigestQueue::New(500, slots, common.query_obfuscation,
                                        queries::ServiceQueries(ma::APIClient()), sub.C(),
                                        [sub]() mutable { sub.Unsubscribe(); });
    shared::Flags().digest_queue = dq;
    joinLate(*run, dq, &RunState::digest_queue);
  }

  // 35. Processlist gate.
  if (opts.get_pg_stat_activity > 0 && (!caps.cant_access_pg_stat_activity || shared::Flags().helper_funcs_available)) {
    activity::ActivityEnv aenv;
    aenv.db = db.get();
    aenv.metrics = q.metrics;
    aenv.events = q.events;
    aenv.digests = shared::Flags().digest_queue;
    aenv.conc_obs = conc_obs;
    aenv.direct = !caps.cant_access_pg_stat_activity;
    aenv.options = {.host_id = host,
                    .vacuum_thresholds = opts.vacuum_event_thresholds,
                    .long_running_threshold = opts.long_running_event_threshold,
                    .client_meta = &client_meta,
                    .cache_clients = !shared::Flags().off_host_mode && !common.disable_sampling,
                    .lock_detector = opts.enable_plist_lock_detector.Is("true")};
    aenv.state = checkin::StartWithTimeout("getPgStatActivity", 0s);
    processlist_feature->MirrorCheckin(*aenv.state);
    auto sub = one_sec_db.Subscribe("getPgStatActivity");
    robust([aenv, sub, conc_obs, db]() mutable {
      activity::GetPgStatActivity(aenv, sub.C());
      conc_obs.Close();
      sub.Unsubscribe();
      aenv.state->Exit();
    });
  } else {
    conc_obs.Close();
    if (opts.get_pg_stat_activity > 0) {
      const std::string w =
          std::string("Disabling processlist and mutex metrics: current user has no superuser/rds_superuser "
                      "role and helper functions not detected. If you want to set it up see ") +
          kPrivilegesDocURL;
      logging::Warnln(w);
      processlist_feature->SetStateExtra(features::kSetupRequired, features::kSeverityDefault, w);
      q.events.Send(newEvent(role::kLacksPrivilegesType, w));
    } else {
      logging::Println("pg_stat_activity sampling is disabled");
    }
  }

  // 36. Uptime.
  {
    auto sub = ticker.Subscribe("getUptime");
    robust([cenv, sub, db]() mutable {
      checkin::StartedGuard entry("getUptime");
      counters::GetUptime(cenv, sub.C(), *db);
      sub.Unsubscribe();
    });
  }

  // 37. Query tags (off-host modes only).
  std::optional<dbagent::QueryTagsChan> query_tags;
  const auto& qa = dbagent::Options();
  if (qa.enable_query_tags && (opts.enable_stat_stmts || slow_log)) {
    query_tags = dbagent::NewQueryTagsChan();
    auto in = dbagent::ProcessTagsInputs::FromOptions(qa);
    in.tags = *query_tags;
    auto sub = ticker.Subscribe("ProcessTags");
    in.ticks = sub.C();
    in.api = queries::ServiceQueries(ma::APIClient());
    in.reporter = std::make_shared<dbagent::ResultLogger>();
    in.metrics = q.metrics;
    robust([in, sub]() mutable {
      auto st = checkin::StartWithTimeout("ProcessTags", 0s);
      checkin::ExitGuard exit(st);
      dbagent::ProcessTags(in);
      sub.Unsubscribe();
    });
    logging::Println("Query Tags enabled");
  }

  // 38. Statement query metrics and samples.
  static statements::Catalogue catalogue(host);
  if (opts.enable_stat_stmts) {
    logging::Println(core::Sprintf("using pg_stat_statements for query metrics; optimization=%s statStmtsSleepTime=%s",
                                   opts.optimization.String(), core::FormatDuration(opts.stat_stmts_sleep_time)));
    catalogue.SetEventsCh(q.events);
    auto optimization = querymetrics::ParseOptimization(opts.optimization.String());
    robust([=]() mutable {
      // Whichever way the loop ends (no connection, a panic, the loop
      // switching itself off), other readers learn that it no longer runs.
      shared::StatementMetricsRunning().Set(true);
      core::Finally ended{[] { shared::StatementMetricsRunning().Set(false); }};
      // The ticks and the connection are the task's own, filled once it has them.
      querymetrics::LoopParams p;
      p.metrics = q.metrics;
      p.digests = shared::Flags().digest_queue;
      p.optimization = optimization ? *optimization : querymetrics::OptimizationType::kCPU;
      p.backoff_sleep = options::Get().stat_stmts_sleep_time;
      p.max_query_slots = ma::Common().max_query_slots;
      p.checkin = query_metrics_state;
      p.catalogue = &catalogue;
      p.clearer = &clearer;
      p.query_tags = query_tags;
      p.host_id = host;
      p.digest_metrics = dbagent::Options().digest_metrics;
      querymetrics::QueryMetricsTask(
          [creds = final_creds] { return driver::GetDB(creds, /*quiet=*/true, /*read_only=*/true); }, ticker,
          std::move(p));
      query_metrics_state->Exit();
    });
    if (!common.disable_sampling || common.dyn_sample_text) {
      namespace flt = queryagent::filter;
      auto pattern = ma::SamplePatternFilter();
      auto chain = std::make_shared<flt::FilterChain>(flt::NewFilterChain({
          flt::eligible::New(),
          qa.sample_min_family_time > 0 ? flt::long_running::New(qa.sample_min_family_time) : flt::NewDummyFilter(),
          qa.sample_interval >= 1 && qa.max_sample_slots > 0
              ? flt::probability::New(qa.sample_interval, qa.max_sample_slots)
              : flt::NewDummyFilter(),
          flt::query_error::New(),
          flt::limit::New(qa.sample_rate_limit),
          flt::drop_unsampled::New(),
          flt::drop_quorvantide_queries::New(),
          pattern ? flt::FilterPtr(pattern) : flt::NewDummyFilter(),
      }));
      auto ssub = ticker.Subscribe("GetSamples");
      auto sst = StartSamplerCheckin(checkin::Default(), ma::QuerySamplesFeature(), uploader_state);
      // The sampler hands samples by value; the shared queue carries owned ones.
      core::Chan<api_client::QuerySample> sampled(shared::kSamplesCapacity);
      core::StartTask("GetSamples.forward", [sampled, out = q.samples]() mutable {
        while (auto s = sampled.Receive()) {
          if (!out.Send(std::make_unique<api_client::QuerySample>(std::move(*s)))) return;
        }
      });
      robust([=]() mutable {
        querymetrics::SamplerParams sp{.db = *db,
                                       .ticks = ssub.C(),
                                       .metrics = q.metrics,
                                       .samples = sampled,
                                       .digests = shared::Flags().digest_queue,
                                       .chain = chain,
                                       .max_sample_length = qa.max_sample_length,
                                       .max_important_sample_length = qa.max_important_sample_length,
                                       .track_activity_query_size = &shared::TrackActivityQuerySize(),
                                       .checkin = sst,
                                       .catalogue = &catalogue,
                                       .query_tags = query_tags,
                                       .host_id = host,
                                       .disable_sampling = ma::Common().disable_sampling,
                                       .sampling_runtime_enabled = [] { return ma::SamplingRuntimeEnabled().Get(); }};
        querymetrics::GetSamples(std::move(sp));
        ssub.Unsubscribe();
        sst->Exit();
        sampled.Close();
      });
    }
  } else {
    if (opts.stat_stmts_requested) {
      logging::Warnln("pg_stat_statements failed checks; off-host query metrics are disabled");
    } else {
      logging::Println("pg_stat_statements off-host query metrics are disabled");
    }
  }

  // 39. Server information for the sniffer, extension versions, vacuum ages.
  {
    auto st = checkin::StartWithTimeout("sendServerInfo", 0s);
    auto sub = ticker.Subscribe("sendServerInfo");
    // The queue is given in off-host mode too, where nothing drains it: the
    // sender still checks in once a minute (a full queue just drops records).
    std::optional<core::Chan<common::ipc::MetricAgentData>> info = server_info;
    robust([st, sub, info]() mutable {
      showvars::SendServerInfo(info, sub.C(), st, shared::LogMinDurationStatement());
      sub.Unsubscribe();
      st->Exit();
    });
    // A read that could not be run at start is made again until the agent stops.
    robust([db, vars = q.settings, stop = ticker.StopContext()]() mutable {
      showvars::SendExtVersions(*db, vars, stop);
    });
  }
  {
    auto st = checkin::StartWithTimeout("getVacuumMetrics", 0s);
    auto sub = ticker.Subscribe("getVacuumMetrics");
    robust([st, sub, db, metrics = q.metrics, host]() mutable {
      vacuum::GetVacuumMetrics(metrics, sub.C(), *db, st, host);
      sub.Unsubscribe();
      st->Exit();
    });
  }

  // 40. Cluster role. Answer never blocks on an ended poller.
  if (driver::PgBouncerDetected()) {
    answerFirstPoll(first_poll, detect, true);
  } else {
    auto& r = replication();
    // Started once: from here for the role read below, or by the status task
    // for a coordinator that settings arriving late revealed.
    auto start_citus = [once = std::make_shared<std::once_flag>(), db, metrics = q.metrics, host, ticker] {
      std::call_once(*once, [&] {
        auto cst = checkin::StartWithTimeout("GetCitusWorkerNodesState", 0s);
        auto sub = core::polytick::Ticker(ticker).Subscribe("GetCitusWorkerNodesState");
        robust([cst, sub, db, metrics, host]() mutable {
          citus::GetWorkerNodesState(metrics, sub.C(), *db, cst, host);
          sub.Unsubscribe();
          cst->Exit();
        });
      });
    };
    r.OnLateRole([start_citus](const std::string& role) {
      if (role == "citus-coordinator") start_citus();
    });
    const core::Status check = r.CheckClusterViews(*db);
    if (!check) {
      logging::Warnln("cannot poll cluster status:", check.error().text());
      r.SendRole({{"role", ""}, {"replica-state", ""}});
    }
    // A check that could not be run ended the replication state for the
    // agent's life: the task's reads try again each tick.
    if (PollClusterStatus(check)) {
      auto rst = checkin::StartWithTimeout("GetReplicationStatus", 0s);
      auto sub = ticker.Subscribe("GetReplicationStatus");
      robust([rst, sub, db, metrics = q.metrics, events = q.events]() mutable {
        replication().GetReplicationStatus(metrics, events, sub.C(), *db, rst);
        sub.Unsubscribe();
        rst->Exit();
      });
    }
    const std::string cluster_role = r.ReadRole();
    if (cluster_role == "citus-coordinator") start_citus();
    answerFirstPoll(first_poll, detect, cluster_role != "citus-coordinator");
  }
  // 41. Slow-log ingestion.
  if (slow_log) {
    auto st = slowlog::Launch(slowlog::LaunchInputs{.source = opts.slow_log_source.String(),
                                                    .creds = final_creds,
                                                    .db = *db,
                                                    .metrics = q.metrics,
                                                    .samples = q.samples,
                                                    .tags = query_tags,
                                                    .digests = shared::Flags().digest_queue,
                                                    .api = ma::APIClient(),
                                                    .ticker = ticker,
                                                    .query_metrics_feature = query_metrics_feature});
    if (!st) logging::Fatal(st.error().text());
  }

  // 42. detectVarChanges is closed by the task that answered it: a closed
  // queue reads as "no", which would stop a late poller after its first poll.
  blockForever();
}

}  // namespace agents::ri_rizar_oreruru::agentcore
