// connect.h: ConnectToDB, the connect loop of a metrics agent. The agent gives
// it its database driver as a Connector; the loop gathers credentials (the
// credentials file, then the service), has the driver create a monitoring
// user from administrator ("root") credentials and stores that user with the
// service, and asks the driver for connection passes until one connects.
//
//   connect::Settings s{.host_id = host, .credentials_file = opts.credentials_file,
//                       .binding = opts.binding, .fetch_config = opts.fetch_config,
//                       .api = APIClient(), .db_feature = DBConnectionFeature()};
//   auto [conn, creds] = connect::ConnectToDB(driver, s, /*fallback=*/nullptr, quit);
//   if (!conn) return;   // quit became ready while the loop waited
//
// Progress shows as the check-in "connectToDB", the feature "DB Connection",
// asserts "agent.db.connection" to the service and log lines. Passwords never
// appear in any of them: parameters are logged with "****" / "***".
//
// With fetch-config off the first failed connection pass ends the process
// with status 2. With it on, passes repeat, each fetching the service's
// credentials after the next wait of the retry schedule (0, 5, 10, 30, 61,
// 61 ... s over the whole call); quit is watched during those waits and
// looked at once each request to the service or the database is back, so a
// quit that came meanwhile is not followed by a connection or an assert.
// The credentials file is read once per call; only a read that failed for
// want of descriptors or memory is tried again, before each later pass.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agents/checkin/checkin.h"
#include "agents/common/candidates/candidates.h"
#include "agents/features/features.h"
#include "agents/metricagent/credentials/credentials.h"
#include "api-client/client.h"
#include "core/chan.h"
#include "core/clock.h"
#include "core/result.h"

namespace agents::metricagent::connect {

using Creds = common::candidates::Creds;
using CredsPtr = common::candidates::CredsPtr;
// The driver's connection, handed back to the caller unchanged.
using Connection = std::shared_ptr<void>;

// What one connection pass gives: a connection (success, whatever the error
// says) and the parameters actually used, or no connection and why.
struct Pass {
  Connection conn;
  std::optional<core::Error> error;
  CredsPtr creds;
};

// The agent's database driver.
class Connector {
 public:
  virtual ~Connector() = default;
  // The host type under which the service keeps this agent's credentials
  // ("pgsql"); never empty.
  virtual std::string HostType() = 0;
  // Connects with administrator credentials, creates the monitoring user and
  // what it needs, and returns that user's credentials.
  virtual core::Result<Creds> SetupUser(const Creds& admin, std::string_view binding) = 0;
  // One pass over the ranked candidates (candidates.h) of creds and binding.
  virtual Pass TryConnecting(const CredsPtr& creds, std::string_view binding) = 0;
};

// Everything the loop reads of the agent's options and services.
struct Settings {
  uint64_t host_id = 0;
  std::string credentials_file;  // placeholders already replaced
  std::string binding;           // the server's listen addresses, "host:port,..."
  bool fetch_config = true;
  std::shared_ptr<api_client::Client> api;         // required
  std::shared_ptr<features::Feature> db_feature;   // "DB Connection"; may be null
  checkin::Table* checkins = nullptr;              // null: the process table
  core::Clock* clock = nullptr;                    // null: the real clock
  std::function<uint32_t()> uptime;                // empty: the process uptime
  // Counts calls; only the first logs the sources line and sends an early
  // check-in. Null: the process counter.
  std::atomic<uint64_t>* calls = nullptr;
  // Starts the task that sends the early check-in; empty: a detached task.
  // (Tests keep the task to join it.)
  std::function<void(std::function<void()>)> start_task;
  // Reads the credentials file; empty: credentials::NewCredsContainer. (Tests
  // stand in for a host short of descriptors or memory.)
  std::function<credentials::Loaded(const std::string&)> load_creds;
};

// The quit queue: closing it (or sending on it) abandons the loop while it
// waits.
using Quit = core::Chan<bool>;

struct Result {
  Connection conn;  // null when quit first
  CredsPtr creds;
};

Result ConnectToDB(Connector& connector, const Settings& settings, CredsPtr fallback, Quit quit);

}  // namespace agents::metricagent::connect
