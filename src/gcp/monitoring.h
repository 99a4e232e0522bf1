// monitoring.h: the Cloud Monitoring API v3 over REST JSON: metric
// descriptors and time series, read page by page through iterators.
//
//   auto client = gcp::MetricClient::New(ctx, opts, /*credentials_file=*/"");
//   auto it = (*client)->ListTimeSeries(ctx, {"projects/p", filter, {start, end}});
//   for (;;) {
//     auto ts = it.Next();
//     if (!ts) { if (ts.error().Is(gcp::ErrDone())) break; code = gcp::CodeOf(ts.error()); ... }
//     ...
//   }
#pragma once

#include <atomic>
#include <deque>
#include <optional>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include "core/context.h"
#include "core/json.h"
#include "core/result.h"
#include "gcp/credentials.h"
#include "gcp/protojson.h"
#include "gcp/status.h"

namespace gcp {

// A list ends after this many pages even if the API offers more: a server
// that keeps handing out page tokens must not keep a poller busy forever.
inline constexpr int kMaxPages = 1000;

// Items of a list, fetched a page at a time as Next() needs them. Next()
// gives an item, ErrDone() at the normal end, or the call's error (with its
// code, see CodeOf); after an error or the end it keeps giving the same.
template <typename T>
class Iterator {
 public:
  // Fetches one page: the page token ("" for the first) -> the page's items
  // and the next token ("" at the last page).
  using PageFunc =
      std::function<core::Result<std::pair<std::deque<T>, std::string>>(const std::string& token)>;

  explicit Iterator(PageFunc fetch) : fetch_(std::move(fetch)) {}
  explicit Iterator(core::Error err) : err_(std::move(err)) {}

  core::Result<T> Next() {
    while (items_.empty()) {
      if (err_) return *err_;
      if (started_ && token_.empty()) {
        err_ = ErrDone();
        return *err_;
      }
      if (++pages_ > kMaxPages) {
        err_ = MakeError(Code::kResourceExhausted, "too many pages");
        return *err_;
      }
      auto page = fetch_(token_);
      if (!page) {
        err_ = page.error();
        return *err_;
      }
      started_ = true;
      items_ = std::move(page->first);
      if (!token_.empty()) sent_.insert(token_);
      // A token sent before leads back to pages already read, the page's own
      // as much as an earlier one's (a, b, a, ...): followed, the list gave
      // their items again and again, up to kMaxPages calls. This page's
      // items are new; the list ends after them.
      if (!page->second.empty() && sent_.count(page->second) > 0) {
        err_ = MakeError(Code::kInternal, "the answer repeats a page token");
        token_.clear();
        continue;
      }
      token_ = std::move(page->second);
    }
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }

 private:
  PageFunc fetch_;
  std::deque<T> items_;
  std::string token_;
  bool started_ = false;
  int pages_ = 0;
  std::set<std::string> sent_;  // every page token sent
  std::optional<core::Error> err_;
};

struct ListTimeSeriesRequest {
  std::string name;    // "projects/PROJECT"
  std::string filter;  // sent as it is
  core::WallTime start;
  core::WallTime end;
  // One line for logs: name, filter and interval.
  std::string String() const;
};

struct ListMetricDescriptorsRequest {
  std::string name;
  std::string filter;
  std::string String() const;
};

class MetricClient {
 public:
  // Credentials from the file when one is given, else the default ones.
  static core::Result<std::shared_ptr<MetricClient>> New(const core::Context& ctx,
                                                         const ClientOptions& opts,
                                                         const std::string& credentials_file);
  MetricClient(std::shared_ptr<TokenSource> tokens, std::string endpoint, xnet::Client http);

  Iterator<MetricDescriptor> ListMetricDescriptors(const core::Context& ctx,
                                                   const ListMetricDescriptorsRequest& req);
  Iterator<TimeSeries> ListTimeSeries(const core::Context& ctx, const ListTimeSeriesRequest& req);

  // Iterators call through this client: none may outlive it.
  // Later calls fail with Canceled; idempotent.
  void Close();

  // One GET of a list page below the API's base address (for the iterators).
  core::Result<core::Json> Get(const core::Context& ctx, const std::string& path_and_query);

 private:
  std::shared_ptr<TokenSource> tokens_;
  std::string endpoint_;
  xnet::Client http_;
  std::atomic<bool> closed_{false};
};

}  // namespace gcp
