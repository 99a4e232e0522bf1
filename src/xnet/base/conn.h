// conn.h: the network layer's names for the one stream connection and the one
// dialer interface (core/netconn.h), used by the direct, timeout and proxy
// dialers and by the HTTP transport.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/netconn.h"
#include "core/result.h"

namespace xnet::base {

// A passed deadline gives an error that Is core::ErrTimeout(), the end of the
// stream core::ErrEOF(), and any use after Close an error that Is
// core::ErrClosed() (text "... use of closed network connection").
using Conn = core::NetConn;
using ConnPtr = core::NetConnPtr;

// Implementations override DialContext; network is "tcp", "tcp4", "tcp6" (or
// "unix" where a dialer supports it).
using Dialer = core::Dialer;

}  // namespace xnet::base
