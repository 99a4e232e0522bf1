// dial.h: how the client reaches a server: the one dialer type of the network
// layer (core::Dialer), the process-wide dialer registry and the default
// dialer over the platform's TCP and Unix-domain sockets.
//
// The program registers its own dialer for "tcp" at start (proxies, per-operation
// read and write limits); every connection the client opens over that network
// then goes through it. Networks without a registration use the sockets.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/netconn.h"
#include "core/result.h"

namespace pq {

using NetConnPtr = core::NetConnPtr;
// Connects under the caller's context: the client passes its connect limit
// (connect_timeout) as the context's deadline.
using Dialer = core::Dialer;

// Records the dialer for the network ("tcp", "unix"), replacing an earlier one.
// Meant for program start, before connections are opened; safe at any time.
void RegisterDialer(std::string network, std::shared_ptr<Dialer> dialer);
// For tests: forgets every registration.
void ResetDialersForTest();
// The registered dialer for the network, or nullptr.
std::shared_ptr<Dialer> RegisteredDialer(std::string_view network);

// The dialer every connection opened through the driver uses: a registered
// dialer for the network answers; otherwise the platform's sockets do.
class DefaultDialer final : public Dialer {
 public:
  using Dialer::Dial;
  core::Result<NetConnPtr> DialContext(const core::Context& ctx, std::string_view network,
                                       std::string_view address) override;
};
std::shared_ptr<Dialer> NewDefaultDialer();

// The platform's stream sockets: "tcp" ("host:port", "[v6]:port"; every
// address of the name is tried in turn) and "unix" (a socket path). The
// connection gives up when ctx ends.
core::Result<NetConnPtr> DialSocket(const core::Context& ctx, std::string_view network,
                                    std::string_view address);
// A stream over an already connected socket (taken over, closed by the stream).
NetConnPtr NewFdConn(int fd, std::string local, std::string remote);

}  // namespace pq
