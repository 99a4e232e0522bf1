// text.h: the aggregator's text protocol: one line per point,
// "[HOST ]NAME VALUE TYPE", several lines per datagram.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace core::aggregator {

// A datagram is written once it holds this many bytes or more; 507 bytes is
// the most a datagram holds without being cut.
inline constexpr size_t kTextPacketLimit = 508;
// The largest UDP payload over IPv4 (65535 less the IP and UDP headers): a
// longer datagram is refused whole by the kernel (EMSGSIZE). A line that
// would carry a datagram past it goes in a datagram of its own, so that the
// lines buffered before it are not lost with it.
inline constexpr size_t kMaxTextDatagram = 65507;
// The text sender's buffer, made once; a sample's lines that outgrow it
// make it grow only for that sample.
inline constexpr size_t kTextBufferSize = 1016;

// The shortest decimal text that reads back as v, in plain positional form,
// never with an exponent ("1" followed by 21 zeros for 1e21, "0.00000015"
// for 1.5e-7, "3" for 3); "NaN", "+Inf" and "-Inf".
void AppendPlainFloat(std::string& out, double v);

// Appends the line of one point (no line end): the host id and a blank
// unless it is 0, the name (a blank or control byte in it written as '_',
// since those would split the line), a blank, the value (a 't' value in microseconds
// with "us" after it), a blank and the type letter. A type other than 'c',
// 'd', 'g' or 't' is a programming error: it panics with "unimplemented
// type" and the letter.
void EncodeObservation(uint64_t host, std::string_view name, double value, uint8_t type,
                       std::string& out);

}  // namespace core::aggregator
