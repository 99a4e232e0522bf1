// message.h: framing of protocol 3.0 messages: the bounds-checked reader of one
// received body and the writer of outgoing message sequences.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace pq {

// The unread rest of one received message body. Every read is bounds-checked:
// a body too short for what its type requires raises a protocol violation
// (never an out-of-range read), and nothing is read past the body.
class ReadBuf {
 public:
  ReadBuf() = default;
  explicit ReadBuf(std::string_view body) : rest_(body) {}

  // The fixed-size reads are inline: a DataRow costs a few per column.
  uint8_t Byte() {
    if (rest_.empty()) shortBody();
    auto b = static_cast<uint8_t>(rest_[0]);
    rest_.remove_prefix(1);
    return b;
  }
  // Two bytes, unsigned (0 to 65535).
  uint16_t Int16() {
    if (rest_.size() < 2) shortBody();
    const auto* u = reinterpret_cast<const unsigned char*>(rest_.data());
    auto v = static_cast<uint16_t>((u[0] << 8) | u[1]);
    rest_.remove_prefix(2);
    return v;
  }
  // Four bytes, signed.
  int32_t Int32() { return static_cast<int32_t>(Oid()); }
  // Four bytes, unsigned.
  uint32_t Oid() {
    if (rest_.size() < 4) shortBody();
    const auto* u = reinterpret_cast<const unsigned char*>(rest_.data());
    uint32_t v = (uint32_t{u[0]} << 24) | (uint32_t{u[1]} << 16) | (uint32_t{u[2]} << 8) | u[3];
    rest_.remove_prefix(4);
    return v;
  }
  // The next n bytes as a view of the body; n beyond the rest (or negative) is
  // a violation.
  std::string_view Next(int64_t n) {
    if (n < 0 || static_cast<uint64_t>(n) > rest_.size()) shortBody();
    std::string_view v = rest_.substr(0, static_cast<size_t>(n));
    rest_.remove_prefix(static_cast<size_t>(n));
    return v;
  }
  // The bytes up to the next zero byte, which is consumed; no zero byte left
  // raises "pq: invalid message format; expected string terminator".
  std::string_view String();

  std::string_view Rest() const { return rest_; }
  size_t Size() const { return rest_.size(); }
  bool AtEnd() const { return rest_.empty(); }
  // Every parser ends here: bytes left over mean the peer and we disagree on
  // the message's shape, a protocol violation like a short body.
  void ExpectEnd(std::string_view message) const {
    if (!rest_.empty()) trailingBytes(message);
  }

 private:
  // Raises "invalid message format; message body too short".
  [[noreturn]] static void shortBody();
  [[noreturn]] void trailingBytes(std::string_view message) const;
  std::string_view rest_;
};

// An outgoing sequence of one or more messages. Start(t) begins a message of
// type t (type 0: an untyped start-up packet whose length comes first).
class WriteBuf {
 public:
  explicit WriteBuf(std::string* buf) : buf_(buf) {}

  void Start(char type);
  void Byte(char c) { buf_->push_back(c); }
  void Int16(int64_t v);
  void Int32(int64_t v);
  // The text and one zero byte.
  void String(std::string_view s) {
    buf_->append(s);
    buf_->push_back('\0');
  }
  void Bytes(std::string_view b) { buf_->append(b); }
  // Ends the current message and begins one of type t.
  void Next(char type);
  // Ends the current message and returns the whole sequence.
  std::string_view Wrap();
  std::string* raw() { return buf_; }

 private:
  void setLength();
  std::string* buf_;
  size_t pos_ = 1;
};

}  // namespace pq
