// host.h: identification of the RDS instance or Aurora cluster behind the
// database connection: from the endpoint name (or a name of its CNAME chain)
// inside the RDS domain, else from the identifier given with the credentials.
//
//   auto info = host::GetRDSHostInfo(creds);   // creds["host"], ["awsRDSInstanceId"], ["awsRegion"]
//   if (!info) ... not an RDS resource we can name ...
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/format.h"
#include "core/result.h"

namespace agents::aws::host {

// The connection's settings as the connect loop settled on them; a missing
// key reads as empty.
using Credentials = std::map<std::string, std::string>;

inline constexpr std::string_view kRDSDomain = "rds.amazonaws.com";
inline constexpr std::string_view kRDSNamespace = "AWS/RDS";
// A longer alias chain is taken for a loop: the walk ends there, so a
// misconfigured zone cannot hold up the start-up.
inline constexpr int kMaxCnameHops = 16;

struct AWSHostInfo {
  std::string AccountID;     // never filled here
  std::string Region;        // may be empty
  std::string Instance;      // instance identifier, or cluster identifier when Cluster
  std::string InstanceType;  // never filled here
  std::string CwNamespace;   // "AWS/RDS"
  bool Cluster = false;

  bool operator==(const AWSHostInfo&) const = default;
  bool operator<(const AWSHostInfo& o) const;
};
void FormatValue(core::FmtState& st, const AWSHostInfo& h);
inline const char* FormatTypeName(const AWSHostInfo*) { return "host.AWSHostInfo"; }

core::Result<AWSHostInfo> GetRDSHostInfo(const Credentials& creds);

// What stands in front of "." + domain in `name` or in the first name of its
// CNAME chain that lies in the domain; empty when none does.
std::string hostInDomain(std::string_view domain, std::string_view name);

// A record for the identifier under `key`, when that identifier is valid.
std::optional<AWSHostInfo> awsHostFromCredentials(const Credentials& creds, std::string_view key,
                                                  std::string_view cw_namespace);

// The RDS rules for an instance identifier; the first broken one is the error.
core::Status validInstanceIdentifier(std::string_view id);

// --- CNAME lookups -------------------------------------------------------

// "no such host": the name does not exist. Ends a walk silently.
const core::Error& ErrNoSuchHost();
// "invalid domain name": the name cannot be asked for. Ends a walk silently.
const core::Error& ErrInvalidName();

// The canonical name at the end of `name`'s alias chain, or `name` itself
// when it has no alias. Errors Is(ErrNoSuchHost()) for a name that does not
// exist; others are logged by the walk.
using CnameLookup = std::function<core::Result<std::string>(std::string_view name)>;

// The resolver's lookup: res_query for CNAME records, one hop at a time, at
// most kMaxCnameHops hops. IP literals are answered with themselves.
core::Result<std::string> ResolverCname(std::string_view name);

// The lookup hostInDomain uses (ResolverCname unless replaced). Tests put
// their own in, so no test ever sends a DNS query.
CnameLookup GetCnameLookup();
// Replaces the lookup; returns the one it replaced.
CnameLookup SetCnameLookup(CnameLookup lookup);

}  // namespace agents::aws::host
