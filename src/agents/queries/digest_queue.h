// digest_queue.h: DigestQueue uploads each newly seen query digest to the
// service once, as a query record, in batches whose size adapts to how the
// service answers. Callers never wait: QueueQueryDigest answers at once
// whether the digest was queued, skipped (already known, or nothing to send)
// or refused (queue full). One sending task, woken by ticks, uploads.
//
//   auto dq = queries::DigestQueue::New(500, 20000, /*obfuscation=*/1,
//                                       queries::ServiceQueries(client),
//                                       ticker.Subscribe("DigestQueue"), quit);
//   dq->QueueQueryDigest({.Id = id, .Digest = digest});   // any task
//   ...
//   dq->Close();   // shut-down: the next tick sends what is pending and ends
//   dq->Wait();    // closes too, and joins the sending task
//
// A set of the most recently queued ids (an LRU set) keeps known digests from
// being sent again; it forgets ids only by eviction, or when a failed upload
// leaves too much pending (they may then be queued again later: a caller that
// meets each digest only once takes the forgotten records with OnForget).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agents/checkin/checkin.h"
#include "agents/proto/utils/u64lru/u64lru.h"
#include "api-client/client.h"
#include "api-client/event_records.h"
#include "core/chan.h"
#include "core/clock.h"
#include "core/task.h"

namespace agents::queries {

// The uploader: the service client's bulk create of query records.
class ApiClient {
 public:
  virtual ~ApiClient() = default;
  virtual api_client::Reply BulkCreate(const std::vector<api_client::Query>& queries) = 0;
};

// The service client's queries service as an ApiClient.
std::shared_ptr<ApiClient> ServiceQueries(std::shared_ptr<api_client::Client> client);

enum QueueStatus : uint8_t { kQueued = 1, kSkipped = 2, kQueueFull = 3 };

inline constexpr int kInitialBatch = 64;
// The check-in name of the sending task.
inline constexpr char kCheckinName[] = "SendDigestsToAPI";

class DigestQueue {
 public:
  struct Params {
    int queue_size = 500;        // hand-off queue and pending list
    // The options' 64-bit values as given: a capacity is held to what the id
    // set can index, never cut to its low bits.
    int64_t id_capacity = 20000;  // the LRU set of known ids
    int64_t obfuscation = 1;      // above 1: digests are uploaded empty
    std::shared_ptr<ApiClient> api;
    core::Chan<core::WallTime> ticks;
    std::function<void()> quit;  // run when the sending task ends; may be empty
    agents::checkin::Table* checkins = nullptr;  // nullptr: the process table
  };

  // Makes the queue and starts its sending task.
  static std::shared_ptr<DigestQueue> New(Params p);
  static std::shared_ptr<DigestQueue> New(int queue_size, int64_t id_capacity, int64_t obfuscation,
                                          std::shared_ptr<ApiClient> api,
                                          core::Chan<core::WallTime> ticks,
                                          std::function<void()> quit);
  ~DigestQueue();
  DigestQueue(const DigestQueue&) = delete;
  DigestQueue& operator=(const DigestQueue&) = delete;

  // Never waits. Id 0 or an empty digest: kSkipped. After Close: kSkipped
  // (shut-down is under way; the digest may be offered again by a next run).
  QueueStatus QueueQueryDigest(api_client::Query q);
  // Closes the hand-off queue; the sending task sends what is pending at its
  // next tick (or at once, when its ticks have ended) and ends.
  void Close();
  // "queue[%d]:%d lru[%d]:{%s}": size, records waiting, id-set capacity and
  // the id set from most to least recently used.
  std::string String() const;
  // Closes the hand-off queue and waits until the sending task has ended.
  // Once its ticks end, the task takes what is queued until the close and
  // sends it in one last request.
  void Wait();

  // Runs on the sending task with the records a failed upload made the queue
  // forget, digests as they were queued. Most callers meet their statements
  // again and offer them anew; one that announces each digest once keeps no
  // text to do so and takes them here. The function must not wait.
  using ForgetFunc = std::function<void(std::vector<api_client::Query>)>;
  // The returned id removes the function; once RemoveForget returns, it is
  // neither running nor called again.
  uint64_t OnForget(ForgetFunc f);
  void RemoveForget(uint64_t id);

 private:
  explicit DigestQueue(Params p);
  void sendLoop();
  // Drains the hand-off queue into `pending`; false once it is closed and empty.
  bool drain(std::vector<api_client::Query>& pending);
  bool flushQueries(const std::vector<api_client::Query>& records);
  void forget(std::vector<api_client::Query> records);

  Params p_;
  core::Chan<api_client::Query> digest_chan_;
  mutable std::mutex dict_mux_;
  agents::proto::utils::u64lru::Lru dict_;  // guarded by dict_mux_
  agents::checkin::StatePtr checkin_;
  std::mutex forget_mu_;  // held while a function runs, so removal waits for it
  std::vector<std::pair<uint64_t, ForgetFunc>> on_forget_;  // guarded by forget_mu_
  uint64_t next_forget_id_ = 1;                             // guarded by forget_mu_
  core::Task sender_;
};

}  // namespace agents::queries
