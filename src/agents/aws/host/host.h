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

#include "core/clock.h"
#include "core/context.h"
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

// Fails with an error TemporaryFailure() takes when the host's CNAME chain
// could not be read for the moment and the credentials name no instance:
// the host may well be RDS, and asking again later may tell.
core::Result<AWSHostInfo> GetRDSHostInfo(const Credentials& creds);

// GetRDSHostInfo on a task of its own, waited for only until ctx (a
// shut-down) ends; its error then. No thread for it is a passing failure.
core::Result<AWSHostInfo> GetRDSHostInfo(const Credentials& creds, const core::Context& ctx);

// Whether a failure of GetRDSHostInfo or of a CNAME lookup may go away: the
// resolver could not answer for now (no name server answered, a server
// failure, a query timed out). A name that does not exist, or a host outside
// RDS, is a lasting answer.
bool TemporaryFailure(const core::Error& err);

// GetRDSHostInfo, asked again after common::NextRetryDelay waits (5, 10, 30,
// then 61 s) on `clock` while it fails for the moment; `told` hears of the
// first such failure only (the caller says it once). A lasting answer ends
// the waits. None once ctx (a shut-down) has ended, also during a lookup:
// the caller then ends.
std::optional<core::Result<AWSHostInfo>> WaitForRDSHostInfo(const Credentials& creds, const core::Context& ctx,
                                                            core::Clock& clock,
                                                            const std::function<void(const core::Error&)>& told);

// What stands in front of "." + domain in `name` or in the first name of its
// CNAME chain that lies in the domain; empty when none does. A lookup that
// failed for the moment ends the walk: it is logged, or, with `passing`
// given, kept there for the caller to tell.
std::string hostInDomain(std::string_view domain, std::string_view name,
                         std::optional<core::Error>* passing = nullptr);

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
// "temporary failure in name resolution": no name server answered, or one
// failed; the same question may be answered later.
const core::Error& ErrTemporary();

// The canonical name at the end of `name`'s alias chain, or `name` itself
// when it has no alias. Errors Is(ErrNoSuchHost()) for a name that does not
// exist, Is(ErrTemporary()) or Is(core::ErrTimeout()) for a resolver that
// could not answer for now; others are logged by the walk.
using CnameLookup = std::function<core::Result<std::string>(std::string_view name)>;

// The error of a failed resolver query for `name`, by the resolver's h_errno:
// HOST_NOT_FOUND is ErrNoSuchHost, NO_RECOVERY ErrInvalidName, TRY_AGAIN and
// NETDB_INTERNAL (the resolver's own failure, such as no memory or no file
// descriptor) Is(ErrTemporary()); any other is a plain error. NO_DATA is no
// failure: the name has no such record.
core::Error ResolverFailure(std::string_view name, int h_errno_value);

// The resolver's lookup: res_query for CNAME records, one hop at a time, at
// most kMaxCnameHops hops. IP literals are answered with themselves.
core::Result<std::string> ResolverCname(std::string_view name);

// Whether the system's hosts file lists `name` (whole, a final "." included,
// case folded): the system's resolver answers such a name there, asking no
// name server, so it has no alias whatever the name servers say or fail to
// say.
bool ListedInHostsFile(std::string_view name);
// Replaces the hosts file ListedInHostsFile reads ("/etc/hosts"; empty puts
// it back) and returns the one it replaced. Tests give their own, so they
// hold whatever the machine's file lists.
std::string SetHostsFile(std::string path);
// Whether the hosts file `text` lists `name` so: lines of an IP address and
// its names, "#" starting a comment; a line that starts with anything but an
// address names nothing.
bool HostsFileLists(std::string_view text, std::string_view name);

// The lookup hostInDomain uses (ResolverCname unless replaced). Tests put
// their own in, so no test ever sends a DNS query.
CnameLookup GetCnameLookup();
// Replaces the lookup; returns the one it replaced.
CnameLookup SetCnameLookup(CnameLookup lookup);

}  // namespace agents::aws::host
