// netconn.h: the connected byte stream that dialers hand out (a TCP or Unix
// socket, a TLS session over one, a proxy tunnel), with read and write deadlines.
//
// Clients talk to a NetConn rather than to a file descriptor so that a dialer
// registered by the program (proxies, per-operation limits) and TLS layered on
// top are interchangeable. A stream is used by one task at a time.
#pragma once

#include <cstddef>
#include <optional>

#include "core/clock.h"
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
};

}  // namespace core
