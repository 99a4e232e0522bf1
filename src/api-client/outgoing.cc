// outgoing.cc: request bodies made ready to send.
#include "api-client/outgoing.h"

namespace api_client {

// Turns a body into an Outgoing, then attaches that to a request: PrepareBody must succeed before
// AttachBody runs. A body with neither value nor stream leaves the request without one.
std::optional<core::Error> PrepareBody(Body& body, int compression_level, Outgoing* out) {
  if (body.kind() == Body::Kind::kValue) {
    auto text = body.Encode();
    if (!text) return text.error();
    out->stream = StreamJsonText(std::move(*text));
    out->has_stream = true;
  } else if (body.kind() == Body::Kind::kStream) {
    out->stream = std::move(body.stream());
    out->has_stream = true;
  }
  if (!out->has_stream) return std::nullopt;
  out->content_type = out->stream.content_type;
  if (out->stream.gzip_it) {
    auto gz = GzipStream(out->stream, compression_level);
    if (!gz) return gz.error();
    out->size = gz->size();
    out->gzipped = std::move(*gz);
    out->content_encoding = "gzip";
  } else {
    if (!out->stream.source) out->stream.source = NewStringSource("");
    // The reader gets a plain pointer, so the Outgoing that owns the source must live until the
    // body has been sent.
    out->once = std::make_shared<ReadOnceCloser>(out->stream.source.get());
    out->content_encoding = out->stream.content_encoding;
  }
  return std::nullopt;
}

void AttachBody(xnet::Request& req, Outgoing& body) {
  if (body.gzipped) {
    // The bytes are moved out, so an Outgoing serves one request only.
    req.SetBody(std::move(*body.gzipped));
  } else if (body.once) {
    req.body = body.once;
    req.content_length = -1;  // sent chunked as it is read
  }
}

}  // namespace api_client
