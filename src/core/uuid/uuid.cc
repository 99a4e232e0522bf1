// uuid.cc: random ids with a retried random source.
#include "core/uuid/uuid.h"

#include <vector>

#include "core/hash.h"

namespace core::uuid {

Result<std::string> RandFrom(const RandomSource& source, size_t n) {
  std::vector<uint8_t> bytes(n);
  std::optional<Error> last;
  for (int attempt = 0; attempt < kRandomAttempts; ++attempt) {
    Status st = source(bytes);
    if (st) return HexEncode(bytes);
    last = st.error();
  }
  // The loop returns on the first success, so getting here means each attempt stored its error;
  // last is set only because kRandomAttempts is at least 1.
  return last->Wrap("random id");
}

Result<std::string> Rand(size_t n) { return RandFrom(RandomBytes, n); }

}  // namespace core::uuid
