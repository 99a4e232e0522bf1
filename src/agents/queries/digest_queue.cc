// digest_queue.cc: the digest queue and its sending task.
#include "agents/queries/digest_queue.h"

#include <algorithm>

#include "core/format.h"
#include "log/log.h"

namespace agents::queries {

namespace {

class serviceQueries final : public ApiClient {
 public:
  explicit serviceQueries(std::shared_ptr<api_client::Client> c) : c_(std::move(c)) {}
  api_client::Reply BulkCreate(const std::vector<api_client::Query>& queries) override {
    return c_->Queries.BulkCreate(queries);
  }

 private:
  std::shared_ptr<api_client::Client> c_;
};

// The debug line shows at most this many ids of a request.
constexpr size_t kShownIds = 6;

}  // namespace

std::shared_ptr<ApiClient> ServiceQueries(std::shared_ptr<api_client::Client> client) {
  return std::make_shared<serviceQueries>(std::move(client));
}

std::shared_ptr<DigestQueue> DigestQueue::New(int queue_size, int64_t id_capacity, int64_t obfuscation,
                                              std::shared_ptr<ApiClient> api,
                                              core::Chan<core::WallTime> ticks,
                                              std::function<void()> quit) {
  Params p;
  p.queue_size = queue_size;
  p.id_capacity = id_capacity;
  p.obfuscation = obfuscation;
  p.api = std::move(api);
  p.ticks = std::move(ticks);
  p.quit = std::move(quit);
  return New(std::move(p));
}

std::shared_ptr<DigestQueue> DigestQueue::New(Params p) {
  std::shared_ptr<DigestQueue> q(new DigestQueue(std::move(p)));
  // The task holds only a raw pointer: the destructor joins it first.
  q->sender_ = core::StartTask("digestqueue", [raw = q.get()] { raw->sendLoop(); });
  return q;
}

// The queue size bounds both the hand-off queue and the pending list; the
// kit's queue holds at most kMaxCapacity values.
DigestQueue::DigestQueue(Params p)
    : p_(std::move(p)),
      digest_chan_(static_cast<size_t>(
          std::clamp<int64_t>(p_.queue_size, 1, core::Chan<api_client::Query>::kMaxCapacity))),
      // The list indexes are 32-bit with one value reserved; it grows as ids
      // come, so the largest capacity costs nothing up front.
      dict_(static_cast<agents::proto::utils::IdxType>(std::clamp<int64_t>(
          p_.id_capacity, 1, int64_t{agents::proto::utils::kNoIdx} - 1))) {
  p_.queue_size = static_cast<int>(digest_chan_.Cap());
  auto& table = p_.checkins ? *p_.checkins : agents::checkin::Default();
  checkin_ = table.Start(kCheckinName);
}

DigestQueue::~DigestQueue() {
  // The sending task ends when the ticks close or after Close; an owner that
  // drops the queue without either would otherwise leave it running on freed
  // state.
  digest_chan_.Close();
  p_.ticks.Close();
  sender_.Join();
}

// Whoever waits for the end is done with the queue: once the ticks have
// ended, the task sends its last request only when the input is closed.
void DigestQueue::Wait() {
  digest_chan_.Close();
  sender_.Join();
}

void DigestQueue::Close() { digest_chan_.Close(); }

QueueStatus DigestQueue::QueueQueryDigest(api_client::Query q) {
  if (q.Id == 0 || q.Digest.empty()) return kSkipped;
  std::lock_guard lk(dict_mux_);
  if (dict_.Refresh(q.Id)) return kSkipped;
  uint64_t id = q.Id;
  if (digest_chan_.TrySend(std::move(q))) {
    dict_.Push(id);
    return kQueued;
  }
  // Closed during shut-down: nothing can be sent any more.
  if (digest_chan_.Closed()) return kSkipped;
  return kQueueFull;  // not remembered: a later call may queue it again
}

std::string DigestQueue::String() const {
  std::lock_guard lk(dict_mux_);
  return core::Sprintf("queue[%d]:%d lru[%d]:{%s}", p_.queue_size, digest_chan_.Len(), dict_.Cap(),
                       dict_.String());
}

bool DigestQueue::drain(std::vector<api_client::Query>& pending) {
  while (static_cast<int>(pending.size()) < p_.queue_size) {
    auto q = digest_chan_.TryReceive();
    if (!q) {
      if (!digest_chan_.Closed()) return true;
      // Closed: nothing can arrive any more, but a record may have been
      // queued between the empty answer and the close.
      if (auto last = digest_chan_.TryReceive()) {
        q = std::move(last);
      } else {
        return false;
      }
    }
    pending.push_back(std::move(*q));
  }
  return true;
}

void DigestQueue::sendLoop() {
  std::vector<api_client::Query> pending;
  pending.reserve(static_cast<size_t>(p_.queue_size));
  int batch = kInitialBatch;
  int successes = 0;
  bool flushed = false;
  while (p_.ticks.Receive()) {
    if (!drain(pending)) {
      flushQueries(pending);  // everything, in one request
      flushed = true;
      break;
    }
    if (pending.empty()) continue;
    size_t n = std::min(static_cast<size_t>(batch), pending.size());
    std::vector<api_client::Query> head(pending.begin(), pending.begin() + n);
    if (flushQueries(head)) {
      checkin_->Ok();
      pending.erase(pending.begin(), pending.begin() + n);
      if (static_cast<int>(n) == batch) {
        ++successes;
        if (successes >= 3 && static_cast<int>(pending.size()) > batch) {
          batch *= 2;
          successes = 0;
        }
      } else {
        successes = 0;
      }
    } else {
      checkin_->Error("");
      if (batch > 1) batch /= 2;
      successes = 0;
      // A service that keeps failing must not pin the whole pending list:
      // forget these ids so they can be queued again once it recovers.
      if (static_cast<int>(pending.size()) > p_.queue_size / 2) {
        forget(std::move(pending));
        pending.clear();
      }
    }
  }
  // The shut-down stops the ticker before it closes the input, so the ticks
  // end first: what was queued since the last tick goes out at once, and
  // what other tasks still queue until the input is closed (pollers
  // finishing their cycle, the sample pipeline) in one more request after
  // the close. Dropped, the service never learnt the text of ids whose
  // samples and metrics it got, and a slow log read within its first second
  // (then the agent stops) lost every digest of the run. The first request
  // does not wait for the close: a poller holding the ticker past the
  // stop's time means the input is never closed.
  //
  // The quit function (the agent's: its unsubscribe) runs before both: the
  // shut-down closes the input only once every subscription has let go of
  // the ticker, and it waits for the samples and metrics senders before it
  // joins this task, so a service slow to answer holds none of that.
  bool quit_ran = false;
  if (!flushed) {
    if (p_.quit) p_.quit();
    quit_ran = true;
    while (auto q = digest_chan_.TryReceive()) pending.push_back(std::move(*q));
    flushQueries(pending);
    pending.clear();
    while (auto q = digest_chan_.Receive()) pending.push_back(std::move(*q));
    flushQueries(pending);
  }
  if (p_.quit && !quit_ran) p_.quit();
  checkin_->Exit();
}

void DigestQueue::forget(std::vector<api_client::Query> records) {
  {
    std::lock_guard lk(dict_mux_);
    for (const auto& r : records) dict_.Evict(r.Id);
  }
  // Not under dict_mux_: a function may offer the records again at once.
  std::lock_guard lk(forget_mu_);
  for (size_t i = 0; i < on_forget_.size(); ++i) {
    on_forget_[i].second(i + 1 == on_forget_.size() ? std::move(records) : records);
  }
}

uint64_t DigestQueue::OnForget(ForgetFunc f) {
  std::lock_guard lk(forget_mu_);
  uint64_t id = next_forget_id_++;
  on_forget_.emplace_back(id, std::move(f));
  return id;
}

void DigestQueue::RemoveForget(uint64_t id) {
  std::lock_guard lk(forget_mu_);
  std::erase_if(on_forget_, [id](const auto& e) { return e.first == id; });
}

bool DigestQueue::flushQueries(const std::vector<api_client::Query>& records) {
  if (records.empty()) return true;
  if (logging::Level() >= logging::LogLevel::kDebug) {
    std::vector<std::string> ids;
    for (size_t i = 0; i < records.size() && i < kShownIds; ++i) {
      ids.push_back(core::Sprintf("%016x", records[i].Id));
    }
    if (records.size() > kShownIds) {
      ids.push_back(core::Sprintf("...(%d more)", records.size() - kShownIds));
    }
    logging::Debugf("-> QueryAPI: %v", ids);
  }
  // The pending records keep their text, so that a record the queue forgets
  // can still be offered again; the request's copy goes without it.
  std::vector<api_client::Query> bare;
  if (p_.obfuscation > 1) {
    bare = records;
    for (auto& r : bare) r.Digest.clear();
  }
  auto reply = p_.api->BulkCreate(p_.obfuscation > 1 ? bare : records);
  if (!reply.ok()) {
    logging::Warnf("error sending %d digests to the API: %v", records.size(), *reply.error);
    return false;
  }
  logging::Debugf("Sent %d Digests to the API without error", records.size());
  return true;
}

}  // namespace agents::queries
