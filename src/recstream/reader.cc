// reader.cc: message framing on the reading side and the per-value loop.
#include "recstream/reader.h"

#include <cstring>
#include <limits>

#include "core/format.h"

namespace recstream {
namespace {

// Bytes asked of the input per read: large enough that a stream of small
// messages costs one system call per many messages.
constexpr size_t kReadChunk = 64 << 10;

}  // namespace

Reader::Reader(ReadFn read) : read_(std::move(read)) {}

Reader::Reader(core::NetConn& conn)
    : Reader([&conn](char* p, size_t n) { return conn.Read(p, n); }) {}

void Reader::failNoMatch(std::string_view local, int64_t type) {
  Fail(ErrTypeMismatch().WrapAs(
      core::Sprintf("type mismatch: no fields matched reading type %d as %s", type, local)));
}

bool Reader::fill(size_t n) {
  while (end_ - start_ < n) {
    if (ended_) return false;
    if (end_ == cap_) {
      // Out of room: move the unread bytes to the front, and grow (doubling,
      // as bytes actually arrive, up to one whole message) only when that
      // frees nothing.
      size_t unread = end_ - start_;
      if (start_ > 0) {
        std::memmove(buf_.get(), buf_.get() + start_, unread);
        start_ = 0;
        end_ = unread;
      } else {
        size_t grown = std::min(std::max(cap_ * 2, kReadChunk), kMaxMessage + 16);
        if (grown <= cap_) FailCorrupt("message larger than the read buffer");
        auto bigger = std::make_unique_for_overwrite<char[]>(grown);
        if (unread > 0) std::memcpy(bigger.get(), buf_.get(), unread);
        buf_ = std::move(bigger);
        cap_ = grown;
      }
    }
    auto got = read_(buf_.get() + end_, cap_ - end_);
    if (!got) {
      if (got.error().Is(core::ErrEOF())) {
        ended_ = true;
        return false;
      }
      Fail(got.error());
    }
    if (*got == 0) ended_ = true;
    end_ += std::min(*got, cap_ - end_);
  }
  return true;
}

std::string_view Reader::nextMessage(bool inside_value) {
  if (!fill(1)) {
    if (inside_value) Fail(ErrUnexpectedEOF());
    Fail(core::ErrEOF());
  }
  uint8_t first = static_cast<uint8_t>(buf_[start_]);
  size_t head = first < 0x80 ? 1 : 1 + (256 - first);
  if (head > 9) Fail(ErrCorrupt().WrapAs("invalid message length"));
  if (!fill(head)) Fail(ErrUnexpectedEOF());
  Decoder cd(std::string_view(buf_.get() + start_, head));
  uint64_t count = cd.Uint();
  if (count >= kInvalidMessageLength) Fail(ErrCorrupt().WrapAs("invalid message length"));
  if (count > kMaxMessage) {
    Fail(ErrTooLarge().WrapAs(core::Sprintf(
        "record stream message of %d bytes exceeds the limit of %d", count, kMaxMessage)));
  }
  if (count == 0) FailCorrupt("empty message");
  if (!fill(head + count)) Fail(ErrUnexpectedEOF());
  std::string_view body(buf_.get() + start_ + head, count);
  start_ += head + count;  // the view stays valid until the next fill
  return body;
}

core::Status Reader::run(const std::function<void(Decoder&, int64_t)>& decode) {
  if (err_) return *err_;
  try {
    ctx_.ResetBudget();
    bool had_definitions = false;
    for (;;) {
      Decoder d(nextMessage(had_definitions));
      int64_t type = d.Int();
      if (type < 0) {
        if (type == std::numeric_limits<int64_t>::min()) FailCorrupt("invalid type number");
        ctx_.ReadDefinition(d, -type);
        if (!d.AtEnd()) FailCorrupt("extra data after a definition");
        had_definitions = true;
        continue;
      }
      if (type == 0) FailCorrupt("value of type 0");
      decode(d, type);
      if (!d.AtEnd()) FailCorrupt("extra data after a value");
      return core::Ok();
    }
  } catch (const Failure& f) {
    err_ = f.err;
    return f.err;
  }
}

}  // namespace recstream
