// aggrsink_decode_fuzz.cc: hostile datagrams through both strict readers of
// the aggregator protocols; neither may crash or read past the datagram.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "testlib/aggrsink/decode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view d(reinterpret_cast<const char*>(data), size);
  (void)testlib::aggrsink::DecodeBinary(d);
  (void)testlib::aggrsink::DecodeBinary(d, 7735);
  (void)testlib::aggrsink::DecodeText(d);
  return 0;
}
