// client.h: the client of the monitoring service's REST API: the one request
// routine behind every endpoint operation, read-only mode and traffic counters.
//
//   auto api = api_client::NewClient(token);
//   api_client::Reply r = api->Events.Create(event);
//   if (!r.ok()) log(r.error->text());
//
// One client is made at start-up, configured (read-only mode, logger) before
// it is shared, and then used by every task at once. Calls are never retried
// and redirects never followed; each caller decides what a failure means.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "api-client/agents.h"
#include "api-client/body.h"
#include "api-client/events.h"
#include "api-client/hosts.h"
#include "api-client/metrics.h"
#include "api-client/ping.h"
#include "api-client/queries.h"
#include "api-client/response.h"
#include "api-client/url.h"
#include "core/duration.h"
#include "core/format.h"

namespace api_client {

// The version segment between the base URL and every path.
inline constexpr std::string_view kApiVersion = "v2";
// Written into the User-Agent header.
inline constexpr std::string_view kClientVersion = "v0.2.4";
inline constexpr std::string_view kDefaultApiUri = "https://api.quorvantide.com/api";

// The base URL of the API (scheme, host, "/api"), read on every request. The
// framework sets it from the option `api-uri` before it makes the client.
std::string ApiUri();
void SetApiUri(std::string uri);

// "empty host type", from the credential operations.
const core::Error& ErrEmptyHostType();

// Where the client reports unexpected answer bodies.
class Logger {
 public:
  virtual ~Logger() = default;
  virtual void WarnLine(std::string_view line) = 0;
  template <class... A>
  void Warnf(std::string_view format, const A&... args) {
    WarnLine(core::Sprintf(format, args...));
  }
};

// The process's levelled logger at WARN: what the framework sets as the
// client's Log once logging is set up.
std::shared_ptr<Logger> WarnToProcessLog();

// Traffic counters: requests handed to the transport, request body bytes in
// all and per endpoint key.
struct Stats {
  uint64_t requests = 0;
  uint64_t bytes = 0;
  std::map<std::string, uint64_t> bytes_by_key;
};

class Client {
 public:
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client();

  // Writes are answered locally with "200 OK" and nothing is sent or counted;
  // GET and HEAD still go out.
  void SetReadOnly(bool read_only) { read_only_ = read_only; }
  bool ReadOnly() const { return read_only_; }
  // gzip level of request bodies; -1 (the default) is the compressor's default.
  void SetCompressionLevel(int level) { compression_level_ = level; }
  void SetLog(std::shared_ptr<Logger> log) { log_ = std::move(log); }
  // The overall limit of one call, 60 s; tests shorten it.
  void SetTimeout(core::Duration d) { timeout_ = d; }

  Stats GetStats() const;

  // The default headers of every request (by canonical name).
  std::map<std::string, std::string> Headers;

  AgentsService Agents{this};
  AssertsService Asserts{this};
  EventsService Events{this};
  HostsService Hosts{this};
  MetricsService Metrics{this};
  PingService Ping{this};
  QueriesService Queries{this};
  InstallTokensService Tokens{this};

 private:
  friend std::shared_ptr<Client> NewClient(std::string token);
  friend class AgentsService;
  friend class AssertsService;
  friend class EventsService;
  friend class HostsService;
  friend class MetricsService;
  friend class PingService;
  friend class QueriesService;
  friend class InstallTokensService;

  explicit Client(std::string token);

  // The one request routine: method "GET", "HEAD", "POST", "PUT" or
  // "DELETE"; a path starting with "/" (it may carry its own query string,
  // then params is null); params may be null.
  Reply makeRequest(std::string_view method, std::string_view path, const Params* params,
                    Body body, Target target);
  void count(std::string_view path, uint64_t body_size);

  std::string token_;
  int compression_level_ = -1;
  bool read_only_ = false;
  std::shared_ptr<Logger> log_;
  core::Duration timeout_ = std::chrono::seconds(60);

  mutable std::mutex stats_mu_;
  std::map<std::string, uint64_t> bytes_sent_;  // guarded by stats_mu_
  uint64_t request_count_ = 0;                  // guarded by stats_mu_
};

// Makes a client with the token and registers it for the package GetStats().
std::shared_ptr<Client> NewClient(std::string token);

// The counters summed over every live client.
Stats GetStats();

}  // namespace api_client
