// binary.cc: binary frames.
#include "core/aggregator/binary.h"

#include <bit>

namespace core::aggregator {

namespace {

// Packs the longest run of leading observations that fits into one big-endian frame. It takes two
// passes: the first only measures, so the header's length and count are known before a byte is
// written.
void putBE(std::string& out, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

}  // namespace

size_t EncodeObservationsBinbuf(std::span<const core::telemetry::Observation> obs,
                                std::string& buf, size_t capacity) {
  size_t total = kFrameHeader;
  size_t n = 0;
  for (const auto& o : obs) {
    if (o.Name.size() > kMaxBinaryName) break;
    size_t next = total + kPointHeader + o.Name.size();
    if (next > capacity) break;
    total = next;
    ++n;
  }
  if (n == 0) return 0;
  buf.clear();
  buf.reserve(total);
  // Two points with 3-byte names give 16 + 13 + 13 = 42. Two bytes hold the total only while
  // capacity is at most 65535.
  putBE(buf, total, 2);
  putBE(buf, n, 2);
  putBE(buf, obs[0].Host, 8);
  putBE(buf, obs[0].Timestamp.Seconds(), 4);
  for (size_t i = 0; i < n; ++i) {
    const auto& o = obs[i];
    putBE(buf, std::bit_cast<uint64_t>(o.Value), 8);
    buf.push_back(static_cast<char>(o.Type));
    buf.push_back(static_cast<char>(o.Name.size()));
    buf.append(o.Name);
  }
  return n;
}

}  // namespace core::aggregator
