// from.cc: the replaceable direct dialer and the two constructors that build
// a proxy dialer from a URL or from the environment.
#include <cstdlib>
#include <mutex>

#include "xnet/base/hostport.h"
#include "xnet/base/tcp.h"
#include "xnet/proxy/proxy.h"

namespace xnet::proxy {
namespace {

std::mutex direct_mu;
DialerPtr& directSlot() {
  static DialerPtr d = std::make_shared<base::TcpDialer>();
  return d;
}

std::string getenvText(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : std::string();
}

DialerPtr fromEnvironment(const char* name) {
  std::string value = getenvText(name);
  if (value.empty()) return nullptr;
  if (value.find("://") == std::string::npos) value = "socks://" + value;
  auto u = base::ParseURL(value);
  if (!u) return nullptr;
  auto d = FromURL(&*u, Direct());
  if (!d) return nullptr;
  std::string no_proxy = getenvText("NO_PROXY");
  if (no_proxy.empty()) no_proxy = getenvText("no_proxy");
  if (no_proxy.empty()) return *d;
  auto per_host = NewPerHost(*d, Direct());
  per_host->AddFromString(no_proxy);
  return per_host;
}

}  // namespace

DialerPtr Direct() {
  std::lock_guard lk(direct_mu);
  return directSlot();
}

void SetDirect(DialerPtr d) {
  std::lock_guard lk(direct_mu);
  directSlot() = std::move(d);
}

core::Result<DialerPtr> FromURL(base::URL* u, DialerPtr forward) {
  if (u == nullptr || u->host.empty() || u->scheme.empty()) return core::Error("proxy: invalid URL");
  std::optional<Auth> auth;
  if (u->user) auth = Auth{u->user->username, u->user->password};

  if (auto hp = base::SplitHostPort(u->host); hp) {
    auto port = base::ParsePort(hp->second);
    if (!port || *port == 0) return core::Error("proxy: invalid port in " + u->host);
  } else {
    std::string with_default = u->host + ":1080";
    if (!base::SplitHostPort(with_default)) return core::Error("proxy: invalid Host " + u->host);
    u->host = std::move(with_default);
  }

  if (u->scheme == "socks" || u->scheme == "socks5") {
    return SOCKS5("tcp", u->host, std::move(auth), std::move(forward));
  }
  return core::Error("proxy: unknown scheme: " + u->scheme);
}

DialerPtr FromEnvironment() {
  for (const char* name : {"SOCKS_SERVER", "ALL_PROXY", "all_proxy"}) {
    if (auto d = fromEnvironment(name)) return d;
  }
  return Direct();
}

}  // namespace xnet::proxy
