// body.cc: body sources, the stream kinds and their gzip coding.
#include "api-client/body.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "api-client/answer.h"
#include "core/format.h"

namespace api_client {
namespace {

// Supplies request bodies as sources and converts them to and from gzip through zlib. The Stream
// functions pair a source with its content type and a flag saying whether it still has to be
// compressed; GzipStream later pulls such a source to its end and returns the result in memory.
// Decompression and the answer sink both check their size as they grow, so a large body fails with
// an error instead of filling memory.
class StringSource final : public Source {
 public:
  explicit StringSource(std::string data) : data_(std::move(data)) {}
  core::Result<size_t> Read(char* buf, size_t n) override {
    size_t k = std::min(n, data_.size() - pos_);
    std::memcpy(buf, data_.data() + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  std::string data_;
  size_t pos_ = 0;
};

Stream makeStream(std::unique_ptr<Source> src, std::string type, std::string encoding, bool gzip) {
  Stream s;
  s.source = std::move(src);
  s.content_type = std::move(type);
  s.content_encoding = std::move(encoding);
  s.gzip_it = gzip;
  return s;
}

}  // namespace

std::unique_ptr<Source> NewStringSource(std::string bytes) {
  return std::make_unique<StringSource>(std::move(bytes));
}

void Stream::Close() {
  // Resetting the pointer makes a second Close do nothing, and a Stream without a source is
  // accepted.
  if (source) {
    source->Close();
    source.reset();
  }
}

Stream StreamJsonText(std::string json) {
  return makeStream(NewStringSource(std::move(json)), "application/json", "", true);
}
Stream StreamPlainText(std::unique_ptr<Source> source) {
  return makeStream(std::move(source), "text/plain", "", true);
}
Stream StreamBinary(std::unique_ptr<Source> source) {
  return makeStream(std::move(source), "application/octet-stream", "", false);
}
Stream StreamGzippedJson(std::string gzipped) {
  return makeStream(NewStringSource(std::move(gzipped)), "application/json", "gzip", false);
}

// Reads the source to its end but does not close it; that stays with the caller. A stream with no
// source yields a valid gzip file of zero bytes.
core::Result<std::string> GzipStream(Stream& s, int level) {
  if (level < -2 || level > 9) {
    return core::Error(core::Sprintf("gzip: invalid compression level: %d", level));
  }
  z_stream z{};
  int strategy = level == -2 ? Z_HUFFMAN_ONLY : Z_DEFAULT_STRATEGY;
  // zlib takes levels -1 to 9 only, so -2 is expressed as a strategy combined with the default
  // level.
  int zlevel = level == -2 ? Z_DEFAULT_COMPRESSION : level;
  // 15 + 16: a gzip wrapper (header and CRC-32 trailer) around deflate data.
  if (deflateInit2(&z, zlevel, Z_DEFLATED, 15 + 16, 8, strategy) != Z_OK) {
    return core::Error("gzip: cannot start the compressor");
  }
  std::string out;
  char in[16384];
  char buf[16384];
  bool end = s.source == nullptr;
  core::Status status;
  while (true) {
    size_t n = 0;
    if (!end) {
      auto r = s.source->Read(in, sizeof in);
      if (!r) {
        status = r.error();
        break;
      }
      n = *r;
      // Only a read of 0 bytes ends the input; a short read just means another round. The final
      // round therefore passes no input and asks deflate to finish.
      end = n == 0;
    }
    z.next_in = reinterpret_cast<Bytef*>(in);
    z.avail_in = static_cast<uInt>(n);
    int flush = end ? Z_FINISH : Z_NO_FLUSH;
    int rc;
    // A full output buffer may hide more pending output, so deflate runs again until it leaves
    // room. While finishing, Z_OK also means that the trailer is not out yet.
    do {
      z.next_out = reinterpret_cast<Bytef*>(buf);
      z.avail_out = sizeof buf;
      rc = deflate(&z, flush);
      out.append(buf, sizeof buf - z.avail_out);
    } while (z.avail_out == 0 || (flush == Z_FINISH && rc == Z_OK));
    if (rc == Z_STREAM_END) break;
    // Z_BUF_ERROR is harmless here: it says that deflate had nothing left to do, as when the
    // previous call filled the buffer exactly.
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      status = core::Error("gzip: compression failed");
      break;
    }
  }
  deflateEnd(&z);
  if (!status) return status.error();
  return out;
}

core::Result<std::string> UnGzipPayload(std::string_view data, size_t max_output) {
  // zlib counts its input in 32 bits; a larger size would be cut by the cast below.
  if (data.size() > UINT32_MAX) return core::Error("gzip: payload too large");
  z_stream z{};
  if (inflateInit2(&z, 15 + 16) != Z_OK) return core::Error("gzip: cannot start the decompressor");
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char buf[16384];
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    // All input is given at the start, so Z_BUF_ERROR means that it ran out before the gzip
    // trailer. Empty data ends here too.
    if (rc != Z_OK && rc != Z_STREAM_END) {
      inflateEnd(&z);
      if (rc == Z_BUF_ERROR) return core::Error("unexpected EOF");
      return core::Error(rc == Z_DATA_ERROR ? "gzip: invalid header or checksum" : "gzip: corrupt input");
    }
    out.append(buf, sizeof buf - z.avail_out);
    // Output of exactly max_output bytes passes. The test runs after each piece, so at most one
    // buffer is held beyond the limit before the error.
    if (out.size() > max_output) {
      inflateEnd(&z);
      return core::Error(core::Sprintf("gzip: payload exceeds %d bytes", max_output));
    }
  }
  inflateEnd(&z);
  return out;
}

void ReadOnceCloser::Close() {
  if (closed_) return;
  closed_ = true;
  inner_->Close();
}

StreamWriter WriteBinaryStream(std::string* buffer) {
  StreamWriter w;
  // The answer is held in memory like any other: a hostile or broken server
  // (or a small gzip answer that inflates to gigabytes) must not make the
  // agent buffer without bound.
  w.write = [buffer](std::string_view b) -> core::Status {
    // The inner min keeps the subtraction from wrapping when the buffer is already over the limit.
    // With 32 bytes of room left, a piece of 33 is refused whole and nothing is appended. The
    // lambda keeps the raw pointer, so the buffer must outlive the writer.
    if (b.size() > kMaxAnswerBody - std::min(buffer->size(), kMaxAnswerBody)) {
      return core::Error(core::Sprintf("http: body over %d bytes", kMaxAnswerBody));
    }
    buffer->append(b);
    return core::Ok();
  };
  w.content_type = "application/octet-stream";
  return w;
}

}  // namespace api_client
