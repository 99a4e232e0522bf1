// netconn.h: the connected byte stream that dialers hand out (a TCP or Unix
// socket, a TLS session over one, a proxy tunnel), with read and write
// deadlines, and the one dialer interface that opens such streams.
//
// Clients talk to a NetConn rather than to a file descriptor so that a dialer
// registered by the program (proxies, per-operation limits) and TLS layered on
// top are interchangeable. A stream is used by one task at a time (a reader
// and a writer may be two tasks where the implementation says so).
// The socket implementations live in xnet/base (socket.h, tcp.h, unix.h).
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/context.h"
#include "core/result.h"

namespace core {

class NetConn {
 public:
  virtual ~NetConn() = default;

  // Reads at least one and at most n bytes. The end of the stream is
  // core::ErrEOF(); a passed read deadline is an error that Is core::ErrTimeout().
  virtual Result<size_t> Read(char* p, size_t n) = 0;
  // Writes all n bytes or fails (a passed write deadline Is core::ErrTimeout()).
  virtual Status Write(const char* p, size_t n) = 0;
  virtual Status Close() = 0;

  // Absent: no limit. A deadline applies to every later Read or Write until
  // changed, not to one call.
  virtual void SetReadDeadline(std::optional<SteadyTime> deadline) = 0;
  virtual void SetWriteDeadline(std::optional<SteadyTime> deadline) = 0;
  void SetDeadline(std::optional<SteadyTime> deadline) {
    SetReadDeadline(deadline);
    SetWriteDeadline(deadline);
  }

  // The socket underneath, for waiting on readiness; -1 when there is none.
  virtual int Fd() const { return -1; }
  // True when a Read would find bytes without waiting on the socket (bytes
  // already decoded but not yet handed out, as in a TLS layer).
  virtual bool HasBuffered() const { return false; }

  // "ip:port" ("[v6]:port") or a socket path; empty when unknown.
  virtual std::string LocalAddr() const { return ""; }
  virtual std::string RemoteAddr() const { return ""; }

  // Hands the socket over to the caller, who then owns and closes it; this
  // object is left closed without touching the socket. -1 when the stream is
  // not a plain socket (it does its own I/O, as TLS or a wrapper with
  // deadlines does) or is already closed or in use.
  virtual int ReleaseFd() { return -1; }
};

using NetConnPtr = std::unique_ptr<NetConn>;

// Opens streams. network is "tcp", "tcp4", "tcp6" or "unix"; address is
// "host:port" ("[v6]:port") or a socket path. The context is the only limit
// a caller gives: its deadline bounds the connect and cancelling it abandons
// the connect (an error that Is core::ErrCanceled()). Implementations are
// immutable after construction and are called from any task.
class Dialer {
 public:
  virtual ~Dialer() = default;
  virtual Result<NetConnPtr> DialContext(const Context& ctx, std::string_view network,
                                         std::string_view address) = 0;
  // With no limit of the caller's own.
  Result<NetConnPtr> Dial(std::string_view network, std::string_view address) {
    return DialContext(Context::Background(), network, address);
  }
};

}  // namespace core
