// host.cc: RDS identification from the endpoint name or the credentials.
#include "agents/aws/host/host.h"

#include <memory>
#include <mutex>
#include <tuple>
#include <vector>

#include "agents/common/retry.h"
#include "core/bounded.h"
#include "log/log.h"

namespace agents::aws::host {
namespace {

constexpr size_t kMaxIdentifier = 63;
constexpr std::string_view kClusterPrefix = "cluster-";

std::string value(const Credentials& creds, std::string_view key) {
  auto it = creds.find(std::string(key));
  return it == creds.end() ? std::string() : it->second;
}

// The prefix of `name` in front of `suffix` (".rds.amazonaws.com"), one final
// dot ignored; none when the name is not inside the domain.
std::optional<std::string> prefixIn(std::string_view suffix, std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.size() <= suffix.size() || name.substr(name.size() - suffix.size()) != suffix) {
    return std::nullopt;
  }
  return std::string(name.substr(0, name.size() - suffix.size()));
}

bool asciiLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool asciiDigit(char c) { return c >= '0' && c <= '9'; }

std::mutex g_lookup_mu;
CnameLookup& lookupSlot() {
  static CnameLookup* slot = new CnameLookup(ResolverCname);
  return *slot;
}

}  // namespace

bool AWSHostInfo::operator<(const AWSHostInfo& o) const {
  return std::tie(AccountID, Region, Instance, InstanceType, CwNamespace, Cluster) <
         std::tie(o.AccountID, o.Region, o.Instance, o.InstanceType, o.CwNamespace, o.Cluster);
}

void FormatValue(core::FmtState& st, const AWSHostInfo& h) {
  st.Record("host.AWSHostInfo", core::Field("AccountID", h.AccountID), core::Field("Region", h.Region),
            core::Field("Instance", h.Instance), core::Field("InstanceType", h.InstanceType),
            core::Field("CwNamespace", h.CwNamespace), core::Field("Cluster", h.Cluster));
}

const core::Error& ErrNoSuchHost() {
  static const core::Error e = core::Error::Sentinel("no such host");
  return e;
}

const core::Error& ErrInvalidName() {
  static const core::Error e = core::Error::Sentinel("invalid domain name");
  return e;
}

const core::Error& ErrTemporary() {
  static const core::Error e = core::Error::Sentinel("temporary failure in name resolution");
  return e;
}

bool TemporaryFailure(const core::Error& err) {
  return err.Is(ErrTemporary()) || err.Is(core::ErrTimeout());
}

CnameLookup GetCnameLookup() {
  std::lock_guard<std::mutex> lock(g_lookup_mu);
  return lookupSlot();
}

CnameLookup SetCnameLookup(CnameLookup lookup) {
  std::lock_guard<std::mutex> lock(g_lookup_mu);
  CnameLookup old = std::move(lookupSlot());
  lookupSlot() = lookup ? std::move(lookup) : CnameLookup(ResolverCname);
  return old;
}

std::string hostInDomain(std::string_view domain, std::string_view name, std::optional<core::Error>* passing) {
  const std::string suffix = "." + std::string(domain);
  if (auto p = prefixIn(suffix, name)) return *p;
  CnameLookup lookup = GetCnameLookup();
  std::string current(name);
  for (int hop = 0; hop < kMaxCnameHops; ++hop) {
    auto answer = lookup(current);
    if (!answer) {
      const core::Error& e = answer.error();
      // A name the hosts file lists is answered there by the system's
      // resolver, which asks no name server for it: name servers that cannot
      // answer for now leave it what it is, a host outside RDS. Waited on, it
      // was asked about again for the agent's life where no name server is
      // reached at all.
      if (passing != nullptr && TemporaryFailure(e) && !(hop == 0 && ListedInHostsFile(name))) {
        *passing = e;
      } else if (!e.Is(ErrNoSuchHost()) && !e.Is(ErrInvalidName())) {
        logging::Warnln("error resolving CNAME:", e);
      }
      return "";
    }
    if (*answer == current) return "";
    if (auto p = prefixIn(suffix, *answer)) return *p;
    current = std::move(*answer);
  }
  logging::Warnln("error resolving CNAME:",
                  core::Sprintf("alias chain of %q longer than %d names", name, kMaxCnameHops));
  return "";
}

