// writer.h: the writing end of a record stream. Each value goes out as one
// message, preceded (the first time a type is used on this stream) by the
// definitions of its type and the types inside it, each in a message of its
// own and each message in one write.
//
//   recstream::Writer w(conn);                  // one per connection
//   if (auto st = w.Write(record); !st) ...     // the record is lost
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "core/netconn.h"
#include "core/result.h"
#include "recstream/codec.h"

namespace recstream {

class Writer {
 public:
  // Writes one whole message or fails.
  using WriteFn = std::function<core::Status(const char* p, size_t n)>;

  explicit Writer(WriteFn write, TypeNumbers& numbers = TypeNumbers::Process());
  // Writes to a connection that outlives the writer.
  explicit Writer(core::NetConn& conn, TypeNumbers& numbers = TypeNumbers::Process());

  // Encodes v and writes it. A value that cannot be encoded (an absent list
  // element, an unsupported interface value, a message above kMaxMessage)
  // fails without writing anything and the stream stays usable. A failed write
  // ends the stream: every later Write returns the same error.
  template <class T>
  core::Status Write(const T& v) {
    if (err_) return *err_;
    std::string msg;
    try {
      Codec<T>::Define(ctx_);
      Encoder e;
      e.Int(Codec<T>::Id(ctx_));
      if constexpr (Record<T>) {
        Codec<T>::Encode(e, v, ctx_);
      } else {
        e.Uint(0);  // a value of another kind is marked off from the number
        Codec<T>::Encode(e, v, ctx_);
      }
      msg = e.Take();
    } catch (const Failure& f) {
      ctx_.Abandon();
      return f.err;
    }
    return send(std::move(msg));
  }

 private:
  core::Status send(std::string value);
  core::Status writeMessage(const std::string& body);

  WriteFn write_;
  WriteContext ctx_;
  std::optional<core::Error> err_;
};

// The bytes of one value as a stream of its own (its type definitions in
// front, numbered afresh), so they decode without any other stream: the form
// a value is stored in.
template <class T>
core::Result<std::string> Marshal(const T& v) {
  std::string out;
  TypeNumbers numbers;
  Writer w(
      [&](const char* p, size_t n) {
        out.append(p, n);
        return core::Ok();
      },
      numbers);
  if (auto st = w.Write(v); !st) return st.error();
  return out;
}

}  // namespace recstream
