// fake_service.h: a scripted HTTPS server on loopback standing in for the
// monitoring service in tests. It records every request (method, target,
// headers, body decompressed) and answers from a script.
//
//   auto svc = testlib::fakeservice::FakeService::Start();
//   api_client::SetApiUri(svc->BaseUrl());                  // https://127.0.0.1:PORT/api
//   svc->Route("POST", "/api/v2/events", Answer::Json(200, "{}"));
//   svc->Enqueue(Answer::Status(503, "Custom Reason"));     // the next request, once
//   ... make calls ...
//   auto reqs = svc->Requests();
//   EXPECT_EQ(reqs[0].Header("Content-Encoding"), "gzip");
//   EXPECT_EQ(reqs[0].body, R"({"start":1,...})");
//
// The server's certificate (for 127.0.0.1 and localhost) is signed by a CA
// made at start; CaFile() is its PEM file, for SSL_CERT_FILE or a trust
// setting. Answers are chosen in this order: the first queued answer, else
// the route of the request's method and path, else the default (200 OK, no
// body).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/duration.h"
#include "core/json.h"
#include "core/result.h"

namespace testlib::fakeservice {

struct Recorded {
  std::string method;
  std::string target;  // as on the request line: path and query
  std::string path;    // target before "?"
  std::string query;   // after "?", without it
  // Header fields in arrival order, names in canonical form
  // ("content-type" -> "Content-Type").
  std::vector<std::pair<std::string, std::string>> headers;
  std::string raw_body;  // as received (chunks joined)
  std::string body;      // raw_body, gunzipped when Content-Encoding is gzip
  bool chunked = false;  // the body came with Transfer-Encoding: chunked
  std::string body_error;  // why the body cannot be read (answered 400, unscripted)

  // First value of a header, empty when absent.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
  // The body parsed as JSON (null when it is not JSON).
  core::Json BodyJson() const;
};

struct Answer {
  enum class Framing {
    kLength,   // Content-Length: the body's size (or declared_length)
    kChunked,  // Transfer-Encoding: chunked
    kClose,    // no length; the body ends when the connection closes
  };

  int status = 200;
  std::string reason;  // empty: the usual phrase for the status
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  Framing framing = Framing::kLength;
  // A Content-Length other than the body's size; the connection is closed
  // after the body, so a longer declaration ends early.
  std::optional<int64_t> declared_length;
  core::Duration delay{0};  // before the status line
  bool close = false;       // close the connection after this answer
  // No answer at all: the request is taken (and recorded) and the connection
  // closed, as by a service that acted on it and went away before answering.
  bool drop = false;
  // Close the connection after this answer without saying so (a TLS
  // connection with its close_notify), as a service's idle limit does.
  bool hang_up = false;

  static Answer Status(int status, std::string reason = "");
  static Answer Drop();
  static Answer Json(int status, std::string body);
  Answer& Header(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
  }
};

struct Options {
  bool tls = true;
};

class FakeService {
 public:
  static core::Result<std::unique_ptr<FakeService>> Start(Options options = {});
  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  uint16_t port() const;
  // "https://127.0.0.1:PORT/api" (http:// without TLS).
  std::string BaseUrl() const;
  // "127.0.0.1:PORT".
  std::string HostPort() const;
  // The CA that signed the server's certificate, as a PEM file and text.
  const std::string& CaFile() const;
  const std::string& CaPem() const;

  // Decides the answer from the request itself (a fake that checks a
  // signature, or pages by a token in the body); consulted first. It runs
  // on the connection's thread without the service's lock, and returns none
  // to fall back to the queue, routes and default.
  using Handler = std::function<std::optional<Answer>(const Recorded&)>;
  void SetHandler(Handler h);

  void Enqueue(Answer a);
  void Route(std::string method, std::string path, Answer a);
  void SetDefault(Answer a);

  std::vector<Recorded> Requests() const;
  size_t RequestCount() const;
  // True once at least n requests were recorded, false after the timeout.
  bool WaitForRequests(size_t n, core::Duration timeout) const;
  // Connections the service has closed, in all.
  size_t ClosedConnections() const;
  // True once at least n connections were closed, false after the timeout.
  bool WaitForClosed(size_t n, core::Duration timeout) const;
  // Forgets recorded requests, queued answers and routes.
  void Reset();

 private:
  struct Impl;
  explicit FakeService(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The usual reason phrase of a status code ("Not Found"), or empty.
std::string_view ReasonPhrase(int status);

}  // namespace testlib::fakeservice
