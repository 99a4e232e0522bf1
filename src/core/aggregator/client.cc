// client.cc: choosing the transport.
#include "core/aggregator/client.h"

#include "core/panic.h"

namespace core::aggregator {

// Turns a network name and an address into a client by testing cases in order. The dummy address
// comes first, so it wins even over a network name that would panic.
ClientPtr newDummyClient();  // dummy.cc

const Error& ErrSocketTypeNotSupported() {
  static const Error e = Error::Sentinel("socket type not supported by OS");
  return e;
}

Result<ClientPtr> NewClient(std::string_view network, std::string_view address) {
  if (address == kDummyAddress) return newDummyClient();
  // An empty address becomes "udp"; its first character is never read.
  if (network == "auto") network = (!address.empty() && address[0] == '/') ? "unix" : "udp";
  if (network == "udp" || network == "udp4" || network == "udp6") return UDPClient(network, address);
  if (network == "unix") return ErrSocketTypeNotSupported();
  Panic("unsupported network type: " + std::string(network));
}

}  // namespace core::aggregator
