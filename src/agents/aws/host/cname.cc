// cname.cc: the resolver's CNAME lookup, one alias at a time.
#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <netdb.h>
#include <netinet/in.h>
#include <resolv.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "agents/aws/host/host.h"
#include "core/ascii.h"
#include "core/bounded.h"
#include "core/readfile.h"

namespace agents::aws::host {
namespace {

// A DNS message over UDP holds at most 64 KiB.
constexpr int kAnswerBytes = 65536;

bool ipLiteral(const std::string& name) {
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, name.c_str(), buf) == 1 || inet_pton(AF_INET6, name.c_str(), buf) == 1;
}

struct Hop {
  bool alias = false;  // false: the name has no CNAME record
  std::string target;
};

// One CNAME query. NODATA ("the name exists, no such record") means the end
// of the chain.
core::Result<Hop> queryCname(const std::string& name) {
  std::vector<unsigned char> answer(kAnswerBytes);
  struct __res_state state {};
  // The resolver's own queries take a failed set-up for an internal error
  // (NETDB_INTERNAL), and so does this one.
  if (res_ninit(&state) != 0) return ResolverFailure(name, NETDB_INTERNAL);
  int n = res_nquery(&state, name.c_str(), ns_c_in, ns_t_cname, answer.data(),
                     static_cast<int>(answer.size()));
  int herr = state.res_h_errno;
  res_nclose(&state);
  if (n < 0) {
    if (herr == NO_DATA) return Hop{};
    return ResolverFailure(name, herr);
  }
  ns_msg msg;
  if (ns_initparse(answer.data(), n, &msg) != 0) {
    return core::Error("lookup " + name + ": malformed DNS answer");
  }
  int count = ns_msg_count(msg, ns_s_an);
  for (int i = 0; i < count; ++i) {
    ns_rr rr;
    if (ns_parserr(&msg, ns_s_an, i, &rr) != 0) {
      return core::Error("lookup " + name + ": malformed DNS answer");
    }
    if (ns_rr_type(rr) != ns_t_cname) continue;
    char target[NS_MAXDNAME];
    if (ns_name_uncompress(ns_msg_base(msg), ns_msg_end(msg), ns_rr_rdata(rr), target,
                           sizeof target) < 0) {
      return core::Error("lookup " + name + ": malformed CNAME record");
    }
    return Hop{true, std::string(target) + "."};
  }
  return Hop{};
}

// The resolver waits for a name server without a limit once a query goes
// over TCP (a server that answers with the truncation bit and then stalls
// holds it for ever), and the walk runs where it holds back the ticker's
// shut-down. So each query is a bounded call, given up after the time the
// resolver's own settings allow for a query over UDP (per-try timeout x tries
// x name servers, plus a second); an abandoned query finishes in the
// background.
constexpr int kMaxPending = 8;  // abandoned queries that may still hold a thread
core::BoundedCalls<core::Result<Hop>>& queries() {
  // Never freed: it outlives every walk.
  static auto* calls = new core::BoundedCalls<core::Result<Hop>>("cname-query", kMaxPending);
  return *calls;
}

std::chrono::seconds queryLimit() {
  struct __res_state state {};
  if (res_ninit(&state) != 0) return std::chrono::seconds(31);
  int servers = std::max(1, state.nscount);
  int secs = std::max(1, state.retrans) * std::max(1, state.retry) * servers;
  res_nclose(&state);
  return std::chrono::seconds(std::min(secs, 300) + 1);
}

core::Result<Hop> boundedQueryCname(const std::string& name) {
  auto deadline = std::chrono::steady_clock::now() + queryLimit();
  auto hop = queries().Run([name] { return queryCname(name); }, deadline, /*ctx=*/nullptr);
  if (!hop) {
    const core::Error& e = hop.error();
    if (e.Is(core::ErrTimeout())) return core::ErrTimeout().WrapAs("lookup " + name + ": i/o timeout");
    // Lookups still hanging hold every slot: so many name servers that do
    // not answer is a passing state too.
    if (e.Is(core::ErrTooManyCalls())) return ErrTemporary().WrapAs("lookup " + name + ": too many lookups in progress");
    // No thread to be had for the query (the thread or memory limit) says
    // nothing of the name, as a resolver set-up that failed for want of
    // memory does not: read as a lasting answer, it made the host "not RDS"
    // for the agent's life.
    if (core::IsResourceShortage(e)) return ErrTemporary().WrapAs("lookup " + name + ": " + e.text());
    return core::Error("lookup " + name + ": " + e.text());
  }
  return **hop;
}

// The file the system's resolver reads before any name server, and a bound
// far above any real one: a larger file is not read, and the name counts as
// not listed.
constexpr const char* kHostsFile = "/etc/hosts";
constexpr size_t kMaxHostsFile = 4 << 20;

std::mutex g_hosts_file_mu;
std::string& hostsFileSlot() {
  static auto* path = new std::string(kHostsFile);  // never freed: read until the exit
  return *path;
}

// The resolver splits a line's fields at C white space (isspace), so a form
// feed or vertical tab separates them as a blank does; the line feed has
// ended the line already.
bool blank(char c) { return core::IsAsciiSpace(c); }

}  // namespace

