// sendstuff.h: the server-settings uploader. Producers put maps of setting
// names to values on the settings queue (the whole SHOW ALL map, extension
// versions, cloud instance attributes); the uploader gathers them, waits for
// a burst to end (5 ticks after its last map, at most 10 re-arms) and sends
// what it gathered in one call; a failed call is repeated minutes later.
//
//   auto vars = sendstuff::NewVarsCh();
//   core::StartTask("SendVarsToAPI", [=] {
//     sendstuff::SendVarsToAPI(vars, client, host, ticker, /*only_changed=*/false);
//   });
//   vars.Send(std::move(settings));
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "agents/checkin/checkin.h"
#include "api-client/client.h"
#include "core/chan.h"
#include "core/polytick/polytick.h"

namespace agents::common::sendstuff {

using Vars = std::map<std::string, std::string>;
using VarsChan = core::Chan<Vars>;

inline constexpr size_t kVarsCapacity = 10;
// A burst is sent this many ticks after its last map...
inline constexpr int64_t kSettleTicks = 5;
// ...but re-armed at most this often, so a long burst cannot postpone it
// without end.
inline constexpr int kMaxRearms = 10;
// Pending maps larger than this are counted, not printed, in the "hammered" line.
inline constexpr size_t kHammeredPrintLimit = 50;

VarsChan NewVarsCh();

// The last value received of every variable, shared by every uploader.
class LastValues {
 public:
  // Stores the pairs that are changes (all of them unless only_changed) and
  // returns them.
  Vars Merge(const Vars& vars, bool only_changed);

 private:
  std::mutex mu_;
  Vars last_;  // guarded by mu_
};
LastValues& DefaultLastValues();

// Seeds the process-wide generator of the retry period once at start; until
// then it is seeded from the clock.
void SeedRandom(uint64_t seed);
// A number in 0..599 from that generator.
int64_t RandomRetrySpread();

// The uploader's state and steps, one event at a time; the task wires them to
// its queue and its subscription.
class Uploader {
 public:
  struct Options {
    bool only_changed = false;
    LastValues* last = nullptr;             // none: DefaultLastValues()
    std::function<int64_t()> spread;        // none: RandomRetrySpread()
  };
  Uploader(std::shared_ptr<api_client::Client> client, uint64_t host,
           core::polytick::Subscriber sub, checkin::StatePtr state, Options opts);

  // A map arrived on the queue.
  void OnVars(const Vars& vars);
  // A tick arrived. True when the task should end (queue closed, all delivered).
  bool OnTick();
  // The queue closed. True when nothing is pending (the task ends at once).
  bool OnQueueClosed();
  // The ticks ended; logs what is lost.
  void OnTicksClosed();

  const Vars& Pending() const { return pending_; }
  int Rearms() const { return rearms_; }

 private:
  std::shared_ptr<api_client::Client> client_;
  uint64_t host_;
  core::polytick::Subscriber sub_;
  checkin::StatePtr state_;
  Options opts_;
  Vars pending_;
  int rearms_ = 0;
  bool hammered_ = false;
  bool queue_closed_ = false;
};

// The uploader task: check-in and subscription "SendVarsToAPI". Returns when
// the queue closed and its variables are delivered, or the ticks end.
void SendVarsToAPI(VarsChan vars, std::shared_ptr<api_client::Client> client, uint64_t host,
                   core::polytick::Ticker ticker, bool only_changed);
// The same on a subscription of the caller's (named "SendVarsToAPI"), which
// it lets go of: the owner can then end the ticks while a send is under way
// (a stop that must not wait for a service that does not answer).
void SendVarsToAPI(VarsChan vars, std::shared_ptr<api_client::Client> client, uint64_t host,
                   core::polytick::Subscriber sub, bool only_changed);

}  // namespace agents::common::sendstuff
