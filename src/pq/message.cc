// message.cc: bounds-checked message body reads and message sequence writes.
#include "pq/message.h"

#include <cstring>

#include "core/format.h"
#include "pq/error.h"

namespace pq {

void ReadBuf::shortBody() { RaiseViolation("invalid message format; message body too short"); }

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
  // One append per field (not a push_back per byte): this runs for every
  // field of every message sent.
  const char head[5] = {type, 0, 0, 0, 0};
  buf_->assign(head, sizeof head);
  pos_ = 1;
}

void WriteBuf::Int16(int64_t v) {
  const char b[2] = {static_cast<char>((v >> 8) & 0xff), static_cast<char>(v & 0xff)};
  buf_->append(b, sizeof b);
}

void WriteBuf::Int32(int64_t v) {
  const char b[4] = {static_cast<char>((v >> 24) & 0xff), static_cast<char>((v >> 16) & 0xff),
                     static_cast<char>((v >> 8) & 0xff), static_cast<char>(v & 0xff)};
  buf_->append(b, sizeof b);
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
  const char head[5] = {type, 0, 0, 0, 0};
  pos_ = buf_->size() + 1;
  buf_->append(head, sizeof head);
}

std::string_view WriteBuf::Wrap() {
  setLength();
  return *buf_;
}

}  // namespace pq
