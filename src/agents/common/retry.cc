// retry.cc: the growing waits between repeated attempts.
#include "agents/common/retry.h"

#include <array>
#include <chrono>

namespace agents::common {

// Looks the wait up in a fixed table: n = 2 gives 30 s, n = 9 is past the end and gives the last
// entry, 61 s.
core::Duration NextRetryDelay(int64_t n) {
  using std::chrono::seconds;
  static constexpr std::array<seconds, 4> kTable = {seconds(5), seconds(10), seconds(30), seconds(61)};
  if (n < 0) return core::Duration(0);
  if (n >= static_cast<int64_t>(kTable.size())) return kTable.back();
  return kTable[static_cast<size_t>(n)];
}

}  // namespace agents::common
