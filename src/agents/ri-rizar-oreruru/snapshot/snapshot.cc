// snapshot.cc: the support probe and the one-shot clear.
#include "agents/ri-rizar-oreruru/snapshot/snapshot.h"

#include <thread>

#include "agents/ri-rizar-oreruru/statements/prefix.h"
#include "log/log.h"

namespace agents::ri_rizar_oreruru::snapshot {

const core::Error& ErrUnsupported() {
  static const core::Error e = core::Error::Sentinel("pg_stat_clear_snapshot() unsupported");
  return e;
}

Clearer::Clearer(SleepFunc sleep) : sleep_(std::move(sleep)) {
  // An empty std::function throws when called, so the default is set here and Supported calls
  // sleep_ unchecked.
  if (!sleep_) sleep_ = [](core::Duration d) { std::this_thread::sleep_for(d); };
}

bool Clearer::Supported(sqlgate::DB& db) {
  // Only success is remembered: after a false result the next call probes the server again.
  if (available_.load()) return true;
  const std::string stmt = statements::QueryPrefix() + "SELECT pg_stat_clear_snapshot()";
  for (int attempt = 1; attempt <= kProbeTries; ++attempt) {
    auto r = db.Exec(stmt);
    if (r) {
      available_.store(true);
      return true;
    }
    if (r.error().code() == "42883") return false;  // undefined_function: no such call here
    logging::Debugf("pg_stat_clear_snapshot() try %d failed: %s", attempt, r.error().text());
    // No pause follows the last try, so three failures block the caller for two pauses, 2 s, plus
    // the calls themselves.
    if (attempt < kProbeTries) sleep_(kProbePause);
  }
  return false;
}

core::Status Clearer::Clear(sqlgate::DB& db) {
  if (!available_.load()) return ErrUnsupported();
  auto r = db.Exec(statements::QueryPrefix() + "SELECT pg_stat_clear_snapshot()");
  // A failure here leaves available_ set, so the next Clear asks the server again.
  if (!r) return r.error();
  return core::Ok();
}

}  // namespace agents::ri_rizar_oreruru::snapshot
