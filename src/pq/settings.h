// settings.h: connection settings: built-in defaults, the PG* environment,
// key=value connection strings, postgres:// URLs and the password file,
// resolved afresh for every new connection; and the process-wide PgBouncer switch.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/result.h"
#include "pq/dial.h"

namespace pq {

class Conn;

// Setting name -> value. An absent name and an empty value differ (an empty
// password disables the password file; an absent one does not).
using Values = std::map<std::string, std::string, std::less<>>;

// Set by the agent when it meets a PgBouncer; never cleared. While on, new
// connections leave out extra_float_digits, which a PgBouncer refuses, and
// send each parameterised statement in one exchange (binary_parameters), as
// a transaction pool may give the next exchange another server session.
extern std::atomic<bool> PgBouncerMode;

// Resolved settings and the dialer their connections use.
class Connector {
 public:
  Values opts;
  std::shared_ptr<Dialer> dialer;

  // Opens a connection (connect.cc). `ctx` limits the dial.
  core::Result<std::unique_ptr<Conn>> Connect(const core::Context& ctx);
};

// Resolves defaults, the process environment and the connection string (a
// key=value list or a "postgres://" / "postgresql://" URL) with the default
// dialer.
core::Result<Connector> NewConnector(std::string_view dsn);
// The same with the environment given as "NAME=value" entries (tests).
core::Result<Connector> NewConnectorWithEnv(std::string_view dsn,
                                            const std::vector<std::string>& environ);

// A postgres URL as the equivalent key=value list (sorted, values escaped).
core::Result<std::string> ParseURL(std::string_view url);
// Reads a key=value list into `values`.
core::Status ParseOpts(std::string_view text, Values* values);
// The settings of the PG* variables among "NAME=value" entries.
core::Result<Values> ParseEnviron(const std::vector<std::string>& environ);
// The current account's name.
core::Result<std::string> UserCurrent();
// The current account's home folder; empty when it cannot be looked up.
std::string HomeDir();

// "tcp" and "host:port" (brackets around a host with ':'), or "unix" and the
// socket path when the host begins with "/".
struct NetAddress {
  std::string network;
  std::string address;
};
NetAddress Network(const Values& o);

// Fills "password" from the password file when the settings have none at all.
// `environ` gives PGPASSFILE and HOME; every problem with the file is silent.
void HandlePgpass(Values* o, const std::vector<std::string>& environ);

// True for the settings the client keeps for itself (not sent at start-up).
bool IsDriverSetting(std::string_view key);

// The process environment as "NAME=value" entries.
std::vector<std::string> Environ();
// The value of NAME among the entries; empty when absent.
std::string GetEnv(const std::vector<std::string>& environ, std::string_view name);

// Unicode White_Space, as the connection-string scanner treats it.
bool IsUnicodeSpace(char32_t c);

}  // namespace pq
