// pqdial.cc: the PostgreSQL client's "tcp" dialer over xnet::Dial.
#include "xnet/pqdial/pqdial.h"

#include <algorithm>
#include <chrono>

#include "xnet/dial.h"

namespace xnet::pqdial {

core::Result<pq::NetConnPtr> TimeoutDialer::DialContext(const core::Context& ctx,
                                                        std::string_view network,
                                                        std::string_view address) {
  core::Duration limit = dial_timeout_;
  if (auto d = ctx.Deadline()) {
    // At least a nanosecond: a zero limit would mean none at all.
    limit = std::max<core::Duration>(*d - std::chrono::steady_clock::now(), core::Duration(1));
  }
  auto c = xnet::Dial(ctx.IsBackground() ? nullptr : &ctx, network, address, limit, rw_timeout_);
  if (!c) return c.error();
  return pq::NetConnPtr(std::move(*c));
}

void RegisterTCPDialer() { pq::RegisterDialer("tcp", std::make_shared<TimeoutDialer>()); }

}  // namespace xnet::pqdial
