// bounded.cc: the type-free part of BoundedCalls: its sentinel and the wait.
#include "core/bounded.h"

#include <chrono>

#include "core/waker.h"

namespace core {

const Error& ErrTooManyCalls() {
  static const Error e = Error::Sentinel("too many calls in progress");
  return e;
}

namespace internal {

Error EndedWait(const Context& ctx) {
  auto why = ctx.Err();
  // A missing error, or one that is not the deadline's, falls through to ErrCanceled.
  if (why && why->Is(ErrDeadlineExceeded())) return ErrTimeout();
  return ErrCanceled();
}

Status AwaitCall(Latch& done, std::optional<SteadyTime> deadline, const Context* ctx) {
  if (ctx == nullptr && !deadline) {
    done.Wait();
    return Ok();
  }
  Waker w;
  // Registered before the loop's first check, so a set that lands between that check and the wait
  // still reaches w.
  done.AddWaker(&w);
  if (ctx != nullptr) ctx->Done().AddWaker(&w);
  Status st;
  for (;;) {
    if (done.IsSet()) break;
    if (deadline && std::chrono::steady_clock::now() >= *deadline) {
      st = ErrTimeout();
      break;
    }
    if (ctx != nullptr && ctx->IsDone()) {
      st = EndedWait(*ctx);
      break;
    }
    w.Wait(deadline);
  }
  // The loop breaks to here instead of returning, since w lives on this stack and neither list may
  // keep a pointer to it.
  done.RemoveWaker(&w);
  if (ctx != nullptr) ctx->Done().RemoveWaker(&w);
  return st;
}

}  // namespace internal
}  // namespace core
