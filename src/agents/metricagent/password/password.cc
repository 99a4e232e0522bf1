// password.cc: random passwords from the system generator.
#include "agents/metricagent/password/password.h"

#include <sys/random.h>

#include <cerrno>
#include <vector>

namespace agents::metricagent::password {

std::string FromBytes(std::span<const uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size());
  // The mask gives 0 to 63, one index for each of the 64 characters. Four byte values map to each,
  // so none is favoured: 0xC1 becomes 1, "b".
  for (uint8_t b : bytes) out.push_back(kAlphabet[b & 0x3f]);
  return out;
}

core::Result<std::string> Generate(size_t n) {
  std::vector<uint8_t> buf(n);
  size_t got = 0;
  // getrandom may return fewer bytes than asked for or be interrupted by a signal, so the loop
  // continues after the bytes already filled.
  while (got < n) {
    ssize_t r = getrandom(buf.data() + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return core::ErrnoError("getrandom", errno);
    }
    got += static_cast<size_t>(r);
  }
  return FromBytes(buf);
}

}  // namespace agents::metricagent::password
