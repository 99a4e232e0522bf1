// http.h: HTTP/1.1 requests and answers as the process-wide transport takes
// and gives them: ordered headers with canonical names, request bodies read
// while sending, and answer bodies read straight from the connection.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/result.h"
#include "xnet/base/url.h"

namespace xnet {

// "content-type" -> "Content-Type": the first letter and every letter after a
// "-" upper case, the rest lower case. A name with a blank or other character
// outside a header token is returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);

// Header fields in the order they were added; names stored canonical.
class Header {
 public:
  void Add(std::string_view name, std::string_view value);
  // Replaces every value of the name with this one.
  void Set(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  // The first value, or empty.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& Fields() const { return fields_; }
  // Ok unless a field would not go out as one line of its own: a name that
  // is not a token, or a value holding CR, LF or NUL.
  core::Status Check() const;

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// A request body, read while the request is sent. Read gives at least one
// byte, 0 at the end, or an error (which fails the request).
class BodySource {
 public:
  virtual ~BodySource() = default;
  virtual core::Result<size_t> Read(char* p, size_t n) = 0;
  // Starts over from the first byte, for a request that may be sent again
  // (a GET whose kept-alive connection ended without an answer; requests
  // that write are never sent twice). False: cannot.
  virtual bool Rewind() { return false; }
};

// A body held in memory.
class StringBody final : public BodySource {
 public:
  explicit StringBody(std::string data) : data_(std::move(data)) {}
  core::Result<size_t> Read(char* p, size_t n) override;
  bool Rewind() override {
    off_ = 0;
    return true;
  }

 private:
  std::string data_;
  size_t off_ = 0;
};

struct Request {
  std::string method = "GET";  // GET HEAD POST PUT DELETE PATCH OPTIONS
  base::URL url;               // absolute http:// or https:// URL
  Header header;
  // None: no body. content_length is its exact size, or -1 when unknown (the
  // body then goes chunked).
  std::shared_ptr<BodySource> body;
  int64_t content_length = 0;
  // Cancelling it aborts the request, also while its answer body is read.
  core::Context ctx = core::Context::Background();

  // Set by Client::Do: the end of the client's overall time limit.
  std::optional<core::SteadyTime> client_deadline;

  // Gives the request an in-memory body of known length.
  void SetBody(std::string data);
};

// A request for the method and URL text: the method must be a token, the URL
// absolute with an http or https scheme and a host. Errors:
// `net/http: invalid method "X"`, the URL parser's error, and
// `unsupported protocol scheme "ftp"`.
core::Result<Request> NewRequest(const core::Context& ctx, std::string_view method,
                                 std::string_view url);

namespace internal {
class Transfer;
}

// "unexpected EOF": an answer body that ended before its own end, such as a
// gzip stream without its end block and checksum.
const core::Error& ErrUnexpectedEOF();

// One answer. Its status line and headers are in when the transport returns
// it; the body is read while the transfer goes on, so a Response holds a
// connection until the body is read to its end or the Response is closed.
// One task at a time reads it.
class Response {
 public:
  explicit Response(std::unique_ptr<internal::Transfer> t);
  ~Response();
  Response(const Response&) = delete;
  Response& operator=(const Response&) = delete;

  std::string proto = "HTTP/1.1";
  std::string status;   // "200 OK"
  int status_code = 0;
  Header header;
  int64_t content_length = -1;  // -1: unknown
  // The request that produced it (its body already consumed).
  const Request* request = nullptr;
  // The transport undid a gzip encoding that it had asked for itself; the
  // Content-Encoding and Content-Length fields are then removed.
  bool uncompressed = false;

  // Reads at least one byte of the body; core::ErrEOF() at its end. Errors
  // of the transfer (timeouts, a reset connection, cancellation) come here.
  core::Result<size_t> Read(char* p, size_t n);
  // Reads the rest of the body; fails once it exceeds `max` bytes.
  core::Result<std::string> ReadAll(size_t max);
  // Ends the transfer. An answer read to its end leaves its connection for
  // the next request; one with an unread rest closes it. Idempotent.
  void Close();

 private:
  std::unique_ptr<internal::Transfer> t_;
};

}  // namespace xnet
