// lookup.cc: the shared lookup task and answer nodes of the id providers.
#include "agents/ri-rizar-oreruru/querymetrics/lookup.h"

#include "agents/ri-rizar-oreruru/statements/server.h"
#include "agents/ri-rizar-oreruru/statements/types.h"
#include "core/select.h"
#include "sql/driver.h"

namespace agents::ri_rizar_oreruru::querymetrics::lookup {

// Passes keys to a single task that looks them up and publishes each answer in a shared node.
// Request queues the key with its node, run takes it and calls the owner's lookup, and answer
// fills the node before setting the latch that WaiterOf's function blocks on. Close stops the
// task, then releases the waiters of requests still queued.
bool IsLasting(const core::Error& err) {
  return err.Is(sql::ErrNoRows()) || err.Is(statements::ErrNotFound()) ||
         statements::IsDefiniteRefusal(err);
}

// The waiter shares ownership of the node, so the answer stays readable even after the key has
// left the map.
Waiter WaiterOf(NodePtr node) {
  return [node = std::move(node)]() -> core::Result<std::string> {
    node->ready->Wait();
    if (node->err) return *node->err;
    return node->id;
  };
}

Waiter FailedWaiter(core::Error err) {
  return [err = std::move(err)]() -> core::Result<std::string> { return err; };
}

Table::Table(std::string task_name, LookupFunc lookup, AfterFunc after)
    : lookup_(std::move(lookup)), after_(std::move(after)) {
  // Started in the body, once the queue, latch and mutex that run uses are built.
  task_ = core::StartTask(std::move(task_name), [this] { run(); });
}

void Table::run() {
  for (;;) {
    bool quit = false;
    std::optional<Req> req;
    core::Select()
        .Recv(requests_, [&](std::optional<Req> r) {
          if (!r) quit = true;
          req = std::move(r);
        })
        .Done(quit_, [&] { quit = true; })
        .Wait();
    if (quit) return;
    started_.fetch_add(1);
    // The lookup runs without mu_, so a slow one does not hold up users of the map.
    answer(req->key, req->node, lookup_(req->key));
  }
}

void Table::answer(const std::string& key, const NodePtr& node, Outcome out) {
  {
    std::lock_guard lk(mu_);
    node->id = std::move(out.id);
    node->verb = std::move(out.verb);
    node->err = std::move(out.err);
    node->passing = out.passing;
    if (out.passing) passing_.push_back(key);
  }
  node->ready->Set();
  // Called with mu_ released, so it may lock Mu() itself.
  if (after_) after_(key, *node);
}

std::vector<std::string> Table::TakePassingLocked() {
  std::vector<std::string> out;
  out.swap(passing_);
  return out;
}

// Call without Mu() held: a full queue makes Send wait, and the task needs that mutex in answer
// before it can take another request.
void Table::Request(const std::string& key, const NodePtr& node) {
  if (requests_.Send(Req{key, node})) return;
  std::lock_guard lk(mu_);
  node->err = core::ErrClosed();
  node->ready->Set();
}

void Table::Close() {
  // A second caller waits here until the first has finished draining.
  std::lock_guard close_lk(close_mu_);
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
  }
  quit_.Set();
  // Joined with mu_ free, because a lookup still under way has to lock it to answer.
  task_.Join();
  // Closed before the drain, so a later Send fails and Request answers the node itself.
  requests_.Close();
  // Nobody will take these any more: answer them, or their waiters wait forever.
  while (auto r = requests_.TryReceive()) {
    std::lock_guard lk(mu_);
    r->node->err = core::ErrClosed();
    r->node->ready->Set();
  }
}

}  // namespace agents::ri_rizar_oreruru::querymetrics::lookup
