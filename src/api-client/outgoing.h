// outgoing.h: the first steps of a call shared by the service API client and
// the security-gateway client: the request body made ready and attached.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "api-client/body.h"
#include "core/error.h"
#include "xnet/http.h"

namespace api_client {

// A request's body, ready to send. The stream (when there is one) is closed
// when this goes away, after the answer has been handled.
struct Outgoing {
  Stream stream;
  bool has_stream = false;
  std::string content_type = "application/json";
  std::string content_encoding;  // empty: none
  uint64_t size = 0;  // what is counted as sent (compressed bodies only)
  std::optional<std::string> gzipped;
  std::shared_ptr<ReadOnceCloser> once;

  Outgoing() = default;
  Outgoing(const Outgoing&) = delete;
  Outgoing& operator=(const Outgoing&) = delete;
  ~Outgoing() {
    if (has_stream) stream.Close();
  }
};

// JSON is built and compressed completely before the request starts, so a
// value that cannot be encoded fails here and the length is known, sent and
// counted; other streams are sent as they are read. Returns the encoding or
// compression error, if any.
std::optional<core::Error> PrepareBody(Body& body, int compression_level, Outgoing* out);

// Puts the prepared body on the request: compressed bytes whole, a stream
// chunked as it is read, nothing for a call without a body.
void AttachBody(xnet::Request& req, Outgoing& body);

}  // namespace api_client