core::Error ResolverFailure(std::string_view name, int h_errno_value) {
  const std::string lookup = "lookup " + std::string(name);
  switch (h_errno_value) {
    case HOST_NOT_FOUND: return ErrNoSuchHost();
    case TRY_AGAIN: return ErrTemporary().WrapAs(lookup + ": server misbehaving or timed out");
    case NO_RECOVERY: return ErrInvalidName();
    // An internal error is the resolver's own: no memory, no file descriptor
    // or no resolv.conf read for the moment (a failed res_ninit too). It
    // says nothing of the name, and read as a lasting answer it made the
    // host "not RDS" for the agent's life.
    case NETDB_INTERNAL: return ErrTemporary().WrapAs(lookup + ": resolver internal error");
    default: return core::Error(lookup + ": resolver error " + std::to_string(h_errno_value));
  }
}

bool HostsFileLists(std::string_view text, std::string_view name) {
  // The name as asked, a final "." included: the system's resolver looks the
  // file up by the whole name, so "db." is answered there only by a line
  // naming "db." and "db" only by one naming "db" (in any case). Taken for
  // listed, a name the resolver asks the name servers about became a lasting
  // "not RDS" on their passing failure.
  if (name.empty()) return false;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    line = line.substr(0, line.find('#'));
    // An address, then its names; a line whose first field is no address
    // names nothing, as the resolver passes it over.
    bool address = true;
    for (size_t i = 0; i < line.size();) {
      while (i < line.size() && blank(line[i])) ++i;
      size_t j = i;
      while (j < line.size() && !blank(line[j])) ++j;
      if (j > i) {
        std::string_view field = line.substr(i, j - i);
        if (address) {
          if (!ipLiteral(std::string(field))) break;
          address = false;
        } else if (core::EqualFoldAscii(field, name)) {
          return true;
        }
      }
      i = j;
    }
  }
  return false;
}

std::string SetHostsFile(std::string path) {
  std::lock_guard<std::mutex> lock(g_hosts_file_mu);
  std::string old = std::move(hostsFileSlot());
  hostsFileSlot() = path.empty() ? std::string(kHostsFile) : std::move(path);
  return old;
}

bool ListedInHostsFile(std::string_view name) {
  std::string path;
  {
    std::lock_guard<std::mutex> lock(g_hosts_file_mu);
    path = hostsFileSlot();
  }
  auto text = core::ReadPlainFileBounded(path, kMaxHostsFile);
  return text && HostsFileLists(*text, name);
}

core::Result<std::string> ResolverCname(std::string_view name_view) {
  std::string name(name_view);
  if (name.empty()) return ErrInvalidName();
  if (ipLiteral(name)) return name;
  std::string current = name;
  for (int hop = 0; hop < kMaxCnameHops; ++hop) {
    auto h = boundedQueryCname(current);
    if (!h) {
      // A name further down the chain that vanished still ends the chain.
      if (hop > 0 && h.error().Is(ErrNoSuchHost())) return current;
      return h.error();
    }
    if (!h->alias) return current;
    current = h->target;
  }
  return core::Error("lookup " + name + ": CNAME chain longer than " +
                     std::to_string(kMaxCnameHops) + " names");
}

}  // namespace agents::aws::host
