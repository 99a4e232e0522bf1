// conn.h: the stream connection that every dialer of the network layer hands
// out, and the dialer interface shared by the direct, timeout and proxy dialers.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/netconn.h"
#include "core/result.h"

namespace xnet::base {

// A core::NetConn that also knows its addresses. Read, Write and the deadline
// setters follow core::NetConn: a passed deadline gives an error that Is
// core::ErrTimeout(), the end of the stream core::ErrEOF(), and any use after
// Close an error that Is core::ErrClosed() (text "... use of closed network
// connection").
class Conn : public core::NetConn {
 public:
  // "ip:port" ("[v6]:port"); empty when unknown.
  virtual std::string LocalAddr() const = 0;
  virtual std::string RemoteAddr() const = 0;

  // Hands the socket over to the caller, who then owns and closes it; this
  // object is left closed without touching the socket. -1 when the connection
  // is not a plain socket (it does its own I/O, as a wrapper with deadlines
  // does) or is already closed or in use.
  virtual int ReleaseFd() { return -1; }
};

using ConnPtr = std::unique_ptr<Conn>;

// Opens stream connections. network is "tcp", "tcp4" or "tcp6"; address is
// "host:port". Implementations are immutable after construction and are
// called from any task.
class Dialer {
 public:
  virtual ~Dialer() = default;
  virtual core::Result<ConnPtr> Dial(std::string_view network, std::string_view address) = 0;
};

}  // namespace xnet::base
