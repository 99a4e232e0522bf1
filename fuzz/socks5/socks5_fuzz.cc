// socks5_fuzz.cc: the SOCKS5 connect-reply parser on arbitrary bytes: it must
// never read past its input, and must consume exactly one reply on success.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "xnet/proxy/socks5_wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  xnet::proxy::MemoryReader r(data, size);
  auto st = xnet::proxy::ReadConnectReply(r, "127.0.0.1:1080");
  if (st.ok()) {
    // 4 header bytes, the bound address (4, 16 or 1 + length) and 2 port bytes.
    size_t need = 0;
    switch (data[3]) {
      case 1: need = 4 + 4 + 2; break;
      case 4: need = 4 + 16 + 2; break;
      case 3: need = 4 + 1 + data[4] + 2; break;
      default: abort();
    }
    if (data[1] != 0 || r.consumed() != need) abort();
  }
  return 0;
}
