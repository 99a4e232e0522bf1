// candidates.cc: building, ranking and pruning a connection pass's candidate list.
#include "agents/common/candidates/candidates.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <set>
#include <utility>

#include "agents/common/candidates/neterr.h"
#include "core/ascii.h"
#include "core/format.h"
#include "core/split.h"
#include "log/log.h"
#include "xnet/addr.h"

namespace agents::common::candidates {

namespace {

constexpr std::array<std::string_view, 10> kWildcardHosts = {
    "localhost", "127.0.0.1", "0.0.0.0", "%", "'%'", "[::]", "::1", "[::1]", "::", "0"};
// The subset of the wildcard names that can be dialled as they stand; HostVariations keeps such a
// name and puts it first.
constexpr std::array<std::string_view, 3> kLocalHosts = {"localhost", "127.0.0.1", "::1"};
// The order in which the local names are tried.
constexpr std::array<std::string_view, 3> kLocalHostOrder = {"127.0.0.1", "::1", "localhost"};

// The port of a binding item that belongs to a cluster's replication, not to
// its SQL clients; ignored when other items exist.
constexpr std::string_view kReplicationPort = "4567";

std::string get(const Creds& m, const std::string& key) { return Get(m, key); }

// False for the empty string, so a lone sign in parsePort is rejected.
bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The port as a decimal number: valid for 1..65535. The 16-bit value of any
// number that parses is what binding items are compared with.
struct PortValue {
  bool valid = false;
  // Filled even when valid is false: "70000" gives 4464 (70000 - 65536) and "-1" gives 65535.
  // Whoever compares it must also check valid.
  uint16_t value = 0;
};
PortValue parsePort(std::string_view port) {
  PortValue out;
  std::string_view digits = port;
  bool neg = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    neg = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (!allDigits(digits)) return out;
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // A number too large for 64 bits ends here, with value 0 and valid false.
  if (ec != std::errc() || p != digits.data() + digits.size()) return out;
  out.value = static_cast<uint16_t>(neg ? (0 - v) : v);
  out.valid = !neg && v >= 1 && v <= 65535;
  return out;
}

// Adds each not yet seen variation of host, once with the given port and once with the item's port
// when that differs. A host in seen is skipped for both ports, so it gets its entries from the
// first item that brings it.
void addHostVariations(std::set<std::string>& seen, Candidates& out, const Creds& base,
                       std::string_view host, const std::string& given_port,
                       const std::string& item_port) {
  for (auto& h : HostVariations(host)) {
    if (!seen.insert(h).second) continue;
    if (!given_port.empty()) out.push_back(Variation(base, {{"host", h}}));
    if (!item_port.empty() && item_port != given_port) {
      out.push_back(Variation(base, {{"host", h}, {"port", item_port}}));
    }
  }
}

}  // namespace

std::string Get(const Creds& creds, const std::string& key) {
  auto it = creds.find(key);
  return it == creds.end() ? std::string() : it->second;
}

bool IsWildcardHost(std::string_view host) {
  return std::find(kWildcardHosts.begin(), kWildcardHosts.end(), host) != kWildcardHosts.end();
}

bool IsLocalHost(std::string_view host) {
  return std::find(kLocalHosts.begin(), kLocalHosts.end(), host) != kLocalHosts.end();
}

std::vector<std::string> HostVariations(std::string_view host) {
  if (host.empty()) return {};
  if (!IsWildcardHost(host)) return {std::string(host)};
  std::vector<std::string> out;
  if (IsLocalHost(host)) out.emplace_back(host);
  for (auto h : kLocalHostOrder) {
    if (h != host) out.emplace_back(h);
  }
  return out;
}

// Works on a full copy, so candidates never share a map, and keys that are not in changes, such as
// "source", carry over from base.
CredsPtr Variation(const Creds& base, const Creds& changes) {
  auto out = std::make_shared<Creds>(base);
  for (const auto& [k, v] : changes) (*out)[k] = v;
  return out;
}

std::vector<HostPort> ParseBindings(std::string_view bindings) {
  std::vector<HostPort> out;
  for (auto item : core::Split(bindings, ",")) {
    // "(.*):(\d+)" searched anywhere in the item, the first group greedy: the
    // last ':' that is followed by a digit; the port is the digit run there.
    for (size_t i = item.size(); i-- > 0;) {
      // Skips colons without a digit after them. "[::1]:5432" thus splits into "[::1]" and "5432",
      // ":5432" has an empty host, and an item with no such colon adds nothing.
      if (item[i] != ':' || i + 1 >= item.size() || item[i + 1] < '0' || item[i + 1] > '9') continue;
      size_t end = i + 1;
      while (end < item.size() && item[end] >= '0' && item[end] <= '9') ++end;
      out.push_back({std::string(item.substr(0, i)), std::string(item.substr(i + 1, end - i - 1))});
      break;
    }
  }
  return out;
}

Candidates EndpointVariations(const CredsPtr& creds, std::string_view bindings) {
  Candidates out;
  std::set<std::string> seen{""};
  const std::string host = get(*creds, "host");
  const std::string port = get(*creds, "port");
  // Only a complete endpoint is a candidate by itself. Marking its host as seen keeps
  // addHostVariations from repeating it, which is why its pairing with the item's port is added
  // separately below.
  if (!host.empty() && !port.empty()) {
    out.push_back(creds);
    seen.insert(host);
  }
  const bool several = bindings.find(',') != std::string_view::npos;
  for (const auto& item : ParseBindings(bindings)) {
    if (item.port == kReplicationPort && several) continue;
    addHostVariations(seen, out, *creds, host, port, item.port);
    // Not compared with earlier entries: two items with the same port give
    // this entry twice (a repeat costs one more attempt, nothing else).
    if (!item.port.empty() && item.port != port && !host.empty()) {
      out.push_back(Variation(*creds, {{"port", item.port}}));
    }
    if (item.host != host) addHostVariations(seen, out, *creds, item.host, port, item.port);
  }
  return out;
}

// The given pair leads and every user is combined with every password: a/x with users {a, b} and
// passwords {y} gives a/x, a/y, b/x, b/y. If neither is given, the lists are used alone, and an
// empty list then means no candidates.
Candidates CredentialVariations(const Creds& creds, const std::vector<std::string>& users,
                                const std::vector<std::string>& passwords) {
  const std::string user = get(creds, "user");
  const std::string pass = get(creds, "pass");
  std::vector<std::string> us, ps;
  const bool given = !user.empty() || !pass.empty();
  if (given) {
    us.push_back(user);
    ps.push_back(pass);
  }
  for (const auto& u : users) {
    // Without the given test, an empty name in the list would equal the empty user and be dropped,
    // though nothing had put it into us.
    if (!given || u != user) us.push_back(u);
  }
  for (const auto& p : passwords) {
    if (!given || p != pass) ps.push_back(p);
  }
  Candidates out;
  for (const auto& u : us) {
    for (const auto& p : ps) out.push_back(Variation(creds, {{"user", u}, {"pass", p}}));
  }
  return out;
}

Candidates DatabaseVariations(const Creds& creds, const std::vector<std::string>& dbs) {
  // Starts with the current database, so the result holds only alternatives, each once and in the
  // order of dbs.
  std::set<std::string> seen{get(creds, "db")};
  Candidates out;
  for (const auto& db : dbs) {
    if (seen.insert(db).second) out.push_back(Variation(creds, {{"db", db}}));
  }
  return out;
}

uint32_t EndpointScoreAPI(const Creds& base, const Creds& candidate) {
  const std::string bhost = get(base, "host");
  const std::string chost = get(candidate, "host");
  // The base weight decides what ranks first. With 256, the host tiers (256, 192, 64, 0) lie
  // further apart than the 49 points that port and credentials can add, so the host dominates.
  // With 8, host and port together reach at most 9, less than the 16 between credential tiers, so
  // the credentials dominate.
  const uint32_t b = IsWildcardHost(bhost) ? 8 : 256;
  const uint32_t p = get(candidate, "port") == get(base, "port") ? 1 : 0;
  uint32_t score;
  if (chost == bhost) {
    score = b + p;
  } else if (chost.find(':') != std::string::npos) {
    // The order of these tests matters: an address with a colon gets no host points, even if it
    // also contains dots.
    score = p;
  } else if (chost.find('.') != std::string::npos) {
    score = b / 4 + p;
  } else {
    score = b / 2 + b / 4 + p;
  }
  if (get(candidate, "user") == get(base, "user")) {
    score += get(candidate, "pass") == get(base, "pass") ? 48 : 32;
  } else if (get(candidate, "pass").empty()) {
    score += 16;
  }
  return score;
}

BindingMatch HostPortMatchesBinding(std::string_view bindings, std::string_view host,
                                    std::string_view port) {
  const PortValue pv = parsePort(port);
  // The binding items are read as canonical addresses: a host that is an
  // address compares in that form too. A binding item's own host keeps its
  // brackets ("[2001:db8::9]"), and a host may be written in full
  // ("0:0:0:0:0:0:0:1"); as typed, neither would ever match its item.
  std::string canonical = xnet::GetIPStr(host);
  if (canonical.empty()) canonical = std::string(host);
  const std::string want = IsLocalHost(canonical) ? std::string("127.0.0.1") : canonical;
  bool host_matched = false, port_matched = false, found = false;
  for (auto raw : core::Split(bindings, ",")) {
    auto item = core::TrimAsciiSpace(raw);
    if (item.empty()) continue;
    auto [addr, item_port] = xnet::GetIPandPortStr(item);
    const std::string cmp = IsWildcardHost(addr) ? std::string("127.0.0.1") : addr;
    const bool h = cmp == want;
    const bool p = item_port == pv.value;
    host_matched = host_matched || h;
    port_matched = port_matched || p;
    if (h && p) {
      found = true;
      // Nothing is lost by stopping here, since all three flags are now true.
      break;
    }
  }
  return {host_matched, port_matched && pv.valid, found && pv.valid};
}

uint32_t EndpointScoreBinding(std::string_view bindings, const Creds& candidate) {
  const std::string host = get(candidate, "host");
  const BindingMatch m = HostPortMatchesBinding(bindings, host, get(candidate, "port"));
  uint32_t score = m.port ? 1 : 0;
  if (!m.host) return score;
  auto pos = std::find(kLocalHostOrder.begin(), kLocalHostOrder.end(), host);
  score += pos == kLocalHostOrder.end() ? 2 : (16u >> (pos - kLocalHostOrder.begin()));
  if (m.both) score += 32;
  return score;
}

// Builds endpoints, crosses them with credentials, then sorts by score. Entries from a "file"
// source keep their own credentials, so users and passwords are not tried for them.
Candidates PrioritizedEndpointVariations(const CredsPtr& creds, std::string_view bindings,
                                         const std::vector<std::string>& users,
                                         const std::vector<std::string>& passwords) {
  struct Scored {
    CredsPtr creds;
    uint64_t score;
  };
  std::vector<Scored> scored;
  const std::string source = get(*creds, "source");
  const bool by_binding = source == "environment" && !bindings.empty();
  for (auto& ep : EndpointVariations(creds, bindings)) {
    if (source == "file") {
      // EndpointScoreAPI stays below 65536 (at most 257 + 48 = 305), so the binding score decides
      // and the API score only breaks ties.
      uint64_t s = EndpointScoreAPI(*creds, *ep) + 65536ull * EndpointScoreBinding(bindings, *ep);
      scored.push_back({ep, s});
      continue;
    }
    for (auto& cv : CredentialVariations(*ep, users, passwords)) {
      uint64_t s = EndpointScoreAPI(*creds, *cv);
      if (by_binding) s += 65536ull * EndpointScoreBinding(bindings, *cv);
      scored.push_back({cv, s});
    }
  }
  const bool any_given = !get(*creds, "host").empty() || !get(*creds, "port").empty() ||
                         !get(*creds, "user").empty() || !get(*creds, "pass").empty();
  // With nothing given there is nothing to resemble, so the build order stands. Otherwise the sort
  // must be stable, to keep that order among equal scores.
  if (any_given) {
    std::stable_sort(scored.begin(), scored.end(),
                     [](const Scored& a, const Scored& b) { return a.score > b.score; });
  }
  Candidates out;
  out.reserve(scored.size());
  for (auto& s : scored) out.push_back(std::move(s.creds));
  return out;
}

// Clears later entries that would fail for the same reason. They are reset, not erased, so the
// caller's index stays right, but the caller must skip null entries. The entry at index itself is
// left alone.
void PruneEndpoints(Candidates& list, size_t index, const core::Error& err) {
  if (index >= list.size() || !list[index]) return;
  const std::string host = get(*list[index], "host");
  const std::string port = get(*list[index], "port");
  bool same_port = false;
  if (const auto* op = err.As<NetOpError>()) {
    if (!op->cause) return;
    if (op->cause->As<DnsError>() != nullptr) {
      logging::Debugf("DNS error trying to connect to %s", host);
      // A name that does not resolve fails on every port, so the host alone is compared; a refusal
      // below condemns only that host and port.
      for (size_t i = index + 1; i < list.size(); ++i) {
        if (list[i] && get(*list[i], "host") == host) list[i].reset();
      }
      return;
    }
    if (!IsRefused(*op->cause)) return;
    same_port = true;
  } else if (const auto* ue = err.As<UrlError>()) {
    if (!ue->cause || !IsRefused(*ue->cause)) return;
    same_port = true;
  }
  // Errors of other types arrive here with the flag unset and prune nothing.
  if (!same_port) return;
  logging::Debugf("Connection refused trying to connect to %s:%s", host, port);
  for (size_t i = index + 1; i < list.size(); ++i) {
    if (list[i] && get(*list[i], "host") == host && get(*list[i], "port") == port) list[i].reset();
  }
}

Creds MaskPass(const Creds& creds) {
  Creds out = creds;
  // Three stars stand for an empty password and four for a set one, whatever its length. A missing
  // key is not added.
  if (auto it = out.find("pass"); it != out.end()) it->second = it->second.empty() ? "***" : "****";
  return out;
}

// A missing password is masked like an empty one. With mask false, the password appears in clear
// text.
std::string LoggingDSN(const Creds& creds, bool mask) {
  std::string pass = get(creds, "pass");
  if (mask) pass = pass.empty() ? "***" : "****";
  return core::Sprintf("%s:%s@%s:%s/%s", get(creds, "user"), pass, get(creds, "host"),
                       get(creds, "port"), get(creds, "db"));
}

void LogConnSuccess(const Creds& creds, size_t variation, std::string_view given_db,
                    std::string_view suffix) {
  std::string extra(suffix);
  // Connecting to "postgres" when no database was given adds " (original db was <empty>)" before
  // the suffix.
  if (get(creds, "db") != given_db) {
    extra = core::Sprintf(" (original db was %s)%s", given_db.empty() ? "<empty>" : given_db, suffix);
  }
  if (variation != 0) {
    logging::Printf("(variation %d) authenticated with creds %s%s", variation, LoggingDSN(creds, true),
                    extra);
  } else {
    logging::Printf("authenticated with creds %s%s", LoggingDSN(creds, true), extra);
  }
}

void LogConnFailure(std::string_view prefix, std::string_view suffix, const Creds& creds,
                    const core::Error& err) {
  logging::Warnf("%s%s with %s: %s%s", prefix, LoggingDSN(creds, true), ErrorTypeName(err),
                 err.text(), suffix);
}

// Lists key names only, with a star after those whose value is empty: an empty host and port 5432
// give "(host*,port)". No value enters the text.
std::string KeySummary(const Creds& creds) {
  std::string out = "(";
  bool first = true;
  for (const auto& [k, v] : creds) {  // std::map: byte order
    if (!first) out += ",";
    first = false;
    out += k;
    if (v.empty()) out += "*";
  }
  return out + ")";
}

}  // namespace agents::common::candidates
