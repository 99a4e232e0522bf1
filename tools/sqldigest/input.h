// input.h: sqldigest's strict reading of its arguments and of statements from
// a stream, bounded so that an oversized statement is never held whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <istream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sqldigest {

// A hexadecimal number ("4014", "0x4014") that fits 32 bits; none otherwise.
std::optional<uint32_t> ParseHex32(std::string_view s);
// A decimal number of at least 0 that fits 64 bits; none otherwise.
std::optional<int64_t> ParseCount(std::string_view s);

// Reads one statement up to `sep` (not kept) into *out. A statement longer
// than `max` bytes is read to its end but not kept: *out is left empty and
// *too_long holds its length. False at the end of the input with nothing read.
bool ReadStatement(std::istream& in, char sep, size_t max, std::string* out,
                   std::optional<size_t>* too_long);

// Reads statements from a file descriptor in large blocks: per-byte reading
// through the standard streams cost more than digesting the statements.
// Next has ReadStatement's contract.
class BlockReader {
 public:
  static constexpr size_t kBlock = 1 << 20;
  explicit BlockReader(int fd) : fd_(fd), buf_(kBlock) {}
  bool Next(char sep, size_t max, std::string* out, std::optional<size_t>* too_long);
  // The errno of a failed read, 0 when none; a failed read ends the input.
  int Error() const { return err_; }

 private:
  bool fill();
  int fd_;
  std::vector<char> buf_;
  size_t pos_ = 0, end_ = 0;
  int err_ = 0;
};

}  // namespace sqldigest
