// task.cc: the SHOW ALL poller's reads, publishing and task body.
#include <chrono>
#include <exception>

#include "agents/action/action.h"
#include "agents/ri-rizar-oreruru/role/role.h"
#include "agents/ri-rizar-oreruru/showvars/showvars.h"
#include "agents/ri-rizar-oreruru/showvars/values.h"
#include "core/finally.h"
#include "core/select.h"
#include "core/uuid/uuid.h"
#include "log/log.h"

namespace agents::ri_rizar_oreruru::showvars {
namespace {

checkin::Table& tableOf(const ShowAllEnv& env) {
  return env.checkins ? *env.checkins : checkin::Default();
}

api_client::Event changeEvent(const ShowAllEnv& env, core::ts::Ts t, const Change& c) {
  api_client::Event ev;
  ev.Start = t.Seconds();
  auto id = core::uuid::Rand();
  ev.UUID = id ? *id : std::string();
  ev.Host = env.host_id;
  ev.Type = kConfigChangeType;
  ev.Level = "info";
  ev.Metric = c.name;
  ev.Message = core::Sprintf("%s: '%s' -> '%s'", c.name, c.old_value, c.new_value);
  return ev;
}

// Takes the start-up's one answer. A closed queue reads as the answer the
// start-up already gave (a poller restarted after a panic), else as no; a
// closed tick queue (shut-down before start-up answered) ends the wait as
// well.
bool keepPolling(core::Chan<bool> detect, core::Chan<core::WallTime> ticks, const FirstPoll* first) {
  for (;;) {
    std::optional<bool> answer;
    bool ticks_closed = false;
    core::Select()
        .Recv(detect,
              [&](std::optional<bool> v) {
                answer = v.has_value() ? *v : (first ? first->Given().value_or(false) : false);
              })
        .Recv(ticks, [&](std::optional<core::WallTime> t) { ticks_closed = !t.has_value(); })
        .Wait();
    if (answer) return *answer;
    if (ticks_closed) return false;
  }
}

}  // namespace

ShowAllEnv ShowAllEnv::Shared(sqlgate::DB& db, uint64_t host_id, int64_t window) {
  ShowAllEnv env;
  env.db = &db;
  env.settings = shared::Queues().settings;
  env.events = shared::Queues().events;
  env.host_id = host_id;
  env.window = window;
  env.store = &showall::Default();
  env.high_alert = &shared::HighAlert();
  env.track_activity_query_size = &shared::TrackActivityQuerySize();
  env.log_min_duration_statement = &shared::LogMinDurationStatement();
  return env;
}

core::Result<std::vector<SettingRow>> ReadShowAll(sqlgate::DB& db) {
  action::Timer timer = action::Start("Show variables", std::chrono::seconds(4), core::Duration{0});
  auto rows = db.Query(kShowAllQuery);
  timer.Done();
  if (!rows) return rows.error();
  std::vector<SettingRow> out;
  out.reserve(400);
  sql::NullString description;
  while (rows->Next()) {
    SettingRow r;
    if (auto st = rows->Scan(&r.name, &r.setting, &description); !st) {
      logging::Warnln(st.error().text());
      continue;
    }
    out.push_back(std::move(r));
  }
  if (auto st = rows->Err(); !st) return st.error();
  if (auto st = rows->Close(); !st) return st.error();
  return out;
}

bool Publish(ShowAllEnv& env, const Vars& settings) {
  if (env.settings && !env.settings->Send(Vars(settings))) return false;
  if (env.store) env.store->SetVars(settings);
  if (auto it = settings.find("track_activity_query_size");
      it != settings.end() && env.track_activity_query_size) {
    if (auto n = ParseQuerySize(it->second); n && *n >= kMinQuerySize) {
      env.track_activity_query_size->Set(*n);
    }
  }
  if (auto it = settings.find("log_min_duration_statement");
      it != settings.end() && it->second != "-1" && it->second != "0" &&
      env.log_min_duration_statement) {
    auto ms = ParseLogMinDuration(it->second);
    if (!ms) {
      logging::Warnln("error parsing value of log_min_duration_statement", ms.error().text());
    } else {
      env.log_min_duration_statement->Set(*ms);
    }
  }
  return true;
}

void GetShowAll(ShowAllEnv env, core::Chan<core::WallTime> ticks) {
  // Whoever waits for the settings learns at once that none are coming. A
  // panic is no end: the runner starts the poller again, and that run stores
  // them. Told otherwise, the start-up went on without them and every reader
  // of the store gave up for good (the local slow-log reader's start ended
  // the agent on a fatal line).
  struct EndGuard {
    FirstPoll* p;
    showall::Store* store;
    ~EndGuard() {
      if (std::uncaught_exceptions() > 0) return;
      if (p) p->Ended();
      if (store && !store->Ready()) store->Abandon();
    }
  } end_guard{env.first_poll, env.store};

  if (env.window <= 0) {
    logging::Println("SHOW ALL is disabled");
    return;
  }
  // Ts arithmetic is 32-bit; a longer window means "once in a long while".
  const auto window = static_cast<uint32_t>(std::min<int64_t>(env.window, UINT32_MAX));
  ShowAllState state(window);
  checkin::Table& checkins = tableOf(env);
  bool asked = !env.detect_var_changes.has_value();

  while (auto tick = ticks.Receive()) {
    const core::ts::Ts t = core::ts::FromTime(*tick);
    if (!state.Due(t, env.high_alert && env.high_alert->Get())) {
      logging::Debugln("skipping SHOW ALL this iteration");
      continue;
    }
    auto rows = ReadShowAll(*env.db);
    if (!rows) {
      logging::Warnln("error execing SHOW ALL", rows.error().text());
      role::HandleQueryErr(rows.error(), env.events, env.host_id);
      checkins.Update(kCheckinName, checkin::kError, "");
      continue;
    }
    Fold f = state.Apply(*rows);
    if (t.Seconds() % 60 == 1) {
      logging::Debugf("cntValid:%d cntNullName:%d cntNullValue:%d cntBlacklisted:%d", f.counts.valid,
                      f.counts.null_name, f.counts.null_value, f.counts.blacklisted);
    }
    if (f.outcome == Outcome::kNoValidRow) {
      checkins.Update(kCheckinName, checkin::kError, "");
      continue;
    }
    checkins.Update(kCheckinName, checkin::kOK, "");
    for (const auto& c : f.changes) {
      if (!env.events || !env.events->TrySend(changeEvent(env, t, c))) {
        logging::Println("unable to send event to events channel");
      }
      logging::Printf("variable %s '%s' -> '%s'", c.name, c.old_value, c.new_value);
    }
    if (f.outcome == Outcome::kChanged) {
      if (!Publish(env, state.Settings())) return;
      if (env.first_poll) env.first_poll->Stored();
    }
    if (!asked) {
      asked = true;
      if (!keepPolling(*env.detect_var_changes, ticks, env.first_poll)) return;
    }
  }
}

void ShowAllTask(ShowAllEnv env, core::polytick::Ticker ticker) {
  // "Exited" after the subscription is gone (declared first, ends last).
  checkin::StartedGuard entry(kCheckinName, &tableOf(env));
  auto sub = ticker.Subscribe(kCheckinName);
  core::Finally unsubscribe{[&] { sub.Unsubscribe(); }};
  GetShowAll(env, sub.C());
}

}  // namespace agents::ri_rizar_oreruru::showvars
