// task.cc: the two task bodies start-up runs under the panic-tolerant runner.
#include "agents/ri-rizar-oreruru/sizes/sizes.h"

#include <exception>

#include "agents/common/errlogger.h"
#include "agents/common/retry.h"
#include "core/finally.h"
#include "log/log.h"

namespace agents::ri_rizar_oreruru::sizes {

using namespace std::chrono_literals;

namespace {

checkin::Table& tableOf(const Options& o) { return o.checkins ? *o.checkins : checkin::Default(); }

}  // namespace

void SizeMetricsTask(const ConnectFunc& connect, core::polytick::Ticker ticker, Queues q,
                     const Options& o) {
  auto state = tableOf(o).StartWithTimeout(kSizeCheckin, core::Duration::zero());
  checkin::ExitGuard exit_guard(state);
  // The tag source ends with the poller. Not on a panic: the runner starts
  // this body again with the same source, and a closed one would take none
  // of its later schema lists (or gives up, and the process ends).
  core::Finally close_tags{[&] {
    if (q.tags && std::uncaught_exceptions() == 0) q.tags->Close();
  }};
  // A connection that cannot be opened now (the server restarting while the
  // agent starts, its connections all taken) is opened again later, as the
  // connect loop does: given up at once, the sizes were never read for the
  // agent's life once the server was back. A shut-down ends the waits.
  auto errs = common::ErrLogger("", 0s, /*sticky=*/true);
  auto db = common::RetryUntilDone<sqlgate::DB>(
      ticker.StopContext(), o.clock ? *o.clock : core::RealClock(), connect, [&](const core::Error& e) {
        errs.Update(e.WrapAs("Error: Unable to create dedicated connection for getSizeMetrics(...), trying again: " +
                             e.text()));
        if (o.table_sizes_true) state->Error("");
      });
  if (!db) return;
  core::Finally close_db{[&] { (void)db->Close(); }};
  auto sub = ticker.Subscribe(kSizeCheckin);
  core::Finally unsubscribe{[&] { sub.Unsubscribe(); }};
  DBSource src(*db);
  GetSizeMetrics(src, q, sub.C(), state, o);
}

void IndexSizesTask(sqlgate::DB db, core::polytick::Ticker ticker, Queues q, const Options& o) {
  auto state = tableOf(o).StartWithTimeout(kIndexCheckin, core::Duration::zero());
  checkin::ExitGuard exit_guard(state);
  auto sub = ticker.Subscribe(kIndexCheckin);
  core::Finally unsubscribe{[&] { sub.Unsubscribe(); }};
  DBSource src(std::move(db));
  GetIndexMetrics(src, q, sub.C(), state, o);
}

}  // namespace agents::ri_rizar_oreruru::sizes
