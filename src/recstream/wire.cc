// wire.cc: integer, float and byte-string forms; the stream's error sentinels.
#include "recstream/wire.h"

#include <bit>
#include <cstring>

#include "core/format.h"

namespace recstream {

// Floats, string lengths and element counts all travel as unsigned integers through Encoder::Uint,
// and Decoder::Uint undoes it, so the two must change together. The decoder checks how many bytes
// are left before it moves its cursor and reports bad input by throwing Failure through
// FailCorrupt. Each error sentinel is built on its first call and then shared.
const core::Error& ErrCorrupt() {
  static const core::Error e = core::Error::Sentinel("corrupt record stream");
  return e;
}
const core::Error& ErrUnexpectedEOF() {
  static const core::Error e = core::Error::Sentinel("unexpected EOF");
  return e;
}
const core::Error& ErrTooLarge() {
  static const core::Error e = core::Error::Sentinel("record stream message too large");
  return e;
}
const core::Error& ErrTypeMismatch() {
  static const core::Error e = core::Error::Sentinel("record stream type mismatch");
  return e;
}
const core::Error& ErrOutOfRange() {
  static const core::Error e = core::Error::Sentinel("value out of range");
  return e;
}
const core::Error& ErrUnsupported() {
  static const core::Error e = core::Error::Sentinel("value cannot be written to a record stream");
  return e;
}

void Fail(const core::Error& err) { throw Failure{err}; }

void FailCorrupt(std::string_view what) {
  Fail(ErrCorrupt().WrapAs(core::Sprintf("corrupt record stream: %s", what)));
}

void Encoder::Uint(uint64_t v) {
  if (v < 0x80) {
    buf_.push_back(static_cast<char>(v));
    return;
  }
  // Whole leading zero bytes are dropped: 256 has 55 leading zero bits, so n is 8 - 6 = 2 and the
  // bytes are FE 01 00.
  int n = 8 - std::countl_zero(v) / 8;
  buf_.push_back(static_cast<char>(-n));
  for (int i = n - 1; i >= 0; --i) buf_.push_back(static_cast<char>(v >> (8 * i)));
}

void Encoder::Int(int64_t v) {
  // The complement of a negative fits in 63 bits, so the shift loses nothing even for the minimum:
  // -3 gives 2, then 5.
  uint64_t u = v < 0 ? (~static_cast<uint64_t>(v) << 1) | 1 : static_cast<uint64_t>(v) << 1;
  Uint(u);
}

// 1.0 is 3FF0000000000000, reversed F03F, and so takes three bytes.
void Encoder::Float(double v) { Uint(__builtin_bswap64(std::bit_cast<uint64_t>(v))); }

void Encoder::String(std::string_view s) {
  Uint(s.size());
  buf_.append(s);
}

std::string UintBytes(uint64_t n) {
  Encoder e;
  e.Uint(n);
  return e.Take();
}

uint8_t Decoder::Byte() {
  if (p_ == end_) FailCorrupt("short message");
  return static_cast<uint8_t>(*p_++);
}

uint64_t Decoder::Uint() {
  uint8_t b = Byte();
  if (b < 0x80) return b;
  int n = 256 - b;
  // Lead bytes 0x80 to 0xF7 give 128 down to 9, more bytes than v can hold.
  if (n > 8) FailCorrupt(core::Sprintf("integer of %d bytes", n));
  if (Left() < static_cast<size_t>(n)) FailCorrupt("short message");
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | static_cast<uint8_t>(*p_++);
  return v;
}

int64_t Decoder::Int() {
  uint64_t u = Uint();
  return (u & 1) ? static_cast<int64_t>(~(u >> 1)) : static_cast<int64_t>(u >> 1);
}

double Decoder::Float() { return std::bit_cast<double>(__builtin_bswap64(Uint())); }

std::string_view Decoder::Take(uint64_t n) {
  if (n > Left()) FailCorrupt(core::Sprintf("%d bytes announced, %d left", n, Left()));
  std::string_view s(p_, static_cast<size_t>(n));
  p_ += n;
  return s;
}

std::string_view Decoder::String() { return Take(Uint()); }

size_t Decoder::Count(size_t min_bytes) {
  uint64_t n = Uint();
  if (min_bytes == 0) min_bytes = 1;
  // Dividing avoids a product that could overflow; the raise to 1 keeps the divisor nonzero.
  if (n > Left() / min_bytes) {
    FailCorrupt(core::Sprintf("%d elements announced, %d bytes left", n, Left()));
  }
  return static_cast<size_t>(n);
}

}  // namespace recstream
