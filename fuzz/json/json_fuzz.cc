// json_fuzz.cc: arbitrary bytes through both JSON readers, strict and with
// trailing text allowed. The ordered reader is our own builder over the
// library's events, so it must accept exactly what the plain reader accepts
// and give the same value (a repeated key keeping its last value); a value
// read must read back the same from its own dump.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (bool trailing : {false, true}) {
    auto plain = core::ParseJson(text, trailing);
    auto ordered = core::ParseOrderedJson(text, trailing);
    if (plain.ok() != ordered.ok()) abort();
    if (!plain.ok()) continue;
    auto back = core::ParseJson(core::DumpJson(*plain));
    if (!back.ok() || *back != *plain) abort();
    auto from_ordered = core::ParseJson(core::DumpJson(*ordered));
    if (!from_ordered.ok() || *from_ordered != *plain) abort();
  }
  return 0;
}
