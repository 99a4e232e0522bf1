// wire.h: the integer, float and byte-string forms of the record stream, the
// bounded cursor that reads them, and the errors a stream can fail with.
//
// Unsigned integers below 128 are one byte; larger ones are one byte holding
// the negated number of value bytes (0xFF: one, 0xF8: eight) and the value in
// big-endian order without leading zero bytes. Signed integers are folded onto
// unsigned ones (0, -1, 1, -2 ... as 0, 1, 2, 3 ...). A float is its IEEE 754
// 64-bit pattern with the bytes reversed, written as an unsigned integer, so
// that small whole numbers (whose low mantissa bytes are zero) stay short.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace recstream {

// Fixed type numbers; every other type is numbered from kFirstUserType up.
inline constexpr int64_t kBoolType = 1;
inline constexpr int64_t kIntType = 2;
inline constexpr int64_t kUintType = 3;
inline constexpr int64_t kFloatType = 4;
inline constexpr int64_t kBytesType = 5;
inline constexpr int64_t kStringType = 6;
inline constexpr int64_t kComplexType = 7;
inline constexpr int64_t kInterfaceType = 8;
inline constexpr int64_t kFirstUserType = 64;

// The largest message either end accepts. The sniffer's samples carry one
// query text (cut at a few KiB) and a plan; 16 MiB leaves room for the largest
// plan while a hostile count can never make us reserve gigabytes.
inline constexpr uint64_t kMaxMessage = 16u << 20;
// Counts at or above this are not message lengths at all: the stream is out of
// step or not a record stream.
inline constexpr uint64_t kInvalidMessageLength = uint64_t{1} << 33;

// Sentinels. The texts that peers and logs see are more specific; compare
// with Is().
const core::Error& ErrCorrupt();        // malformed bytes
const core::Error& ErrUnexpectedEOF();  // the input ended inside a message or before a value
const core::Error& ErrTooLarge();       // a message above kMaxMessage
const core::Error& ErrTypeMismatch();   // a described type the local one cannot take
const core::Error& ErrOutOfRange();     // a number that does not fit its local field
const core::Error& ErrUnsupported();    // a local value the stream cannot carry

// Inside the parser a failure unwinds to the public operation as this
// exception; it never leaves the package.
struct Failure {
  core::Error err;
};
[[noreturn]] void Fail(const core::Error& err);
[[noreturn]] void FailCorrupt(std::string_view what);

// Appends wire forms to a growing buffer.
class Encoder {
 public:
  void Uint(uint64_t v);
  void Int(int64_t v);
  void Float(double v);
  void Bool(bool v) { Uint(v ? 1 : 0); }
  // Byte count, then the bytes.
  void String(std::string_view s);
  void Raw(std::string_view s) { buf_.append(s); }

  const std::string& buf() const { return buf_; }
  std::string Take() { return std::move(buf_); }
  size_t size() const { return buf_.size(); }

 private:
  std::string buf_;
};

// Reads wire forms from exactly one message (or one part of it); it can never
// read past its end: a short input fails with ErrCorrupt.
class Decoder {
 public:
  explicit Decoder(std::string_view in) : p_(in.data()), end_(in.data() + in.size()) {}

  uint64_t Uint();
  int64_t Int();
  double Float();
  uint8_t Byte();
  // A byte count and that many bytes, which must all be there.
  std::string_view String();
  // The next n bytes, which must all be there.
  std::string_view Take(uint64_t n);
  // An element count, each element needing at least min_bytes: a count the
  // rest of the message cannot hold is refused before anything is reserved.
  size_t Count(size_t min_bytes);

  size_t Left() const { return static_cast<size_t>(end_ - p_); }
  bool AtEnd() const { return p_ == end_; }

 private:
  const char* p_;
  const char* end_;
};

// The unsigned form of n on its own, for message counts.
std::string UintBytes(uint64_t n);

}  // namespace recstream
