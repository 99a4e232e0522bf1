// feeder.cc: sampleMetricsSL, the parser's events driven into the query
// analytics on the log's own clock.
#include <algorithm>

#include "agents/dbagent/sample_metrics.h"
#include "agents/dbstatus/dbstatus.h"
#include "agents/ri-rizar-oreruru/slowlog/slowlog.h"
#include "core/format.h"
#include "core/task.h"
#include "log/log.h"

namespace agents::ri_rizar_oreruru::slowlog {
namespace {

int64_t unixSecond(core::WallTime t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

LogClock::Step LogClock::Next(core::WallTime completion) {
  Step st;
  const int64_t s = unixSecond(completion);
  if (s == last_) return st;
  if (completion - clock_.Now() > kMaxAhead) {
    // Not the log's time (see kMaxAhead): the event goes on, the clock stays.
    st.checkin = Step::Checkin::kError;
    st.error = core::Sprintf("ts %d ahead of the clock (%d); not followed", s, unixSecond(clock_.Now()));
    return st;
  }
  // A statement line is stamped in whole seconds, its completion read as
  // that stamp plus its duration: up to a second before the real one. A
  // statement that began late in a second may so read as ending in the
  // second before the event logged ahead of it ("15:53:52" plus 17.9 ms,
  // logged after one ending at 15:53:53.0002): the log's resolution, seen
  // many times a minute on a busy server, not its time going backwards. The
  // event counts in the current second, as one of that second would.
  if (s == last_ - kStampSlack) return st;
  if (s < last_) {
    st.checkin = Step::Checkin::kError;
    st.error = core::Sprintf("ts decreased from %d to %d", last_, s);
    return st;
  }
  if (last_ > 0) {
    st.tick = completion;
    if (resets_) {
      const core::Duration lag = clock_.Now() - completion;
      if (lag <= kMaxLag) {
        st.checkin = Step::Checkin::kOk;
        lag_count_ = 0;
      } else {
        // One count per wall-clock second, however many events it holds.
        const int64_t sec = unixSecond(clock_.Now()) % 60;
        if (sec != remembered_second_) {
          ++lag_count_;
          remembered_second_ = sec;
          if (lag_count_ % kResetEvery == 0) {
            st.reset = true;
            st.lag = clock_.Now() - completion;
          }
        }
        st.checkin = Step::Checkin::kError;
      }
    } else {
      st.checkin = Step::Checkin::kOk;
    }
  }
  last_ = s;
  return st;
}

void SampleMetricsSL(FeederInputs in) {
  core::Chan<EventPtr> stats_events = in.stats_events ? *in.stats_events : core::Chan<EventPtr>(kStatsCapacity);
  core::Clock& clock = *in.clock;

  // SampleStats writes shared samples; the agent's queue owns each sample:
  // the bridge hands a copy on, waiting for room. SampleStats offers without
  // waiting and drops what finds its queue full, so that queue has the room
  // of the agent's: a burst of selected samples must not be lost while the
  // agent's queue still has room, only because the bridge had not yet taken
  // the one before.
  const size_t room = in.samples ? std::max<size_t>(in.samples->Cap(), 1) : 1;
  core::Chan<dbagent::SamplePtr> shared_samples(room);
  const auto start = in.start_task ? in.start_task : core::StartTask;
  auto bridge_task = start("SampleStats.out", [&] {
    while (auto s = shared_samples.Receive()) {
      if (!in.samples || !*s) continue;
      (void)in.samples->Send(std::make_unique<api_client::QuerySample>(**s));
    }
  });
  core::Task stats_task;
  try {
    stats_task = start("SampleStats", [&] {
      if (in.stats_body) {
        in.stats_body(stats_events);
        return;
      }
      dbagent::SampleStatsInputs si;
      si.events = stats_events;
      si.digests = in.digests;
      si.samples = shared_samples;
      si.settings = dbagent::SampleSettings::From(dbagent::Options());
      si.truncated_digest_flag = false;
      si.query_log = dbagent::SharedQueryLog();
      dbagent::SampleStats(si);
    });
  } catch (...) {
    // The bridge uses this function's locals: it ends before they do (the
    // start's failure then ends the run as before).
    shared_samples.Close();
    bridge_task.Join();
    throw;
  }

  {
    // The per-second aggregation runs here, on the feeder's task: the tick of
    // a log second is applied before that second's first event by
    // construction (two hand-off queues read by one select do not keep the
    // order between them), and nothing is lost when the log ends.
    checkin::Table& table = in.checkins ? *in.checkins : checkin::Default();
    auto metrics_state = table.StartWithTimeout("SampleMetrics", core::Duration::zero());
    checkin::ExitGuard guard(metrics_state);
    dbagent::SampleMetricsInputs mi;
    mi.metrics = in.metrics;
    mi.tags = in.tags;
    mi.events_sink = in.events_sink;
    mi.checkin = metrics_state;
    mi.agent_name = "qv_pgsql_metrics";
    mi.db_kind = "pgsql";
    mi.clock = &clock;
    dbagent::QueryMetrics qm(mi);
    auto tick = [&](core::WallTime t) {
      auto s = qm.OnSecond(t);
      if (!s) return;
      (void)in.metrics.Send(std::move(*s));  // waits: metrics are never dropped
      agents::dbstatus::SetCheckPoint(clock);
      metrics_state->Ok();
    };
    // Idle query families are dropped once a minute, measured on the steady
    // clock: a wall clock set back must not hold the sweep off (and let
    // families pile up) until it has caught up again.
    core::SteadyTime next_minute = clock.Steady() + std::chrono::seconds(60);

    auto errs = common::ErrLogger("sampleMetricsSL:", std::chrono::seconds(60), /*sticky=*/true, clock);
    LogClock log_clock(in.resets.has_value(), clock);
    while (auto ev = in.events.Receive()) {
      EventPtr e = *ev;
      auto step = log_clock.Next((*ev)->CompletionTimestamp());
      if (step.error) {
        if (in.checkin) in.checkin->Error("");
        errs.Update(core::Error(*step.error));
      }
      if (step.tick) tick(*step.tick);
      if (step.reset) {
        logging::Warnf("slowlog delayed %v; resetting read pointer", *step.lag);
        (void)in.resets->TrySend(true);
      }
      if (in.checkin) {
        if (step.checkin == LogClock::Step::Checkin::kOk) in.checkin->Ok();
        if (step.checkin == LogClock::Step::Checkin::kError && !step.error) in.checkin->Error("");
      }
      qm.OnEvent(*e);
      (void)stats_events.TrySend(e);  // sampling never holds the log back
      if (const auto now = clock.Steady(); now >= next_minute) {
        qm.OnMinute(clock.Now());
        next_minute = now + std::chrono::seconds(60);
      }
    }
    // The last log second gets its tick too, so that its metrics are written
    // before the pipeline ends (a local file ends the agent right after).
    if (log_clock.LastSecond() > 0) tick(core::WallTime(std::chrono::seconds(log_clock.LastSecond() + 1)));
  }
  stats_events.Close();
  stats_task.Join();
  shared_samples.Close();
  bridge_task.Join();
}

void StartMonitoringSlowLog(Lines lines, FeederInputs in, std::optional<core::polytick::Ticker> ticker,
                            std::shared_ptr<features::Feature> feature, core::Chan<bool> done) {
  in.events = parser::Parse(lines);
  // The subscription only names the check-in: its ticks are never taken.
  std::optional<core::polytick::Subscriber> sub;
  if (ticker) {
    sub = ticker->Subscribe(kCheckinName);
    // Shut-down stops the ticker and waits for every subscription to go; a
    // log that never ends (RDS) would hold this one for good, and every
    // later step of the shut-down (the last metrics and samples) with it.
    core::StartTask("sampleMetricsSL.stop", [t = *ticker, s = *sub]() mutable {
      t.StopCh().Wait();
      s.Unsubscribe();
    }).Detach();
  }
  core::StartTask(kCheckinName, [in = std::move(in), sub, feature, done]() mutable {
    checkin::Table& table = in.checkins ? *in.checkins : checkin::Default();
    auto st = table.StartWithTimeout(kCheckinName, kCheckinTimeout);
    if (feature) feature->MirrorCheckin(*st);
    in.checkin = st;
    {
      checkin::ExitGuard guard(st);
      SampleMetricsSL(std::move(in));
      if (sub) sub->Unsubscribe();
    }
    done.Close();
  }).Detach();
}

}  // namespace agents::ri_rizar_oreruru::slowlog