core::Status validInstanceIdentifier(std::string_view id) {
  if (id.empty()) return core::Error("InstanceIdentifier is blank");
  if (id.size() > kMaxIdentifier) {
    return core::Error(core::Sprintf("InstanceIdentifier=%q too long, len=%d>63", id, id.size()));
  }
  if (!asciiLetter(id.front())) {
    return core::Error(core::Sprintf("InstanceIdentifier=%q does not start with a letter", id));
  }
  if (id.back() == '-') return core::Error(core::Sprintf("InstanceIdentifier=%q ends with a hyphen", id));
  if (id.find("--") != std::string_view::npos) {
    return core::Error(core::Sprintf("InstanceIdentifier=%q contains two consecutive hyphens", id));
  }
  for (char c : id) {
    if (!asciiLetter(c) && !asciiDigit(c) && c != '-') {
      return core::Error(core::Sprintf("InstanceIdentifier=%q contains invalid characters", id));
    }
  }
  return core::Ok();
}

std::optional<AWSHostInfo> awsHostFromCredentials(const Credentials& creds, std::string_view key,
                                                  std::string_view cw_namespace) {
  std::string id = value(creds, key);
  if (!validInstanceIdentifier(id)) return std::nullopt;
  AWSHostInfo h;
  h.Instance = std::move(id);
  h.CwNamespace = std::string(cw_namespace);
  h.Region = value(creds, "awsRegion");
  return h;
}

core::Result<AWSHostInfo> GetRDSHostInfo(const Credentials& creds) {
  std::string name = value(creds, "host");
  std::optional<core::Error> passing;
  std::string prefix = hostInDomain(kRDSDomain, name, &passing);
  if (!prefix.empty()) {
    std::vector<std::string> parts;
    for (size_t start = 0;;) {
      size_t dot = prefix.find('.', start);
      parts.push_back(prefix.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
      if (dot == std::string::npos) break;
      start = dot + 1;
    }
    if (parts.size() != 3) {
      return core::Error(core::Sprintf("unexpected RDS host name %q with prefix %q (%d parts)", name,
                                       prefix, parts.size()));
    }
    AWSHostInfo h;
    h.Instance = parts[0];
    h.Region = parts[2];
    h.CwNamespace = std::string(kRDSNamespace);
    h.Cluster = parts[1].rfind(kClusterPrefix, 0) == 0;
    return h;
  }
  if (auto h = awsHostFromCredentials(creds, "awsRDSInstanceId", kRDSNamespace)) {
    if (passing) logging::Warnln("error resolving CNAME:", *passing);
    return *h;
  }
  // The name may lead into the RDS domain once the resolver answers again:
  // told as "not RDS", the host lost CloudWatch, its tags and its RDS slow
  // log for the agent's life over a moment without DNS.
  if (passing) {
    return passing->WrapAs(core::Sprintf("host %q could not be resolved for now: %v", name, *passing));
  }
  std::string id = value(creds, "awsRDSInstanceId");
  return core::Error(core::Sprintf("host %q in unrecognized domain and creds[awsRDSInstanceId]=%q: %v",
                                   name, id, validInstanceIdentifier(id).error()));
}

core::Result<AWSHostInfo> GetRDSHostInfo(const Credentials& creds, const core::Context& ctx) {
  // Run on a task of its own, so a shut-down does not wait out a lookup that
  // the name servers leave unanswered (the resolver's own time, seconds per
  // server); an abandoned one ends on its own.
  static auto* calls = new core::BoundedCalls<core::Result<AWSHostInfo>>("rds-identify", 4);
  auto r = calls->Run([creds] { return GetRDSHostInfo(creds); }, std::nullopt, &ctx);
  if (r) return **r;
  if (ctx.IsDone()) return r.error();
  // No thread to be had for it (the thread or memory limit) is a passing
  // state as well.
  return ErrTemporary().WrapAs("identifying the RDS host: " + r.error().text());
}

std::optional<core::Result<AWSHostInfo>> WaitForRDSHostInfo(const Credentials& creds, const core::Context& ctx,
                                                            core::Clock& clock,
                                                            const std::function<void(const core::Error&)>& told) {
  bool said = false;
  return common::RetryWhilePassing<AWSHostInfo>(
      ctx, clock, [&] { return GetRDSHostInfo(creds, ctx); }, TemporaryFailure,
      [&](const core::Error& e) {
        if (said) return;
        said = true;
        if (told) told(e);
      });
}

}  // namespace agents::aws::host
