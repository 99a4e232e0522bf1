// dial.h: Dial, which opens stream connections with a dial timeout and, when
// given a read/write timeout, wraps them so that every read and write runs
// under that timeout, the first timeout closes the connection, and opening,
// closing and timeouts are logged; and the dialer the process-wide transport
// and the proxy dialers use.
//
//   auto c = xnet::Dial(nullptr, "tcp", "db:5432", 60s, 80s);   // wrapped
//   auto d = xnet::Dial(&ctx, "tcp", "api:443", 30s, 0s);       // plain
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/duration.h"
#include "core/result.h"
#include "xnet/base/conn.h"

namespace xnet {

using base::Conn;
using base::ConnPtr;
using base::Dialer;

// Opens the connection with the given dial timeout and a TCP keep-alive
// period of three quarters of it, under ctx (none: never cancelled). With a
// read/write timeout of 2 ns or more the connection comes back wrapped (see
// ToConn), numbered, counted as open and with its linger time set to the
// whole seconds of that timeout (at least 1); below 2 ns it comes back as it
// is. A failed dial is logged at DEBUG and its error returned unchanged.
core::Result<ConnPtr> Dial(const core::Context* ctx, std::string_view network,
                           std::string_view address, core::Duration dial_timeout,
                           core::Duration rw_timeout);

// The uptime second the deadline renewal compares; null: core::uptime's.
using UptimeSource = uint32_t (*)();

// Dial's steps after the connection is open, when rw_timeout is 2 ns or
// more: numbers and counts the connection, logs "dial;", sets the linger time
// of a TCP connection and wraps it. For connections opened by other means
// (and tests, which pass their own uptime source).
ConnPtr WrapConn(ConnPtr conn, std::string_view address, core::Duration rw_timeout,
                 UptimeSource uptime = nullptr);

// Wrapped connections open now (opened by Dial, not yet closed or timed out).
uint32_t OpenConnections();

// A connection whose reads and writes each run under the read/write timeout.
// The deadline of a direction is renewed only when the uptime second has
// changed since it was last set, so a read or write may end between
// rw_timeout - 1 s and rw_timeout after it starts, and a busy connection
// makes at most two deadline calls a second. The first timeout closes the
// connection (logged at INFO); Close after that logs nothing and returns the
// closed-connection error. Callers' deadlines are accepted and ignored.
// Reads and writes may run on two tasks at once (one each); Close may come
// from any task.
class ToConn final : public Conn {
 public:
  ToConn(ConnPtr conn, std::string head, core::Duration rw_timeout, UptimeSource uptime = nullptr);
  // A connection dropped without Close is closed here, with its accounting;
  // a failure of that close is ignored.
  ~ToConn() override;

  core::Result<size_t> Read(char* p, size_t n) override;
  core::Status Write(const char* p, size_t n) override;
  core::Status Close() override;
  void SetReadDeadline(std::optional<core::SteadyTime>) override {}
  void SetWriteDeadline(std::optional<core::SteadyTime>) override {}
  int Fd() const override { return conn_->Fd(); }
  std::string LocalAddr() const override { return conn_->LocalAddr(); }
  std::string RemoteAddr() const override { return conn_->RemoteAddr(); }

  const std::string& head() const { return head_; }

 private:
  void handleError(const core::Error& err, std::string_view word);

  uint32_t uptimeNow() const;

  ConnPtr conn_;
  std::string head_;  // "{conn:N (stamp) addr:A tout:T}", the prefix of its log lines
  UptimeSource uptime_;  // null: the process-wide source
  core::Duration rw_timeout_;
  uint32_t uptime_on_rd_deadline_ = 0;  // only the reading task touches it
  uint32_t uptime_on_wr_deadline_ = 0;  // only the writing task touches it
  std::atomic<uint32_t> closed_{0};     // 0 or 1, changed only by exchange
};

// The read/write timeout of the process-wide transport's dialer: 0, so its
// connections come back unwrapped (the HTTP layer keeps its own time limits).
// Read at every dial.
std::atomic<int64_t>& TransportRWTimeout();

// Dials through Dial with the caller's context, a fixed dial timeout and the current
// value of a shared read/write timeout (nanoseconds).
class TimeoutCapableDialer final : public Dialer {
 public:
  using Dialer::Dial;
  TimeoutCapableDialer(core::Duration dial_timeout, const std::atomic<int64_t>* rw_timeout)
      : dial_timeout_(dial_timeout), rw_timeout_(rw_timeout) {}
  // The caller's context may shorten the dial timeout and cancel the dial.
  core::Result<ConnPtr> DialContext(const core::Context& ctx, std::string_view network,
                                    std::string_view address) override;

  core::Duration dial_timeout() const { return dial_timeout_; }

 private:
  core::Duration dial_timeout_;
  const std::atomic<int64_t>* rw_timeout_;
};

// Replaces the process-wide uptime source of connections wrapped without one
// (nullptr restores core::uptime's). Prefer passing the source to WrapConn.
void SetUptimeSourceForTest(UptimeSource src);

// The "(stamp)" of a head: local time as YYYYMMDDhhmmss, then "." and the
// hundredths without trailing zeros when they are not zero.
std::string HeadStamp(std::chrono::system_clock::time_point t);

}  // namespace xnet
