// dial.h: how the client reaches a server: the Dialer interface, the
// process-wide dialer registry and the built-in dialer for TCP and Unix sockets.
//
// The program registers its own dialer for "tcp" at start (proxies, per-operation
// read and write limits); every connection the client opens over that network
// then goes through it. Networks without a registration use the built-in dialer.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/duration.h"
#include "core/netconn.h"
#include "core/result.h"

namespace pq {

using NetConnPtr = std::unique_ptr<core::NetConn>;

class Dialer {
 public:
  virtual ~Dialer() = default;
  // Connects with no limit of the client's own.
  virtual core::Result<NetConnPtr> Dial(std::string_view network, std::string_view address) = 0;
  // Connects within `timeout`.
  virtual core::Result<NetConnPtr> DialTimeout(std::string_view network, std::string_view address,
                                               core::Duration timeout) = 0;
};

// A dialer that can also be interrupted through a context.
class DialerContext {
 public:
  virtual ~DialerContext() = default;
  virtual core::Result<NetConnPtr> DialContext(const core::Context& ctx, std::string_view network,
                                               std::string_view address) = 0;
};

// Records the dialer for the network ("tcp", "unix"), replacing an earlier one.
// Meant for program start, before connections are opened; safe at any time.
void RegisterDialer(std::string network, std::shared_ptr<Dialer> dialer);
// For tests: forgets every registration.
void ResetDialersForTest();
// The registered dialer for the network, or nullptr.
std::shared_ptr<Dialer> RegisteredDialer(std::string_view network);

// The dialer every connection opened through the driver uses: a registered
// dialer for the network answers; otherwise the platform's sockets do.
class DefaultDialer : public Dialer, public DialerContext {
 public:
  core::Result<NetConnPtr> Dial(std::string_view network, std::string_view address) override;
  core::Result<NetConnPtr> DialTimeout(std::string_view network, std::string_view address,
                                       core::Duration timeout) override;
  // Always the platform's sockets, under the context.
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
