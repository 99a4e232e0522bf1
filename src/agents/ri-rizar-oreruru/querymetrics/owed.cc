// owed.cc: the digests still owed to the service, offered again each cycle.
#include "agents/ri-rizar-oreruru/querymetrics/owed.h"

#include <utility>

namespace agents::ri_rizar_oreruru::querymetrics {

OwedDigests::OwedDigests(size_t capacity) : capacity_(capacity < 1 ? 1 : capacity) {}

void OwedDigests::Add(api_client::Query q) {
  if (q.Id == 0 || q.Digest.empty()) return;  // nothing the queue would take
  std::lock_guard lk(mu_);
  if (!ids_.insert(q.Id).second) return;
  list_.push_back(std::move(q));
  while (list_.size() > capacity_) {
    ids_.erase(list_.front().Id);
    list_.pop_front();
    ++dropped_;
  }
}

void OwedDigests::OfferTo(queries::DigestQueue& queue) {
  for (;;) {
    api_client::Query q;
    {
      std::lock_guard lk(mu_);
      if (list_.empty()) return;
      q = list_.front();
    }
    // Not under mu_: the queue may call back into Add from its own task.
    if (queue.QueueQueryDigest(q) == queries::kQueueFull) return;
    std::lock_guard lk(mu_);
    // Add may have dropped or re-added records meanwhile: take this one only
    // if it is still the oldest.
    if (!list_.empty() && list_.front().Id == q.Id) {
      ids_.erase(q.Id);
      list_.pop_front();
    }
  }
}

size_t OwedDigests::Size() const {
  std::lock_guard lk(mu_);
  return list_.size();
}

int64_t OwedDigests::TakeDropped() {
  std::lock_guard lk(mu_);
  return std::exchange(dropped_, 0);
}

ForgetSubscription::ForgetSubscription(std::shared_ptr<queries::DigestQueue> queue,
                                       std::shared_ptr<OwedDigests> owed)
    : queue_(std::move(queue)) {
  if (!queue_ || !owed) return;
  id_ = queue_->OnForget([owed = std::move(owed)](std::vector<api_client::Query> records) {
    for (auto& r : records) owed->Add(std::move(r));
  });
}

ForgetSubscription::~ForgetSubscription() {
  if (queue_ && id_ != 0) queue_->RemoveForget(id_);
}

}  // namespace agents::ri_rizar_oreruru::querymetrics
