// per_host.cc: the dialer that sends listed targets around the proxy.
#include "core/ascii.h"
#include "core/split.h"
#include "xnet/base/hostport.h"
#include "xnet/proxy/proxy.h"

namespace xnet::proxy {

void PerHost::AddFromString(std::string_view s) {
  for (std::string_view field : core::Split(s, ",")) {
    std::string_view entry = core::TrimAsciiSpace(field);
    if (!entry.empty()) {
      if (entry.find('/') != std::string_view::npos) {
        if (auto net = base::ParseCIDR(entry)) AddNetwork(*net);
      } else if (auto ip = base::ParseIP(entry)) {
        AddIP(*ip);
      } else if (entry.starts_with("*.")) {
        AddZone(entry.substr(1));
      } else {
        AddHost(entry);
      }
    }
  }
}

void PerHost::AddZone(std::string_view zone) {
  if (zone.ends_with('.')) zone.remove_suffix(1);
  std::string z;
  if (!zone.starts_with('.')) z.push_back('.');
  z.append(zone);
  bypass_zones_.push_back(std::move(z));
}

void PerHost::AddHost(std::string_view host) {
  if (host.ends_with('.')) host.remove_suffix(1);
  bypass_hosts_.emplace_back(host);
}

const DialerPtr& PerHost::dialerForRequest(std::string_view host) const {
  if (auto ip = base::ParseIP(host)) {
    for (const auto& net : bypass_networks_) {
      if (net.Contains(*ip)) return bypass_;
    }
    for (const auto& b : bypass_ips_) {
      if (b.Equal(*ip)) return bypass_;
    }
    return def_;
  }
  for (const auto& zone : bypass_zones_) {
    if (host.ends_with(zone) || host == std::string_view(zone).substr(1)) return bypass_;
  }
  for (const auto& h : bypass_hosts_) {
    if (host == h) return bypass_;
  }
  return def_;
}

core::Result<ConnPtr> PerHost::DialContext(const core::Context& ctx, std::string_view network,
                                           std::string_view address) {
  auto hp = base::SplitHostPort(address);
  if (!hp) return hp.error();
  return dialerForRequest(hp->first)->DialContext(ctx, network, address);
}

std::shared_ptr<PerHost> NewPerHost(DialerPtr def, DialerPtr bypass) {
  return std::make_shared<PerHost>(std::move(def), std::move(bypass));
}

}  // namespace xnet::proxy
