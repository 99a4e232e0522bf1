// host_tags_fuzz.cc: tag cleaning on arbitrary keys and values (cloud tags
// come from outside): cleaned texts hold only the allowed characters, keys
// are unique and never empty.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>

#include "agents/tags/tags.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string in(reinterpret_cast<const char*>(data), size);
  std::vector<api_client::Tag> tags;
  // Pairs separated by '\n', key and value by '='.
  size_t b = 0;
  while (b <= in.size()) {
    size_t e = in.find('\n', b);
    if (e == std::string::npos) e = in.size();
    std::string line = in.substr(b, e - b);
    size_t eq = line.find('=');
    tags.push_back({line.substr(0, eq), eq == std::string::npos ? "" : line.substr(eq + 1)});
    b = e + 1;
  }
  auto out = agents::tags::CleanTags(tags);
  std::set<std::string> keys;
  auto ok = [](const std::string& s) {
    for (unsigned char c : s) {
      bool allowed = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                     c == '.' || c == ',' || c == ':' || c == '_' || c == '#' || c == '-';
      if (!allowed) return false;
    }
    return true;
  };
  for (auto& t : out) {
    if (t.Key.empty() || !ok(t.Key) || !ok(t.Value) || !keys.insert(t.Key).second) abort();
  }
  return 0;
}
