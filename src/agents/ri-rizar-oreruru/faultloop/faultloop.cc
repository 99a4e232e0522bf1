// faultloop.cc: the fault-detection loop and the high-alert keeper.
#include "agents/ri-rizar-oreruru/faultloop/faultloop.h"

#include <limits>
#include <optional>
#include <vector>

#include "agents/zel/registry.h"
#include "core/format.h"
#include "core/select.h"
#include "log/log.h"

namespace agents::ri_rizar_oreruru::faultloop {
std::optional<core::telemetry::LittleObservation> Pairing::Pair() {
  if (tput_.timestamp.Seconds() != conc_.timestamp.Seconds()) return std::nullopt;
  core::ts::Ts t = tput_.timestamp;
  double tput = tput_.value;
  double conc = conc_.value;
  // The second of the last pair again: the wall clock was set back by less
  // than a second, and the ticks named one second twice. Paired, the new
  // total met the last second's concurrency at once, and the concurrency of
  // the repeated tick made a second pair: two observations of one second,
  // each a throughput of 0, which widened the stall detector's bands enough
  // to hide a halved throughput for half a minute and counted twice towards
  // an open fault and a pile-up. It is no new second; its total is the base
  // of the next second's rate.
  if (prev_ts_.Seconds() != 0 && t.Seconds() == prev_ts_.Seconds()) {
    prev_total_ = pgbouncer_mode_ ? (tput > conc ? tput - conc : 0) : tput;
    return std::nullopt;
  }
  // The PgBouncer's request total counts the agent's own console commands as
  // well; the active server connections stand for them. The total read
  // stays as it came: the second paired again by its concurrency alone
  // takes its base from it, and would take the connections off twice.
  if (pgbouncer_mode_) tput = tput > conc ? tput - conc : 0;
  double rate = 0;
  last_was_first_ = prev_ts_.Seconds() == 0;
  if (prev_ts_.Seconds() != 0 && t.Seconds() > prev_ts_.Seconds() && tput >= prev_total_) {
    rate = (tput - prev_total_) / static_cast<double>(t.Seconds() - prev_ts_.Seconds());
  }
  prev_total_ = tput;
  prev_ts_ = t;
  return core::telemetry::LittleObservation{rate, conc, t};
}

core::Status DetectFaults(LoopParams p) {
  zel::FaultDetector fd;
  std::vector<std::string> names = p.detectors;
  if (names.empty()) {
    names.push_back("stall");
    if (!p.disable_pileup_detector) names.push_back("pile-up");
  }
  if (auto st = fd.Register(names); !st) return st;

  const std::string metric = ThroughputMetric(p.pgbouncer_mode);
  auto fill = [&](api_client::Event& e) {
    e.Host = p.host_id;
    e.Type = "PostgreSQL Server Stall";
    e.Metric = metric;
    e.Level = "warn";
    e.Message = core::Sprintf("PostgreSQL Server Stall - Duration %.2fs, Severity %.2f", e.Duration,
                              e.Score);
  };

  Pairing pairing(p.pgbouncer_mode);
  ObsChan tput = p.tput;
  ObsChan conc = p.conc;
  bool tput_open = true;
  bool conc_open = true;
  while (tput_open || conc_open) {
    bool got = false;
    core::Select sel;
    // A closed queue is left out of later waits.
    auto watch = [&](ObsChan& ch, bool& open, void (Pairing::*take)(const Observation&)) {
      if (!open) return;
      sel.Recv(ch, [&, take](std::optional<Observation> o) {
        if (!o) {
          open = false;
          return;
        }
        (pairing.*take)(*o);
        got = true;
      });
    };
    watch(tput, tput_open, &Pairing::Tput);
    watch(conc, conc_open, &Pairing::Conc);
    sel.Wait();
    if (!got) continue;

    auto obs = pairing.Pair();
    if (!obs) continue;
    // The first pair has no earlier total to take a rate from. Learnt as a
    // throughput of 0, it set every throughput model's level to 0 and, with
    // the next second, both of its error bands to the whole throughput
    // squared: bands so wide that no drop fell below them, and stalls went
    // unseen, for about five minutes after every start. Not a number, it is
    // no measurement to the stall detector; the pile-up detector reads only
    // the concurrency, which this second has.
    if (pairing.LastWasFirst()) obs->Throughput = std::numeric_limits<double>::quiet_NaN();
    if (fd.AddObservation(*obs)) {
      logging::Println("fault in progress");
      (void)fd.ForwardFaults(fd.UnrecordedFaults(), p.faults_to_send, "tracker", fill);
    }
    auto ended = fd.EndedFaults();
    if (ended.empty()) continue;
    (void)fd.ForwardFaults(ended, p.events, "API", fill);
    auto sample = core::telemetry::NewSample(p.host_id, obs->Timestamp);
    sample.Add(kFaultsMetric, static_cast<double>(ended.size()), 'c');
    p.metrics.Send(std::move(sample));
  }
  return core::Ok();
}

void DetectFaultsTask(LoopParams p, core::polytick::Ticker ticker,
                      checkin::Table& checkins) {
  auto st = checkins.Start("detectFaults");
  checkin::ExitGuard guard(st);
  auto sub = ticker.DrySubscribe("detectFaults");
  auto status = DetectFaults(p);
  if (!status) {
    logging::Warnln("detectFaults:", status.error().text());
    st->Error(status.error().text());
  }
  sub.Unsubscribe();
}

void Keeper::OnFault() {
  // The tracker's reader and this keeper wake on the same ticks, and at
  // start-up the reader forwards the recent fault files it finds on its very
  // first tick, often before the keeper has taken that tick: counted from the
  // zero time, such a fault was over before it began, and the alert it stood
  // for never came.
  if (last_tick_ == core::WallTime{}) {
    fault_before_first_tick_ = true;
    return;
  }
  last_fault_ = last_tick_;
}

void Keeper::OnTick(core::WallTime t) {
  // A tick before the last one means the wall clock was set back: the fault
  // moves back with it, keeping the time since it came. Counted from its old
  // time, the high alert (SHOW ALL on every tick) would last for as long as
  // the clock had run ahead, a day for a day.
  if (t < last_tick_ && last_fault_ != core::WallTime{}) last_fault_ -= last_tick_ - t;
  last_tick_ = t;
  if (fault_before_first_tick_) {
    fault_before_first_tick_ = false;
    last_fault_ = t;
  }
  bool alert = last_tick_ - last_fault_ <= fault_duration_;
  if (!alert && high_alert_->Get()) logging::Println("fault high-alert period ended");
  high_alert_->Set(alert);
}

void SendFaults(const KeeperParams& p, core::Chan<core::WallTime> ticks,
                const checkin::StatePtr& state) {
  Keeper keeper(p.fault_duration, p.high_alert);
  core::Chan<api_client::Event> faults = p.faults_received;
  bool faults_open = true;
  for (;;) {
    bool ticks_closed = false;
    core::Select sel;
    if (faults_open) {
      // What the fault says does not matter: that one arrived does.
      sel.Recv(faults, [&](std::optional<api_client::Event> e) {
        if (e) {
          keeper.OnFault();
        } else {
          faults_open = false;
        }
      });
    }
    sel.Recv(ticks, [&](std::optional<core::WallTime> t) {
      if (!t) {
        ticks_closed = true;
        return;
      }
      keeper.OnTick(*t);
      if (state) state->Ok();
    });
    sel.Wait();
    if (ticks_closed) return;
  }
}

void SendFaultsTask(const KeeperParams& p, core::polytick::Ticker ticker,
                    checkin::Table& checkins) {
  auto st = checkins.Start("sendFaults");
  checkin::ExitGuard guard(st);
  auto sub = ticker.Subscribe("sendFaults");
  SendFaults(p, sub.C(), st);
  sub.Unsubscribe();
}

}  // namespace agents::ri_rizar_oreruru::faultloop
