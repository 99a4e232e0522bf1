// dial.cc: the dialer registry and the default dialer.
#include "pq/dial.h"

#include "xnet/base/socket.h"

#include <map>
#include <mutex>

namespace pq {
namespace {

// Written at program start, read by every connection attempt; the lock costs
// nothing measurable next to a TCP connect.
struct Registry {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<Dialer>, std::less<>> dialers;
};

Registry& registry() {
  static Registry* r = new Registry;  // never destroyed: dials may run during exit
  return *r;
}

}  // namespace

void RegisterDialer(std::string network, std::shared_ptr<Dialer> dialer) {
  std::lock_guard lk(registry().mu);
  registry().dialers[std::move(network)] = std::move(dialer);
}

void ResetDialersForTest() {
  std::lock_guard lk(registry().mu);
  registry().dialers.clear();
}

std::shared_ptr<Dialer> RegisteredDialer(std::string_view network) {
  std::lock_guard lk(registry().mu);
  auto it = registry().dialers.find(network);
  return it == registry().dialers.end() ? nullptr : it->second;
}

core::Result<NetConnPtr> DefaultDialer::DialContext(const core::Context& ctx,
                                                    std::string_view network,
                                                    std::string_view address) {
  if (auto d = RegisteredDialer(network)) return d->DialContext(ctx, network, address);
  return DialSocket(ctx, network, address);
}

core::Result<NetConnPtr> DialSocket(const core::Context& ctx, std::string_view network,
                                    std::string_view address) {
  return xnet::base::DialSocket(ctx, network, address);
}

NetConnPtr NewFdConn(int fd, std::string local, std::string remote) {
  return std::make_unique<xnet::base::SocketConn>(fd, "unix", std::move(local), std::move(remote));
}

std::shared_ptr<Dialer> NewDefaultDialer() { return std::make_shared<DefaultDialer>(); }

}  // namespace pq
