// retry.h: the waits between repeated attempts at something that may take a
// while to become possible (credentials appearing in the service, a server
// coming up): quick at first, then about once a minute.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "core/clock.h"
#include "core/context.h"
#include "core/duration.h"
#include "core/result.h"

namespace agents::common {

// The wait after the n-th failure (counting from 0): 5, 10, 30 and 61 s, and
// 61 s from n = 4 on; 0 for a negative n, so a caller counting attempts from
// 0 asks for NextRetryDelay(attempt - 1) and starts at once.
core::Duration NextRetryDelay(int64_t n);

// Calls attempt until it gives a value, telling failed of each failure and
// then waiting NextRetryDelay on `clock`. Nothing once ctx (a shut-down) has
// ended a wait: a task that needs the value to run can then end.
template <typename T>
std::optional<T> RetryUntilDone(const core::Context& ctx, core::Clock& clock,
                                const std::function<core::Result<T>()>& attempt,
                                const std::function<void(const core::Error&)>& failed) {
  for (int64_t n = 0;; ++n) {
    auto r = attempt();
    if (r) return std::move(*r);
    failed(r.error());
    if (!core::SleepFor(ctx, NextRetryDelay(n), clock)) return std::nullopt;
  }
}

// As RetryUntilDone, but only while `passing` takes the failure for one that
// may go away: any other failure ends the waits and is the answer. Nothing
// once ctx has ended, during a wait or an attempt (whose failure then tells
// of the shut-down, not of the thing tried).
template <typename T>
std::optional<core::Result<T>> RetryWhilePassing(const core::Context& ctx, core::Clock& clock,
                                                 const std::function<core::Result<T>()>& attempt,
                                                 const std::function<bool(const core::Error&)>& passing,
                                                 const std::function<void(const core::Error&)>& failed) {
  for (int64_t n = 0;; ++n) {
    auto r = attempt();
    if (r) return r;
    if (ctx.IsDone()) return std::nullopt;
    if (!passing(r.error())) return r;
    failed(r.error());
    if (!core::SleepFor(ctx, NextRetryDelay(n), clock)) return std::nullopt;
  }
}

}  // namespace agents::common
