// transfer.h: one HTTP exchange on a libcurl handle, driven by the task that
// sends the request and then reads the answer (internal to the transport).
#pragma once

#include <curl/curl.h>
#include <zlib.h>

#include <memory>
#include <mutex>
#include <vector>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "core/result.h"
#include "xnet/http.h"
#include "xnet/transport.h"

namespace xnet::internal {

// A libcurl multi handle with one easy handle. The multi handle keeps the
// connections of the transfers it ran, so a slot taken again for the same
// target reuses a kept-alive connection. A slot is used by one task at a time.
struct Slot {
  Slot();
  ~Slot();
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;

  // Whether a kept connection of this slot heard from its server while idle:
  // an end of stream, a TLS close_notify or an answer nobody asked for. Such
  // a connection cannot carry another request; libcurl notices a plain end
  // of stream itself but takes a close_notify for a live connection.
  bool HeardWhileIdle() const;

  CURLM* multi;
  CURL* easy;
  std::string key;  // the target (and proxy) of its last transfer
  core::SteadyTime idle_since{};
  // The sockets of the connections libcurl keeps in this slot: added when
  // our dialer opens one, removed when libcurl closes it.
  std::set<int> sockets;
};

// Idle slots of one transport, reused by target: a bounded number stays.
struct SlotPool {
  std::unique_ptr<Slot> Get(const std::string& key, core::Duration idle_timeout);
  void Put(std::unique_ptr<Slot> slot);

  static constexpr size_t kMaxIdle = 8;
  std::mutex mu;
  std::vector<std::unique_ptr<Slot>> idle;  // guarded by mu
};

class Transfer {
 public:
  Transfer(Transport* transport, Request req);
  ~Transfer();
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // Sets the handle up and runs the exchange until the answer headers are in.
  core::Status Start();
  // Fills the answer's status line and headers after Start.
  void FillResponse(Response& r);
  core::Result<size_t> Read(char* p, size_t n);
  void Close();

 private:
  friend struct Callbacks;

  // Sets the handle up for req_ in named steps; false from a step means
  // libcurl refused an option.
  core::Status setUp(const std::optional<base::URL>& proxy);
  bool setUpBasics();
  core::Result<bool> setUpRoute(const std::optional<base::URL>& proxy);
  bool setUpTrust(const std::optional<base::URL>& proxy);
  bool setUpCallbacks();
  bool setUpMethod();
  bool setUpHeaders();
  template <typename V>
  bool set(CURLoption opt, V v) {
    return curl_easy_setopt(slot_->easy, opt, v) == CURLE_OK;
  }
  // Runs libcurl until `ready` holds or the transfer ends; an error when a
  // limit or the context ended it first.
  template <typename Pred>
  core::Status pump(Pred ready);
  // Whether the method lets a request go out again after a kept connection
  // ended without an answer: one that only reads.
  bool repeatable() const;
  // Whether any byte of the request left on an earlier attempt: a request
  // whose kept connection failed its first write may go out again whatever
  // its method, as the server cannot have seen it.
  bool anyByteSent() const;
  void checkDone();
  // Adds the answer field being read, once no folded line can continue it.
  void flushField();
  void noteWritten();
  void abortTransfer();
  core::Error transferError() const;
  // Inflates buffered answer bytes into p; 0 when it only took input.
  core::Result<size_t> inflateInto(char* p, size_t n);

  Transport* transport_;
  std::shared_ptr<Transport> keep_;  // an open answer keeps its transport alive
  Request req_;
  std::unique_ptr<Slot> slot_;
  bool added_ = false;
  curl_slist* header_list_ = nullptr;
  curl_slist* resolve_list_ = nullptr;
  std::string url_text_;  // the URL handed to libcurl (it copies; kept for clarity)
  char errbuf_[CURL_ERROR_SIZE] = {};

  // Connection set-up.
  std::shared_ptr<RootStore> roots_;  // the roots the TLS contexts take; null without TLS
  std::shared_ptr<base::Dialer> dialer_;
  std::string dial_addr_;
  std::optional<core::Error> dial_error_;

  // Request body.
  int64_t body_read_ = 0;
  bool body_done_ = false;
  std::optional<core::Error> body_error_;
  std::optional<core::SteadyTime> written_at_;
  int attempts_ = 0;  // times libcurl began to send the request

  // Answer headers.
  bool asked_gzip_ = false;
  bool headers_done_ = false;
  size_t header_bytes_ = 0;
  std::string proto_, status_;
  int status_code_ = 0;
  Header header_;
  std::optional<std::pair<std::string, std::string>> field_;  // name, value so far

  // The gzip (or zlib) stream of an answer whose encoding the transport asked
  // for: undone here rather than by libcurl, which takes a stream cut short
  // (no end block, no checksum) for a whole one.
  struct InflateEnd {
    void operator()(z_stream* z) const {
      inflateEnd(z);
      delete z;
    }
  };
  std::unique_ptr<z_stream, InflateEnd> inflater_;
  bool inflate_end_ = false;  // the current member's end and checksum were read
  bool inflate_fed_ = false;  // some body byte went in: an empty body is no stream at all

  // Answer body: what libcurl delivered and the reader has not taken yet.
  std::string buf_;
  size_t buf_off_ = 0;
  bool paused_ = false;

  bool done_ = false;
  CURLcode result_ = CURLE_OK;
  std::optional<core::Error> abort_error_;  // why we ended it ourselves
};

}  // namespace xnet::internal
