// checkin.h: the table of named task states that the agent reports to the
// service once a minute, the handles through which tasks write to it, and the
// agent's start-up and shut-down events.
//
//   auto st = checkin::Start("getBgwriter");     // entry "Started"
//   checkin::ExitGuard guard(st);                // "Exited" on every way out
//   while (auto now = tick.Receive()) {
//     if (auto err = poll(); !err) { st->Error(err.error().text()); continue; }
//     st->Ok();
//   }
//
// Lock order: a state's own mutex, then the table's mutex, then (through the
// subscribed callback) the feature registry's mutex. Never the other way.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api-client/client.h"
#include "api-client/host_records.h"
#include "core/chan.h"
#include "core/clock.h"
#include "core/ts/ts.h"

namespace agents::checkin {

// The status words. The table stores whatever a caller passes; only these occur.
inline constexpr std::string_view kStarted = "Started";
inline constexpr std::string_view kOK = "OK";
inline constexpr std::string_view kWarn = "Warn";
inline constexpr std::string_view kError = "Error";
inline constexpr std::string_view kUnfinished = "Unfinished";
inline constexpr std::string_view kTimeout = "Timeout";
inline constexpr std::string_view kExited = "Exited";
inline constexpr std::string_view kExitedOK = "ExitedOK";
inline constexpr std::string_view kExitedWarn = "ExitedWarn";

// Called with the stored status after every change of a state (and after a
// watchdog's "Timeout"), while the state's own mutex is held: it must not call
// back into the same state.
using Callback = std::function<void(const std::string& status)>;

// One task's handle on its table entry. Several handles may write one entry.
class State {
 public:
  virtual ~State() = default;
  // Ok when ok, else "Error" with an empty event.
  virtual void CondOk(bool ok) = 0;
  virtual void Error(std::string_view event) = 0;
  // "Exited" (stored as "ExitedOK", "ExitedWarn" or "Exited" after the previous
  // status). Every later change of this handle is a programming error and
  // panics with "checkin <status> for exited <name>".
  virtual void Exit() = 0;
  // The stored status of this name.
  virtual std::string Get() const = 0;
  virtual const std::string& Name() const = 0;
  virtual void Ok() = 0;
  // Replaces an earlier callback.
  virtual void Subscribe(Callback cb) = 0;
  virtual void Unfinished(std::string_view event) = 0;
  virtual void Warn(std::string_view event) = 0;
  // True once Exit ran (for guards that must not panic).
  virtual bool IsExited() const = 0;
};
using StatePtr = std::shared_ptr<State>;

// Exits the state when the scope ends. When an exception unwinds through the
// scope, the state first records "Error" and then exits, so a task that died
// is reported as "Exited", not "ExitedOK"; the exception goes on unchanged.
// Never throws: an already exited state is left alone.
class ExitGuard {
 public:
  explicit ExitGuard(StatePtr state);
  ~ExitGuard();
  ExitGuard(const ExitGuard&) = delete;
  ExitGuard& operator=(const ExitGuard&) = delete;

 private:
  StatePtr state_;
  int uncaught_;
};

// Writes "Started" to a table entry now and "Exited" when the scope ends, on
// every way out: a body that dies by an exception first records "Error" (so
// it is not shown as a clean exit), and the runner's restart of it reports
// "Started" again. Never throws from its end.
class Table;
class StartedGuard {
 public:
  explicit StartedGuard(std::string name, Table* table = nullptr);
  ~StartedGuard();
  StartedGuard(const StartedGuard&) = delete;
  StartedGuard& operator=(const StartedGuard&) = delete;

 private:
  std::string name_;
  Table* table_;
  int uncaught_;
};

// The low 32 bits of the query id of "<token>:<host>": the seed that puts
// this agent's check-ins on their own second of each minute.
uint32_t CheckinSeed(std::string_view token, uint64_t host);
// The second of the next check-in after one sent at `now`: a seeded second of
// the minute that starts at the first multiple of 60 not below now.
core::ts::Ts NextCheckin(core::ts::Ts now, uint32_t seed);

// One table of task states with its check-in template. The process uses
// Default(); tests make their own with a fake clock.
class Table {
 public:
  explicit Table(core::Clock& clock = core::RealClock());
  ~Table();

  // Fills the template (pid, version, start second, build code: what follows
  // the last blank of build_version when that blank is not the first
  // character) and stores the agent's name and client.
  void Setup(std::string name, std::string version, std::string_view build_version,
             std::shared_ptr<api_client::Client> client);
  // Writes the entry; returns the stored status.
  std::string Update(std::string_view name, std::string_view status, std::string_view event);
  StatePtr Start(std::string name);
  // With a timeout above zero a watchdog writes "Timeout" once the task has
  // written nothing for that long.
  StatePtr StartWithTimeout(std::string name, core::Duration timeout);
  // One check-in with every entry; failures are logged, never retried.
  void Send(uint64_t host);
  // The check-in task: sends on the first tick, then on this agent's second
  // of each following minute. Returns when the channel closes.
  void SendLoop(std::string_view token, uint64_t host, core::Chan<core::WallTime> ticks);

  // A copy of the entries, ordered by name.
  std::vector<api_client::AgentTaskStatus> Tasks() const;
  // The entry's status, empty when absent.
  std::string Status(std::string_view name) const;
  api_client::AgentStatus Template() const;

  struct Impl;

 private:
  // A check-in stamped with the given second.
  void send(uint64_t host, core::ts::Ts at);
  std::shared_ptr<Impl> impl_;
};

// The process's table.
Table& Default();

// The process table's operations.
void Setup(std::string name, std::string version, std::string_view build_version,
           std::shared_ptr<api_client::Client> client);
std::string Update(std::string_view name, std::string_view status, std::string_view event);
StatePtr Start(std::string name);
StatePtr StartWithTimeout(std::string name, core::Duration timeout);
void Send(uint64_t host);
void SendLoop(std::string_view token, uint64_t host, core::Chan<core::WallTime> ticks);

// "Agent Startup" with "<name> starting version <version>".
void SendStartupEvent(api_client::Client& client, uint64_t host, std::string_view name,
                      std::string_view version, core::Clock& clock = core::RealClock());
// "Agent Shutdown" with the message. Waits for the answer; the signal task
// bounds that wait itself. True when the service took the event.
bool SendShutdownEvent(api_client::Client& client, uint64_t host, std::string_view message,
                       core::Clock& clock = core::RealClock());

}  // namespace agents::checkin
