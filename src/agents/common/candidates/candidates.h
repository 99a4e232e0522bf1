// candidates.h: the connection candidates of one connection pass. From one
// credentials map and the monitored server's listen addresses (the binding
// text, "host:port,host:port") a driver gets an ordered list of parameter
// maps to try: the given parameters, other names of the local host, the
// server's listen hosts and ports, and other users and passwords, ranked by
// closeness to what was given and, for some credential sources, by a match
// with the listen addresses.
//
//   auto list = candidates::PrioritizedEndpointVariations(creds, binding, {"postgres"}, {""});
//   for (size_t i = 0; i < list.size(); ++i) {
//     if (!list[i]) continue;                               // pruned
//     auto conn = open(*list[i]);
//     if (conn) { candidates::LogConnSuccess(*list[i], i, (*creds)["db"], ""); break; }
//     candidates::PruneEndpoints(list, i, conn.error());   // see neterr.h
//     candidates::LogConnFailure("connection failed for ", "", *list[i], conn.error());
//   }
//
// Passwords never reach a log line: MaskPass and LoggingDSN(.., true) show a
// set password as "****" and an empty one as "***".
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace agents::common::candidates {

using Creds = std::map<std::string, std::string>;
// A candidate is shared, not copied: the first candidate may be the caller's
// own map, so that a driver's rewrite of it (of "db", say) reaches the caller.
using CredsPtr = std::shared_ptr<Creds>;
// Pruned candidates are null entries; the list keeps its length and order.
using Candidates = std::vector<CredsPtr>;

// The value of key, empty when absent.
std::string Get(const Creds& creds, const std::string& key);

// One parsed binding item.
struct HostPort {
  std::string host;
  std::string port;
  bool operator==(const HostPort&) const = default;
};

// Host texts that stand for this machine or for any address.
bool IsWildcardHost(std::string_view host);
// "localhost", "127.0.0.1", "::1".
bool IsLocalHost(std::string_view host);

// The host texts to try for one host: none for an empty host; a host that
// stands for no local or any-address gives itself; a local name gives itself
// then the other local names; an any-address gives the local names.
std::vector<std::string> HostVariations(std::string_view host);

// A copy of base with the entries of changes written over it.
CredsPtr Variation(const Creds& base, const Creds& changes);

// The items of a binding text that have the form "<host>:<digits>" (the port
// is the last digit run after a ':'; "[::1]:5432" gives the host "[::1]").
std::vector<HostPort> ParseBindings(std::string_view bindings);

// The host and port alternatives of creds, in generation order; the first is
// creds itself when it has a host and a port.
Candidates EndpointVariations(const CredsPtr& creds, std::string_view bindings);

// One map per user and password pair, users outer.
Candidates CredentialVariations(const Creds& creds, const std::vector<std::string>& users,
                                const std::vector<std::string>& passwords);

// One map per database name not yet tried (creds' own "db" counts as tried).
Candidates DatabaseVariations(const Creds& creds, const std::vector<std::string>& dbs);

// Closeness of a candidate to the given parameters (at most 305).
uint32_t EndpointScoreAPI(const Creds& base, const Creds& candidate);

struct BindingMatch {
  bool host = false;  // some item has the candidate's host
  bool port = false;  // some item has its port, and the port is valid
  bool both = false;  // one item has both, and the port is valid
};
BindingMatch HostPortMatchesBinding(std::string_view bindings, std::string_view host,
                                    std::string_view port);
// How well a candidate matches the listen addresses (at most 49).
uint32_t EndpointScoreBinding(std::string_view bindings, const Creds& candidate);

// The ordered candidates of one connection pass. users and passwords are
// extra ones the driver wants tried; credentials from the credentials file
// ("source" "file") are used with their own user and password only.
Candidates PrioritizedEndpointVariations(const CredsPtr& creds, std::string_view bindings,
                                         const std::vector<std::string>& users,
                                         const std::vector<std::string>& passwords);

// After the candidate at index failed with err: an unresolvable host removes
// every later candidate with that host, a refused connection every later one
// with that host and port. Other failures remove nothing.
void PruneEndpoints(Candidates& list, size_t index, const core::Error& err);

// A copy whose "pass" (when present) is "****" when set, "***" when empty.
Creds MaskPass(const Creds& creds);
// "user:pass@host:port/db"; with mask the password is "****" or "***".
std::string LoggingDSN(const Creds& creds, bool mask);
// INFO "authenticated with creds ..." ("(variation N) authenticated ..." for
// a later candidate), noting the original database when the driver changed it.
void LogConnSuccess(const Creds& creds, size_t variation, std::string_view given_db,
                    std::string_view suffix);
// WARN "<prefix><masked dsn> with <kind>: <error><suffix>".
void LogConnFailure(std::string_view prefix, std::string_view suffix, const Creds& creds,
                    const core::Error& err);

// The keys of a map, each followed by "*" when its value is empty, sorted,
// joined by "," and in parentheses: "(db,host,pass*,port,user)". Never values.
std::string KeySummary(const Creds& creds);

}  // namespace agents::common::candidates
