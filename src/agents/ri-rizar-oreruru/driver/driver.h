// driver.h: the PostgreSQL agent's side of the shared connect loop. One
// credentials map becomes ranked candidates; each becomes a connection URL; a
// handle is opened, pinged and set up read-only; a PgBouncer in front of the
// server is recognised; a rejection that suggests it is retried with TLS
// forced or with other database names.
//
//   driver::Init();                                   // once, before any connection
//   driver::Driver d({.enable_stat_stmts = opts.enable_stat_stmts});
//   auto [conn, creds] = connect::ConnectToDB(d, settings, nullptr, quit);
//   sqlgate::DB db = *driver::DBOf(conn);
//
// Other tasks that need a handle of their own call GetDB (quiet, read-only).
// No log line and no error text carries a password: credentials are shown
// with "****", and the monitoring role's password travels only as a verifier.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "agents/common/candidates/candidates.h"
#include "agents/metricagent/connect/connect.h"
#include "core/result.h"
#include "sqlgate/sqlgate.h"

namespace agents::ri_rizar_oreruru::driver {

using Creds = common::candidates::Creds;
using CredsPtr = common::candidates::CredsPtr;

// The monitoring role SetupUser creates.
inline constexpr char kMonitoringUser[] = "quorvantide";
// The statement timeout every session to the server carries (ms).
inline constexpr char kStatementTimeoutMs[] = "10000";

// Registers the PostgreSQL driver, the 60 s / 80 s TCP dialer and one
// operation slot per handle. Idempotent; call before the first connection.
void Init();

// Set once a connection attempt meets a PgBouncer, never cleared; setting it
// also sets the client's PgBouncer mode.
bool PgBouncerDetected();
void SetPgBouncerDetected();
// Tests only: both switches back to false.
void ResetPgBouncerForTest();

// The connection URL of a credentials map (see url.cc for its form); the
// statement timeout is left out when bouncer is set.
std::string ConnectionURL(const Creds& creds, bool bouncer);
inline std::string ConnectionURL(const Creds& creds) {
  return ConnectionURL(creds, PgBouncerDetected());
}

// `text` with the password of `url` (as written there and decoded) shown as
// "****" wherever it stands on its own; within a longer word of the text it
// is the text's own word and stays. DbConnect's errors pass through it.
std::string MaskPassword(std::string_view text, const std::string& url);

// Opens, pings and (read-only) sets up one handle. quiet with read_only
// skips the version query.
core::Result<sqlgate::DB> DbConnect(const std::string& url, bool quiet, bool read_only);
// Logs the masked credentials at DEBUG and connects with their URL.
core::Result<sqlgate::DB> GetDB(const Creds& creds, bool quiet, bool read_only);

// True for a "28000" rejection caused by a pg_hba line that wants TLS: the
// message ends "SSL off" (servers before 14) or "no encryption" (14 and later).
bool IsSslOffRejection(const core::Error& err);

// The database names a rejected candidate is retried with, in order.
std::vector<std::string> RetryDatabaseNames(const Creds& candidate);

struct Settings {
  bool enable_stat_stmts = false;  // off-host statements mode: SetupUser adds the extension
};

class Driver final : public metricagent::connect::Connector {
 public:
  explicit Driver(Settings s = {}) : s_(s) {}
  std::string HostType() override { return "pgsql"; }
  core::Result<Creds> SetupUser(const Creds& admin, std::string_view binding) override;
  metricagent::connect::Pass TryConnecting(const CredsPtr& creds, std::string_view binding) override;

 private:
  Settings s_;
};

// The handle inside a connection the loop handed back (null when none).
std::shared_ptr<sqlgate::DB> DBOf(const metricagent::connect::Connection& conn);

// The role password as the server stores it, so that the password itself
// never appears in SQL text or a server log: a SCRAM-SHA-256 verifier
// (server 10 and later) or an MD5 one (before 10). salt: 16 bytes (empty:
// random).
core::Result<std::string> ScramVerifier(std::string_view password, std::string salt = {},
                                        int iterations = 4096);
std::string Md5Verifier(std::string_view password, std::string_view user);

}  // namespace agents::ri_rizar_oreruru::driver
