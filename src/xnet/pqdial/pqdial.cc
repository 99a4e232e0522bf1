// pqdial.cc: the PostgreSQL client's "tcp" dialer over xnet::Dial.
#include "xnet/pqdial/pqdial.h"

#include "xnet/dial.h"

namespace xnet::pqdial {

core::Result<pq::NetConnPtr> TimeoutDialer::Dial(std::string_view network,
                                                 std::string_view address) {
  auto c = xnet::Dial(nullptr, network, address, dial_timeout_, rw_timeout_);
  if (!c) return c.error();
  return pq::NetConnPtr(std::move(*c));
}

core::Result<pq::NetConnPtr> TimeoutDialer::DialTimeout(std::string_view network,
                                                        std::string_view address,
                                                        core::Duration timeout) {
  auto c = xnet::Dial(nullptr, network, address, timeout, rw_timeout_);
  if (!c) return c.error();
  return pq::NetConnPtr(std::move(*c));
}

void RegisterTCPDialer() { pq::RegisterDialer("tcp", std::make_shared<TimeoutDialer>()); }

}  // namespace xnet::pqdial
