// lookup.h: what the three id providers share: the answer node a waiter reads,
// the stored keys, the request queue and the one lookup task that answers the
// requests in order.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "agents/ri-rizar-oreruru/querymetrics/providers.h"
#include "core/chan.h"
#include "core/latch.h"
#include "core/task.h"

namespace agents::ri_rizar_oreruru::querymetrics::lookup {

// One key's answer. Written once, under the table's mutex, before `ready` is
// set; read by waiters only after it is set.
struct Node {
  std::shared_ptr<core::Latch> ready = std::make_shared<core::Latch>();
  std::string id;
  std::string verb;
  std::optional<core::Error> err;
  bool passing = false;  // failed for a reason that may not last
};
using NodePtr = std::shared_ptr<Node>;

// What one lookup found.
struct Outcome {
  std::string id;
  std::string verb;
  std::optional<core::Error> err;
  bool passing = false;
};

// True for failures that are answers: no row, a null text, a key that does not
// parse, the server's definite refusals. Anything else may pass.
bool IsLasting(const core::Error& err);

Waiter WaiterOf(NodePtr node);
Waiter FailedWaiter(core::Error err);

// The stored keys and the lookup task. The owner's lookup function runs on
// the task, one request at a time; `after` (may be empty) runs there after the
// node was answered.
class Table {
 public:
  using LookupFunc = std::function<Outcome(const std::string& key)>;
  using AfterFunc = std::function<void(const std::string& key, const Node& node)>;

  Table(std::string task_name, LookupFunc lookup, AfterFunc after = nullptr);
  ~Table() { Close(); }

  // Ends the task, then answers every request it never took with ErrClosed.
  void Close();

  std::mutex& Mu() { return mu_; }
  // Requires: Mu() held.
  bool ClosedLocked() const { return closed_; }
  std::unordered_map<std::string, NodePtr>& Map() { return map_; }
  // Keys whose answer failed for a passing reason, since the last call.
  // Requires: Mu() held.
  std::vector<std::string> TakePassingLocked();

  // Queues the request, waiting for room; after Close the node is answered
  // with ErrClosed at once.
  void Request(const std::string& key, const NodePtr& node);
  // True while a Request would not wait for room.
  bool HasRoom() const { return requests_.Len() < requests_.Cap(); }
  int64_t Started() const { return started_.load(); }

 private:
  struct Req {
    std::string key;
    NodePtr node;
  };
  void run();
  void answer(const std::string& key, const NodePtr& node, Outcome out);

  LookupFunc lookup_;
  AfterFunc after_;
  core::Chan<Req> requests_{kRequestChSize};
  core::Latch quit_;
  std::mutex mu_;
  bool closed_ = false;
  std::unordered_map<std::string, NodePtr> map_;
  std::vector<std::string> passing_;
  std::atomic<int64_t> started_{0};
  std::mutex close_mu_;
  core::Task task_;
};

}  // namespace agents::ri_rizar_oreruru::querymetrics::lookup
