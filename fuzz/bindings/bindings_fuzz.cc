// bindings_fuzz.cc: the listen-binding parser on arbitrary text (the option
// may come from a configuration file): no crash, and a parsed value prints
// back to a text that parses to the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "agents/sys/ps/ps.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto b = agents::sys::ps::ParseBindings(text, /*resolve=*/false);
  if (b) {
    if (b->GetRawBinds().empty()) abort();
    auto again = agents::sys::ps::ParseBindings(b->String(), /*resolve=*/false);
    if (!again || !again->Equal(*b)) abort();
  }
  return 0;
}
