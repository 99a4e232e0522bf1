// binary.h: the aggregator's binary protocol: big-endian frames of points,
// one frame per datagram.
//
//   frame:  u16 length (header included) | u16 count | u64 host | u32 second | points
//   point:  f64 value bits | u8 type | u8 name length | name
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "core/telemetry/telemetry.h"

namespace core::aggregator {

inline constexpr size_t kFrameHeader = 16;
inline constexpr size_t kPointHeader = 10;
// The largest datagram that every IPv4 path delivers unfragmented (576 bytes
// less the largest IP and the UDP header): a lost fragment loses the frame.
inline constexpr size_t kPacketFrameCapacity = 508;
// Frames on a stream are not bound by datagrams, only by the aggregator's
// read buffer.
inline constexpr size_t kStreamFrameCapacity = 7735;
// The name length has one byte.
inline constexpr size_t kMaxBinaryName = 255;

// Encodes as many observations from the front of `obs` as fit in
// `capacity` bytes into one frame in `buf` (replacing its content) and
// returns how many. Host and second come from the first. A point whose name
// is longer than kMaxBinaryName never fits: the one-byte length could not
// describe it. Returns 0, leaving buf unchanged, when the first point does
// not fit.
size_t EncodeObservationsBinbuf(std::span<const core::telemetry::Observation> obs,
                                std::string& buf, size_t capacity);

}  // namespace core::aggregator
