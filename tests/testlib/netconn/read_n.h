// read_n.h: reads an exact count of bytes from a connection in a test.
#pragma once

#include <string>

#include "core/netconn.h"

namespace testlib {

// Reads exactly n bytes, or what came before the end of the stream or an
// error (the caller compares the result with what it expects).
inline std::string ReadN(core::NetConn& c, size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    auto r = c.Read(out.data() + got, n - got);
    if (!r) break;
    got += *r;
  }
  out.resize(got);
  return out;
}

}  // namespace testlib
