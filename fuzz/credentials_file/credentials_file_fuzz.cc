// credentials_file_fuzz.cc: the credentials-file parser on arbitrary bytes (the
// file is written by people and tools): no crash; a failed load leaves no
// entry; a loaded one answers lookups with copies of its entries.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "agents/metricagent/credentials/credentials.h"

namespace cr = agents::metricagent::credentials;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto l = cr::ParseCredsContainer(text);
  if (!l.status.ok()) {
    if (l.container.Len() != 0) abort();
    return 0;
  }
  for (cr::HostPort hp : {cr::HostPort{"", ""}, cr::HostPort{"*", "*"}, cr::HostPort{"127.0.0.1", "5432"}}) {
    auto c = l.container.GetCredsForHostPort(hp);
    if (!c) continue;
    auto again = l.container.GetCredsForHostPort(hp);
    (*c)["pass"] = "changed";
    if (again && again->count("pass") && (*again)["pass"] == "changed" && text.find("changed") == std::string_view::npos) {
      abort();  // the lookup handed out the container's own map
    }
  }
  return 0;
}
