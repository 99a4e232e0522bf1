// ages.cc: the vacuum-age poller.
#include "agents/common/errlogger.h"
#include "agents/ri-rizar-oreruru/statements/prefix.h"
#include "agents/ri-rizar-oreruru/statements/server.h"
#include "agents/ri-rizar-oreruru/vacuum/vacuum.h"
#include "log/log.h"
#include "sql/null.h"

namespace agents::ri_rizar_oreruru::vacuum {

VacuumAges::VacuumAges(uint64_t host_id) : host_(host_id) {}

namespace {
// A read that found no vacuum time means the server holds none any more (its
// statistics were reset, discarded by crash recovery, or the vacuumed tables
// dropped): the age we had is no longer anyone's, and re-sent with every
// tick it would read as a vacuum that many seconds ago, for the rest of the
// run. An age not above 0 (a clock set back) keeps the one we had.
void applyAge(std::optional<double> read_s, std::optional<double>& age_us) {
  if (!read_s) {
    age_us.reset();
  } else if (*read_s > 0) {
    age_us = *read_s * 1e6;
  }
}
}  // namespace

void VacuumAges::Apply(std::optional<double> since_vacuum, std::optional<double> since_autovacuum) {
  applyAge(since_vacuum, vacuum_us_);
  applyAge(since_autovacuum, autovacuum_us_);
}

std::optional<core::telemetry::Sample> VacuumAges::SampleAt(core::ts::Ts t) const {
  if (!vacuum_us_ && !autovacuum_us_) return std::nullopt;
  // A new point map per send: the consumer owns what it was handed.
  auto s = core::telemetry::NewSample(host_, t);
  if (vacuum_us_) s.Add(kSinceVacuum, *vacuum_us_, 'g');
  if (autovacuum_us_) s.Add(kSinceAutovacuum, *autovacuum_us_, 'g');
  return s;
}

void GetVacuumMetrics(core::Chan<core::telemetry::Sample> metrics, core::Chan<core::WallTime> ticks,
                      sqlgate::DB& db, const checkin::StatePtr& state, uint64_t host_id) {
  const std::string query =
      statements::QueryPrefix() +
      "SELECT EXTRACT (EPOCH FROM now() - max(last_vacuum))::DOUBLE PRECISION, "
      "EXTRACT (EPOCH FROM now() - max(last_autovacuum))::DOUBLE PRECISION FROM pg_stat_user_tables";
  VacuumAges ages(host_id);
  auto errs = common::ErrLogger("vacuum metrics query failed:", core::Duration{0}, /*sticky=*/true);
  while (auto tick = ticks.Receive()) {
    const core::ts::Ts t = core::ts::FromTime(*tick);
    const bool read = ages.ReadDue();
    const bool first = ages.FirstRead();
    ages.Next();
    if (read) {
      sql::NullFloat64 vac, autovac;
      auto st = db.QueryRow(query).Scan(&vac, &autovac);
      if (!st) {
        if (first) {
          if (state) state->Error("");
          // Could not be run at that moment (the server restarting, a
          // statement timed out, the connection lost): asked again on the
          // next tick. Ending here left the ages unread for the agent's life
          // once the server was back.
          if (!statements::IsDefiniteRefusal(st.error())) {
            errs.Update(st.error());
            ages.ReadAgain();
            continue;
          }
          // Refused for good. Without the error the wrapper's exit would
          // read as a clean stop ("ExitedOK").
          logging::Warnln("aborting vacuum metrics due to query failure:", st.error().text());
          return;
        }
        logging::Warnln("vacuum metrics query failed:", st.error().text());
        continue;
      }
      ages.Apply(vac.Valid ? std::optional(vac.Float64) : std::nullopt,
                 autovac.Valid ? std::optional(autovac.Float64) : std::nullopt);
    }
    auto sample = ages.SampleAt(t);
    if (!sample) {
      if (state) state->Warn("");
      continue;
    }
    if (!metrics.Send(std::move(*sample))) return;
    if (read && state) state->Ok();
  }
}

}  // namespace agents::ri_rizar_oreruru::vacuum
