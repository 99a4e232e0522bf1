// reader.h: the reading end of a record stream. One Read takes the
// definitions that precede a value, then exactly one value message, and fills
// a local value from it, matching record fields by name: fields the peer sends
// that we do not know are skipped, ours that it leaves out stay as they were
// (read into a fresh value, they stay empty).
//
//   recstream::Reader r(conn);                  // one per connection
//   api_client::QuerySample s;
//   if (auto st = r.Read(s); !st) ...           // "EOF" when the peer closed
//
// Errors: core::ErrEOF() when the input ends cleanly between values;
// ErrUnexpectedEOF inside a message or between definitions and their value;
// ErrCorrupt, ErrTooLarge, ErrTypeMismatch, ErrOutOfRange for bad input. A
// failed read ends the stream: every later Read returns the same error.
#pragma once

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/netconn.h"
#include "core/result.h"
#include "recstream/codec.h"

namespace recstream {

class Reader {
 public:
  // Reads at least one byte; 0 bytes or core::ErrEOF() is the end of input.
  using ReadFn = std::function<core::Result<size_t>(char* p, size_t n)>;

  explicit Reader(ReadFn read);
  // Reads from a connection that outlives the reader.
  explicit Reader(core::NetConn& conn);

  template <class T>
  core::Status Read(T& out) {
    return run([&](Decoder& d, int64_t type) { decodeValue(d, type, out); });
  }

 private:
  template <class T>
  void decodeValue(Decoder& d, int64_t type, T& out) {
    if constexpr (Record<T>) {
      const Schema<T>& s = SchemaOf<T>::Get();
      const auto& m = s.MapFrom(ctx_, type, {});
      // Two versions of one record share at least one field name; none at
      // all means the peer sent some other record.
      if (!s.fields().empty() && !ctx_.Get(type).fields.empty() &&
          std::all_of(m.begin(), m.end(), [](int i) { return i < 0; })) {
        failNoMatch(s.name(), type);
      }
      s.DecodeFields(d, out, ctx_, type, 0);
    } else {
      Codec<T>::Check(ctx_, type, {});
      if (d.Uint() != 0) FailCorrupt("value without its 00 mark");
      Codec<T>::Decode(d, out, ctx_, type, {}, 0);
    }
  }
  [[noreturn]] static void failNoMatch(std::string_view local, int64_t type);

  core::Status run(const std::function<void(Decoder&, int64_t)>& decode);
  // The next message's body, valid until the next call.
  std::string_view nextMessage(bool inside_value);
  // Makes at least n unread bytes available; false at the end of input.
  bool fill(size_t n);

  ReadFn read_;
  // Bytes read: [start_, end_) not yet consumed, [end_, cap_) free.
  std::unique_ptr<char[]> buf_;
  size_t cap_ = 0, start_ = 0, end_ = 0;
  bool ended_ = false;
  ReadContext ctx_;
  std::optional<core::Error> err_;
};

// Reads the first value of bytes such as Marshal makes. On an error `out`
// may hold part of the value: decode into a scratch value to keep one intact.
template <class T>
core::Status Unmarshal(std::string_view data, T& out) {
  size_t pos = 0;
  Reader r([&](char* p, size_t n) -> core::Result<size_t> {
    const size_t k = std::min(n, data.size() - pos);
    if (k > 0) std::memcpy(p, data.data() + pos, k);
    pos += k;
    return k;
  });
  return r.Read(out);
}

}  // namespace recstream
