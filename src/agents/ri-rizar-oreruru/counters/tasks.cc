// tasks.cc: the pollers as long-running tasks: their check-in, their tick
// subscription and what each does on the way out.
#include <chrono>

#include "agents/ri-rizar-oreruru/counters/internal.h"

namespace agents::ri_rizar_oreruru::counters {
namespace {

// "Started" now, "Exited" and the subscription removed on every way out (a
// panic included, so the ticker can still finish; a restarted body replaces
// the subscription under the same name anyway).
class Wrapping {
 public:
  Wrapping(const Env& env, std::string_view name, core::polytick::Ticker& ticker, bool report) {
    if (report) entry_.emplace(std::string(name), &internal::Checkins(env));
    sub_.emplace(ticker.Subscribe(std::string(name)));
  }
  // The entry's "Exited" follows, when the members go.
  ~Wrapping() { sub_->Unsubscribe(); }
  Wrapping(const Wrapping&) = delete;
  Wrapping& operator=(const Wrapping&) = delete;
  Ticks C() { return sub_->C(); }

 private:
  std::optional<checkin::StartedGuard> entry_;
  std::optional<core::polytick::Subscriber> sub_;
};

}  // namespace

void PgStatDatabasesTask(const Env& env, core::polytick::Ticker ticker, sqlgate::DB& db,
                         int64_t interval, faultloop::ObsChan tput) {
  Wrapping w(env, "getPgStatDatabases", ticker, /*report=*/true);
  GetPgStatDatabases(env, w.C(), db, interval, tput);
  // Only a body that returned: the fault loop ends once both of its inputs
  // are closed, and a body restarted after a panic still feeds this one.
  tput.Close();
}

void BgwriterTask(const Env& env, core::polytick::Ticker ticker, sqlgate::DB& db, int64_t interval) {
  Wrapping w(env, "getBgwriter", ticker, /*report=*/true);
  GetBgwriter(env, w.C(), db, interval);
}

void TxIdTask(const Env& env, core::polytick::Ticker ticker, sqlgate::DB& db) {
  auto state = internal::Checkins(env).StartWithTimeout("getTxId", std::chrono::seconds(0));
  checkin::ExitGuard exit(state);  // after the subscription is gone (declared first)
  Wrapping w(env, state->Name(), ticker, /*report=*/false);
  GetTxId(env, w.C(), db, state);
}

void UptimeTask(const Env& env, core::polytick::Ticker ticker, sqlgate::DB& db) {
  Wrapping w(env, "getUptime", ticker, /*report=*/true);
  GetUptime(env, w.C(), db);
}

}  // namespace agents::ri_rizar_oreruru::counters
