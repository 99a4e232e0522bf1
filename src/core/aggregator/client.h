// client.h: Client, one connection to the local aggregator, and NewClient,
// which picks the transport from a network name and an address.
//
//   auto c = core::aggregator::NewClient("auto", "127.0.0.1:8034");   // UDP
//   if (!c) ...                        // "/..." gives ErrSocketTypeNotSupported()
//   (*c)->Write(frame);                // one datagram
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/result.h"

namespace core::aggregator {

class Client {
 public:
  virtual ~Client() = default;
  // The destination as text, for log lines.
  virtual std::string Addr() const = 0;
  virtual Status Close() = 0;
  // True when every Write is delivered as one datagram.
  virtual bool IsPacketOriented() const = 0;
  // Drops a broken stream so that the next Write starts afresh; nothing for
  // packet transports.
  virtual void Reset() = 0;
  // The bytes written; a packet transport writes all of them as one datagram.
  virtual Result<size_t> Write(std::string_view data) = 0;
};
using ClientPtr = std::unique_ptr<Client>;

// "socket type not supported by OS": Unix-domain aggregator sockets are
// refused at once (the local aggregator does not listen on one here).
const Error& ErrSocketTypeNotSupported();

// The address that gives the in-memory client, whatever the network.
inline constexpr std::string_view kDummyAddress = "STA_test_dummy";

// Rules in order: kDummyAddress gives the in-memory client; "udp", "udp4" and
// "udp6" the UDP client; "unix" ErrSocketTypeNotSupported(); "auto" is "unix"
// for an address that begins with "/", else "udp". Any other network is a
// programming error and panics with "unsupported network type: NETWORK".
Result<ClientPtr> NewClient(std::string_view network, std::string_view address);

// A packet socket bound to an ephemeral local port, sending to "host:port"
// (resolved once, here; a host name through the system resolver).
Result<ClientPtr> UDPClient(std::string_view network, std::string_view address);

// The stream transport over a Unix-domain socket: connects on the first
// Write and again after a failed one. NewClient never makes it here; the
// stream sender is written for it.
ClientPtr UnixClient(std::string path);

// The in-memory client's process-wide buffer: every Write appends its bytes
// and, when they do not end with one, a newline. Making a dummy client
// empties it.
std::string DummyBuffer();

}  // namespace core::aggregator
