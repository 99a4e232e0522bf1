// decode.h: strict readers of the aggregator's two wire protocols, as the
// local aggregator reads them. Any deviation from the format is an error, so
// a test that feeds a sender's datagrams through them checks every byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace testlib::aggrsink {

struct Metric {
  uint64_t host = 0;
  uint32_t second = 0;  // 0 in the text protocol, which carries none
  std::string name;
  double value = 0;     // as sent: a text 't' value is in microseconds
  char type = 0;
  bool operator==(const Metric&) const = default;
};

// One binary frame filling the whole datagram: the length prefix equal to
// the datagram's size and at most `max_size`, the count equal to the points
// read, each type one of "cdgt", no trailing bytes.
core::Result<std::vector<Metric>> DecodeBinary(std::string_view datagram, size_t max_size = 508);

// One text datagram: lines "[HOST ]NAME VALUE TYPE" separated by single
// newlines, values in plain decimal form ("NaN", "+Inf", "-Inf"; a 't'
// value followed by "us"), and cut as the sender cuts: a datagram ending in
// a newline holds at most 508 bytes; one that does not reached 508 bytes or
// more with its last line only.
core::Result<std::vector<Metric>> DecodeText(std::string_view datagram);

}  // namespace testlib::aggrsink
