// pqdial.h: the PostgreSQL client's dialer for the network "tcp", built on
// xnet::Dial: a 60 s connect limit (or the client's own connect timeout) and
// an 80 s read/write limit on every connection, so a server that stops
// answering costs a query at most 80 s and the connection is then retired.
#pragma once

#include <chrono>
#include <memory>
#include <string_view>

#include "pq/dial.h"

namespace xnet::pqdial {

inline constexpr auto kDialTimeout = std::chrono::seconds(60);
inline constexpr auto kRWTimeout = std::chrono::seconds(80);

class TimeoutDialer final : public pq::Dialer {
 public:
  using Dialer::Dial;
  TimeoutDialer(core::Duration dial_timeout = kDialTimeout, core::Duration rw_timeout = kRWTimeout)
      : dial_timeout_(dial_timeout), rw_timeout_(rw_timeout) {}
  // The client's connect timeout (the context's deadline) replaces the dial
  // limit; the read/write limit stays.
  core::Result<pq::NetConnPtr> DialContext(const core::Context& ctx, std::string_view network,
                                           std::string_view address) override;

 private:
  core::Duration dial_timeout_;
  core::Duration rw_timeout_;
};

// Registers a TimeoutDialer for "tcp" with the PostgreSQL client. Called once
// at program start, before the first connection is opened.
void RegisterTCPDialer();

}  // namespace xnet::pqdial
