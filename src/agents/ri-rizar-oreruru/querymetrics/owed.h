// owed.h: the digests the query metrics still owe the service. The query-id
// provider announces a statement's digest once, when it first looks the
// statement up, and keeps no text: a digest the digest queue refused (full)
// or forgot after a failed upload would never be offered again, and the
// service would hold that statement's metrics without its text. They wait
// here instead and are offered again at the start of each cycle.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <unordered_set>

#include "agents/queries/digest_queue.h"
#include "api-client/event_records.h"

namespace agents::ri_rizar_oreruru::querymetrics {

class OwedDigests {
 public:
  // Holds at most `capacity` records (the query-id list's size: one digest
  // per statement kept); beyond it the oldest go.
  explicit OwedDigests(size_t capacity);

  // Any task. A record already owed is not added twice.
  void Add(api_client::Query q);
  // Offers the owed records, oldest first, until the queue is full; the ones
  // it took or already knows are owed no more.
  void OfferTo(queries::DigestQueue& queue);
  size_t Size() const;
  // Records dropped for room since the last call.
  int64_t TakeDropped();

 private:
  const size_t capacity_;
  mutable std::mutex mu_;
  std::deque<api_client::Query> list_;  // guarded by mu_
  std::unordered_set<uint64_t> ids_;    // guarded by mu_: the ids in list_
  int64_t dropped_ = 0;                 // guarded by mu_
};

// Registers `owed` for what `queue` forgets, for as long as it lives.
class ForgetSubscription {
 public:
  ForgetSubscription(std::shared_ptr<queries::DigestQueue> queue, std::shared_ptr<OwedDigests> owed);
  ~ForgetSubscription();
  ForgetSubscription(const ForgetSubscription&) = delete;
  ForgetSubscription& operator=(const ForgetSubscription&) = delete;

 private:
  std::shared_ptr<queries::DigestQueue> queue_;
  uint64_t id_ = 0;
};

}  // namespace agents::ri_rizar_oreruru::querymetrics
