// connect_candidates_fuzz.cc: the binding text (an option, possibly from a
// configuration file) and the credentials (from a file or the service) are
// outside input: ranking and pruning must not crash, every candidate carries
// a host and a port, and its masked form hides the password.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "agents/common/candidates/candidates.h"
#include "agents/common/candidates/neterr.h"

namespace cand = agents::common::candidates;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  // Fields separated by '\n': binding, host, port, user, pass, source.
  std::string f[6];
  for (int i = 0; i < 6; ++i) {
    size_t nl = in.find('\n');
    f[i] = std::string(in.substr(0, nl));
    in = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
  }
  auto creds = std::make_shared<cand::Creds>(
      cand::Creds{{"host", f[1]}, {"port", f[2]}, {"user", f[3]}, {"pass", f[4]}, {"source", f[5]}});
  auto list = cand::PrioritizedEndpointVariations(creds, f[0], {"postgres"}, {""});
  for (size_t i = 0; i < list.size(); ++i) {
    if (!list[i]) abort();
    if (cand::Get(*list[i], "host").empty() || cand::Get(*list[i], "port").empty()) abort();
    // The masked form keeps every field but the password.
    auto masked = cand::MaskPass(*list[i]);
    if (masked.at("pass") != "****" && masked.at("pass") != "***") abort();
  }
  if (!list.empty()) {
    cand::PruneEndpoints(list, 0, cand::MakeNetOpError("dial", "x", core::Error("connection refused")));
    cand::PruneEndpoints(list, list.size() - 1, cand::MakeNetOpError("dial", "x", cand::MakeDnsError("h", "no such host")));
  }
  return 0;
}
