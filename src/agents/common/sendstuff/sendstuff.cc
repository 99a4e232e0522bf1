// sendstuff.cc: batching, re-arming and delivery of server settings.
#include "agents/common/sendstuff/sendstuff.h"

#include <chrono>
#include <random>

#include "core/finally.h"
#include "core/format.h"
#include "core/select.h"
#include "log/log.h"

namespace agents::common::sendstuff {

// The period of a failed (or hammered) send: a spread keeps the agents of
// many hosts from retrying in step after a service outage.
constexpr int64_t kRetryBase = 300;

VarsChan NewVarsCh() { return VarsChan(kVarsCapacity); }

// With only_changed a name not seen before counts as having the empty value, so an empty value for
// it is neither stored nor returned. With {a: 1} stored, {a: 1, b: 2} gives back {b: 2}; without
// only_changed both pairs come back.
Vars LastValues::Merge(const Vars& vars, bool only_changed) {
  std::lock_guard lk(mu_);
  Vars out;
  for (const auto& [name, value] : vars) {
    if (only_changed) {
      auto it = last_.find(name);
      std::string old = it == last_.end() ? std::string() : it->second;
      if (old == value) continue;
    }
    last_[name] = value;
    out[name] = value;
  }
  return out;
}

// Made on the first call and never deleted, so it stays usable by tasks still running while the
// process exits.
LastValues& DefaultLastValues() {
  static LastValues* l = new LastValues();
  return *l;
}

namespace {
std::mutex g_rand_mu;
std::mt19937_64& generator() {
  static std::mt19937_64 g(static_cast<uint64_t>(
      std::chrono::system_clock::now().time_since_epoch().count()));
  return g;
}
}  // namespace

void SeedRandom(uint64_t seed) {
  std::lock_guard lk(g_rand_mu);
  generator().seed(seed);
}

int64_t RandomRetrySpread() {
  std::lock_guard lk(g_rand_mu);
  return static_cast<int64_t>(generator()() % 600);
}

Uploader::Uploader(std::shared_ptr<api_client::Client> client, uint64_t host,
                   core::polytick::Subscriber sub, checkin::StatePtr state, Options opts)
    : client_(std::move(client)),
      host_(host),
      sub_(std::move(sub)),
      state_(std::move(state)),
      opts_(std::move(opts)) {
  if (!opts_.last) opts_.last = &DefaultLastValues();
  if (!opts_.spread) opts_.spread = RandomRetrySpread;
  sub_.SetPeriod(0, 0);  // idle until the first change
}

// Merge notes the values as seen before they are delivered; pending_ is what keeps them until a
// send succeeds, a newer value of the same name replacing the older.
void Uploader::OnVars(const Vars& vars) {
  Vars changes = opts_.last->Merge(vars, opts_.only_changed);
  if (changes.empty()) return;
  for (auto& [name, value] : changes) pending_[name] = value;
  // The first ten maps with changes since the last send each move the delivery; an eleventh is
  // only gathered, and goes out with the rest.
  if (rearms_ >= kMaxRearms) return;  // fires as last armed
  if (rearms_ == kMaxRearms - 1 && !hammered_) {
    if (pending_.size() < kHammeredPrintLimit) {
      logging::Printf("SendVarsToAPI hammered by %v", pending_);
    } else {
      logging::Printf("SendVarsToAPI hammered by %d vars", pending_.size());
    }
    hammered_ = true;
  }
  // Drawn anew at each re-arm: with r = 100 the period is 400 and the second argument 395, leaving
  // 5 ticks whatever r is.
  int64_t r = opts_.spread();
  // Delivers on the fifth tick from now, then every r + 300 ticks.
  sub_.SetPeriod(r + kRetryBase, r + kRetryBase - kSettleTicks);
  ++rearms_;
}

bool Uploader::OnTick() {
  if (!pending_.empty()) {
    logging::Printf("sending %d variables to API", pending_.size());
    api_client::Reply r = client_->Hosts.ReportVariables(host_, pending_);
    // Any status but 200 counts as a failure, other 2xx ones included; pending_ is then left as it
    // was for the next attempt.
    if (r.error || r.StatusCode() != 200) {
      // The subscription keeps its period: the next attempt comes r + 300
      // ticks later unless new variables re-arm it sooner.
      state_->Error("");
      if (r.error) {
        logging::Warnln("error sending variables:", *r.error);
      } else {
        logging::Warnln("error sending variables:", r.StatusCode(), r.response->status);
      }
      // Lets maps that come after the failure re-arm the subscription again, up to ten times.
      rearms_ = 0;
      return false;
    }
  }
  sub_.SetPeriod(0, 0);
  state_->Ok();
  pending_.clear();
  rearms_ = 0;
  return queue_closed_;
}

// With variables pending the task goes on: the armed tick delivers them and OnTick then returns
// true, or tries again after a failure.
bool Uploader::OnQueueClosed() {
  queue_closed_ = true;
  return pending_.empty();
}

void Uploader::OnTicksClosed() {
  if (!pending_.empty()) {
    logging::Warnln("exiting SendVarsToAPI with", pending_.size(), "unsent variables");
  }
}

void SendVarsToAPI(VarsChan vars, std::shared_ptr<api_client::Client> client, uint64_t host,
                   core::polytick::Ticker ticker, bool only_changed) {
  core::polytick::Subscriber sub = ticker.Subscribe("SendVarsToAPI");
  core::Finally unsubscribe{[&] { sub.Unsubscribe(); }};
  SendVarsToAPI(std::move(vars), std::move(client), host, sub, only_changed);
}

void SendVarsToAPI(VarsChan vars, std::shared_ptr<api_client::Client> client, uint64_t host,
                   core::polytick::Subscriber sub, bool only_changed) {
  checkin::StatePtr state = checkin::StartWithTimeout("SendVarsToAPI", {});
  checkin::ExitGuard guard(state);
  Uploader up(std::move(client), host, sub, state, {.only_changed = only_changed});
  core::Chan<core::WallTime> ticks = sub.C();
  bool queue_open = true;
  bool done = false;
  while (!done) {
    core::Select sel;
    // A closed queue is left out, so the loop then waits for ticks alone until the rest is
    // delivered or the ticks end.
    if (queue_open) {
      sel.Recv(vars, [&](std::optional<Vars> v) {
        if (v) {
          up.OnVars(*v);
          return;
        }
        queue_open = false;
        done = up.OnQueueClosed();
      });
    }
    sel.Recv(ticks, [&](std::optional<core::WallTime> t) {
      if (!t) {
        up.OnTicksClosed();
        done = true;
        return;
      }
      done = up.OnTick();
    });
    sel.Wait();
  }
}

}  // namespace agents::common::sendstuff
