// bounded.h: a bounded wait for a blocking call that has no limit of its own.
//
// Some system calls take neither a timeout nor a context and can block for
// ever (the resolver's, when a name server turns a query over to TCP and then
// stalls). BoundedCalls runs each such call as a task of its own and waits for
// its value only until the caller's deadline passes or its context ends. An
// abandoned call finishes on its own task, which shares the call's state, so
// the value is freed by whichever of the two lets go last and nothing dangles.
// Each call that still runs holds a thread: past `max_running` of them, new
// calls fail at once instead of piling up more.
//
//   core::BoundedCalls<Answer> lookups("lookup", /*max_running=*/32);
//   auto a = lookups.RunShared(name, [=] { return lookup(name); }, deadline, &ctx);
//   if (!a) ...  // ErrTimeout, ErrCanceled, ErrTooManyCalls, or the task's start error
//   use(**a);
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/latch.h"
#include "core/result.h"
#include "core/task.h"

namespace core {

// "too many calls in progress": the cap of running calls was reached.
const Error& ErrTooManyCalls();

namespace internal {
// Why a wait bounded by `ctx` ended: ErrTimeout when the context ended at its
// deadline, ErrCanceled otherwise. Requires: ctx is done.
Error EndedWait(const Context& ctx);
// Waits until `done` is set. A set latch wins over an ended wait; then a passed
// deadline is ErrTimeout; then an ended context is EndedWait(ctx). Either bound
// may be absent.
Status AwaitCall(Latch& done, std::optional<SteadyTime> deadline, const Context* ctx);
}  // namespace internal

template <typename T>
class BoundedCalls {
 public:
  // `task_name` names the calls' threads (what ps and debuggers show).
  BoundedCalls(std::string task_name, int max_running)
      : s_(std::make_shared<State>(std::move(task_name), max_running)) {}
  BoundedCalls(const BoundedCalls&) = delete;
  BoundedCalls& operator=(const BoundedCalls&) = delete;

  // Runs `fn` as a task of its own and waits for its value (see AwaitCall for
  // the errors). A context that has already ended starts nothing.
  Result<std::shared_ptr<const T>> Run(std::function<T()> fn, std::optional<SteadyTime> deadline,
                                       const Context* ctx) {
    return run(nullptr, std::move(fn), deadline, ctx);
  }

  // As Run, but while a call under `key` still runs, the caller waits for that
  // call instead of starting another (and is not refused at the cap), so a key
  // whose call hangs holds one thread however often it is asked for.
  Result<std::shared_ptr<const T>> RunShared(const std::string& key, std::function<T()> fn,
                                             std::optional<SteadyTime> deadline,
                                             const Context* ctx) {
    return run(&key, std::move(fn), deadline, ctx);
  }

  // Calls whose task has not ended yet, abandoned ones included (for tests).
  int Running() const {
    std::lock_guard g(s_->mu);
    return s_->running;
  }

 private:
  struct Call {
    Latch done;
    std::optional<T> value;  // written once, before done is set
  };
  struct State {
    State(std::string n, int m) : task_name(std::move(n)), max_running(m) {}
    const std::string task_name;
    const int max_running;
    mutable std::mutex mu;
    int running = 0;                                     // guarded by mu
    std::map<std::string, std::weak_ptr<Call>> shared;  // guarded by mu
  };

  Result<std::shared_ptr<const T>> run(const std::string* key, std::function<T()> fn,
                                       std::optional<SteadyTime> deadline, const Context* ctx) {
    if (ctx != nullptr && ctx->IsDone()) return internal::EndedWait(*ctx);
    std::shared_ptr<Call> call;
    {
      std::lock_guard g(s_->mu);
      if (key != nullptr) {
        auto it = s_->shared.find(*key);
        if (it != s_->shared.end()) call = it->second.lock();
      }
      if (!call) {
        if (s_->running >= s_->max_running) return ErrTooManyCalls();
        call = std::make_shared<Call>();
        // Started under mu: nobody can join a call whose task failed to start,
        // and the task cannot retire its key before it is entered.
        try {
          StartTask(s_->task_name, [s = s_, call, fn = std::move(fn),
                                    k = key != nullptr ? *key : std::string(),
                                    keyed = key != nullptr]() mutable {
            call->value.emplace(fn());
            call->done.Set();
            std::lock_guard g(s->mu);
            if (keyed) {
              auto it = s->shared.find(k);
              if (it != s->shared.end() && (it->second.expired() || it->second.lock() == call)) {
                s->shared.erase(it);
              }
            }
            // An abandoned call's value is freed here, under mu, so Running()
            // counts a call until its value is gone.
            call.reset();
            --s->running;
          }).Detach();
        } catch (const std::system_error& e) {
          return StartTaskError(e);
        }
        ++s_->running;
        if (key != nullptr) s_->shared[*key] = call;
      }
    }
    if (auto st = internal::AwaitCall(call->done, deadline, ctx); !st) return st.error();
    return std::shared_ptr<const T>(call, &*call->value);
  }

  std::shared_ptr<State> s_;
};

}  // namespace core
