// zel_fault_file_fuzz.cc: hostile fault-file texts decoded into events; a
// decoded event must write again as a fault file.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "agents/zel/tracker/fault_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto e = agents::zel::tracker::DecodeFaultFile(text);
  if (e.ok() && !agents::zel::tracker::FaultFileText(*e).ok()) __builtin_trap();
  return 0;
}
