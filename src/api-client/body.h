// body.h: what an API call sends (no body, a stream, or a value sent as JSON)
// and where it wants the answer (nowhere, a byte sink, or a value decoded from
// JSON), with the gzip coding of bodies.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/record/schema.h"
#include "core/result.h"
#include "xnet/http.h"

namespace api_client {

// A byte source read once, front to back.
class Source {
 public:
  virtual ~Source() = default;
  // Reads up to n bytes into buf; 0 means the end.
  virtual core::Result<size_t> Read(char* buf, size_t n) = 0;
  // Releases the source; called at most once by the client.
  virtual void Close() {}
};

// A source over bytes held in memory.
std::unique_ptr<Source> NewStringSource(std::string bytes);

// A request body read from a source, with its content type and encoding.
struct Stream {
  std::unique_ptr<Source> source;
  std::string content_type;
  std::string content_encoding;  // may be empty
  bool gzip_it = false;          // compress before sending
  // Closes the source, once.
  void Close();
};

// JSON text: "application/json", compressed before sending.
Stream StreamJsonText(std::string json);
// The JSON text of a value, or its encoding error (a non-finite float...).
template <class T>
core::Result<Stream> StreamJson(const T& v) {
  auto text = core::record::Encode(v);
  if (!text) return text.error();
  return StreamJsonText(std::move(*text));
}
// "text/plain", compressed before sending.
Stream StreamPlainText(std::unique_ptr<Source> source);
// "application/octet-stream", sent as it is read.
Stream StreamBinary(std::unique_ptr<Source> source);
// Bytes that already hold gzip-compressed JSON: "application/json" with the
// encoding "gzip", not compressed again.
Stream StreamGzippedJson(std::string gzipped);

// Compresses the whole stream (RFC 1952) at `level` (-1 default, 0..9; -2
// Huffman only). A refused level or a read error of the source is the error.
core::Result<std::string> GzipStream(Stream& s, int level);
// Decompresses gzip data. Output above `max_output` bytes is refused: the
// input may be hostile and small inputs can expand enormously.
core::Result<std::string> UnGzipPayload(std::string_view data, size_t max_output = 256u << 20);

// A source whose Close reaches the wrapped source only the first time; it is
// what an uncompressed stream is sent as, read while the request goes out.
class ReadOnceCloser final : public xnet::BodySource {
 public:
  explicit ReadOnceCloser(Source* inner) : inner_(inner) {}
  core::Result<size_t> Read(char* buf, size_t n) override { return inner_->Read(buf, n); }
  void Close();

 private:
  Source* inner_;
  bool closed_ = false;
};

// The body of one call.
class Body {
 public:
  Body() = default;  // none
  Body(Stream s) : kind_(Kind::kStream), stream_(std::move(s)) {}  // NOLINT: implicit by design
  // A value sent as its JSON text. The value is encoded only when the call
  // really sends, so it must outlive the call.
  template <class T>
  static Body Json(const T& v) {
    Body b;
    b.kind_ = Kind::kValue;
    b.encode_ = [&v]() { return core::record::Encode(v); };
    return b;
  }

  enum class Kind { kNone, kStream, kValue };
  Kind kind() const { return kind_; }
  Stream& stream() { return stream_; }
  core::Result<std::string> Encode() const { return encode_(); }

 private:
  Kind kind_ = Kind::kNone;
  Stream stream_;
  std::function<core::Result<std::string>()> encode_;
};

// A byte sink for an answer body, with the content type and encoding to ask
// for (either may be empty).
struct StreamWriter {
  std::function<core::Status(std::string_view)> write;
  std::string content_type;
  std::string content_encoding;
};
// A sink appending to *buffer, asking for "application/octet-stream"; a write
// that would take it past kMaxAnswerBody fails.
StreamWriter WriteBinaryStream(std::string* buffer);

// Where one call wants its answer body.
class Target {
 public:
  Target() = default;  // none
  Target(StreamWriter w) : kind_(Kind::kWriter), writer_(std::move(w)) {}  // NOLINT
  // The answer body decoded from JSON into *out (unknown keys ignored).
  template <class T>
  static Target Json(T* out) {
    Target t;
    t.kind_ = Kind::kValue;
    t.decode_ = [out](std::string_view text) { return core::record::Decode(text, *out); };
    return t;
  }

  // None, for a call whose request carries a secret: a body the service
  // answers with anyway (a stored record repeated) is reported by its length
  // only, never by its first bytes.
  static Target NoneUnshown() {
    Target t;
    t.unshown_ = true;
    return t;
  }

  enum class Kind { kNone, kWriter, kValue };
  Kind kind() const { return kind_; }
  // An unexpected answer body is not to be shown in a log line.
  bool unshown() const { return unshown_; }
  const StreamWriter& writer() const { return writer_; }
  core::Status Decode(std::string_view text) const { return decode_(text); }

 private:
  Kind kind_ = Kind::kNone;
  bool unshown_ = false;
  StreamWriter writer_;
  std::function<core::Status(std::string_view)> decode_;
};

}  // namespace api_client
