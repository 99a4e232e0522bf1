// message.cc: bounds-checked message body reads and message sequence writes.
#include "pq/message.h"

#include <cstring>

#include "core/format.h"
#include "pq/error.h"

namespace pq {
namespace {

[[noreturn]] void shortBody() { RaiseViolation("invalid message format; message body too short"); }

uint32_t be32(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return (uint32_t{u[0]} << 24) | (uint32_t{u[1]} << 16) | (uint32_t{u[2]} << 8) | u[3];
}

}  // namespace

uint8_t ReadBuf::Byte() {
  if (rest_.empty()) shortBody();
  uint8_t b = static_cast<uint8_t>(rest_[0]);
  rest_.remove_prefix(1);
  return b;
}

uint16_t ReadBuf::Int16() {
  if (rest_.size() < 2) shortBody();
  const auto* u = reinterpret_cast<const unsigned char*>(rest_.data());
  uint16_t v = static_cast<uint16_t>((u[0] << 8) | u[1]);
  rest_.remove_prefix(2);
  return v;
}

int32_t ReadBuf::Int32() { return static_cast<int32_t>(Oid()); }

uint32_t ReadBuf::Oid() {
  if (rest_.size() < 4) shortBody();
  uint32_t v = be32(rest_.data());
  rest_.remove_prefix(4);
  return v;
}

std::string_view ReadBuf::Next(int64_t n) {
  if (n < 0 || static_cast<uint64_t>(n) > rest_.size()) shortBody();
  std::string_view v = rest_.substr(0, static_cast<size_t>(n));
  rest_.remove_prefix(static_cast<size_t>(n));
  return v;
}

void ReadBuf::trailingBytes(std::string_view message) const {
  RaiseViolation(core::Sprintf("invalid message format; %d trailing bytes after %s", rest_.size(), message));
}

std::string_view ReadBuf::String() {
  const void* z = rest_.empty() ? nullptr : std::memchr(rest_.data(), 0, rest_.size());
  if (z == nullptr) RaiseViolation("invalid message format; expected string terminator");
  size_t n = static_cast<size_t>(static_cast<const char*>(z) - rest_.data());
  std::string_view v = rest_.substr(0, n);
  rest_.remove_prefix(n + 1);
  return v;
}

void WriteBuf::Start(char type) {
  buf_->clear();
  buf_->push_back(type);
  buf_->append(4, '\0');
  pos_ = 1;
}

void WriteBuf::Int16(int64_t v) {
  buf_->push_back(static_cast<char>((v >> 8) & 0xff));
  buf_->push_back(static_cast<char>(v & 0xff));
}

void WriteBuf::Int32(int64_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) buf_->push_back(static_cast<char>((v >> shift) & 0xff));
}

void WriteBuf::setLength() {
  uint64_t n = buf_->size() - pos_;
  // The length field is signed 32-bit on the server's side.
  if (n > 0x7fffffff) RaiseErrorf("message of %d bytes is too large to send", n);
  char* p = buf_->data() + pos_;
  p[0] = static_cast<char>((n >> 24) & 0xff);
  p[1] = static_cast<char>((n >> 16) & 0xff);
  p[2] = static_cast<char>((n >> 8) & 0xff);
  p[3] = static_cast<char>(n & 0xff);
}

void WriteBuf::Next(char type) {
  setLength();
  buf_->push_back(type);
  pos_ = buf_->size();
  buf_->append(4, '\0');
}

std::string_view WriteBuf::Wrap() {
  setLength();
  return *buf_;
}

}  // namespace pq
