// dial.cc: the dialer registry and the default dialer.
#include "pq/dial.h"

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

core::Result<NetConnPtr> DefaultDialer::Dial(std::string_view network, std::string_view address) {
  if (auto d = RegisteredDialer(network)) return d->Dial(network, address);
  return DialSocket(core::Context::Background(), network, address);
}

core::Result<NetConnPtr> DefaultDialer::DialTimeout(std::string_view network,
                                                    std::string_view address,
                                                    core::Duration timeout) {
  if (auto d = RegisteredDialer(network)) return d->DialTimeout(network, address, timeout);
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), timeout);
  auto c = DialSocket(ctx, network, address);
  cancel();
  return c;
}

core::Result<NetConnPtr> DefaultDialer::DialContext(const core::Context& ctx,
                                                    std::string_view network,
                                                    std::string_view address) {
  return DialSocket(ctx, network, address);
}

std::shared_ptr<Dialer> NewDefaultDialer() { return std::make_shared<DefaultDialer>(); }

}  // namespace pq
