// showvars.h: the SHOW ALL poller. It keeps an accumulated map of the
// monitored server's settings, sends the whole map for upload on the first
// poll and after every change, turns each change into a "Database
// Configuration Change" event, fills the shared settings store and keeps the
// two settings other tasks need as numbers.
//
// Start-up wiring (the task runs under the panic-tolerant runner):
//   showvars::FirstPoll first;                      // lives as long as start-up
//   core::Chan<bool> detect;                        // unbuffered
//   showvars::ShowAllEnv env = showvars::ShowAllEnv::Shared(db, host_id, opts.show_variables);
//   env.detect_var_changes = detect;  env.first_poll = &first;
//   GoRobust([=]() mutable { showvars::ShowAllTask(env, GlobalTicker()); });
//   ...
//   bool stored = first.Wait();                     // settings known, or the poller is over
//   ...
//   first.Answer(detect, role != "citus-coordinator");   // never blocks on an ended poller
//   detect.Close();
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agents/checkin/checkin.h"
#include "agents/common/atomic.h"
#include "agents/ri-rizar-oreruru/shared/shared.h"
#include "agents/ri-rizar-oreruru/showall/store.h"
#include "core/chan.h"
#include "core/latch.h"
#include "core/polytick/polytick.h"
#include "core/ts/ts.h"
#include "sql/null.h"
#include "sqlgate/sqlgate.h"

namespace agents::ri_rizar_oreruru::showvars {

using Vars = showall::Vars;

inline constexpr char kCheckinName[] = "getShowAll";
inline constexpr char kConfigChangeType[] = "Database Configuration Change";
// SHOW ALL has no prefix: it is the one statement the server cannot take a
// comment in front of.
inline constexpr char kShowAllQuery[] = "SHOW ALL";

// Settings that change on every read or mean nothing to compare.
bool IsIgnored(std::string_view name);

// One row of SHOW ALL: name, setting (description unused).
struct SettingRow {
  sql::NullString name;
  sql::NullString setting;
};

struct Counts {
  int valid = 0;
  int null_name = 0;
  int null_value = 0;
  int blacklisted = 0;
};

struct Change {
  std::string name;
  std::string old_value;
  std::string new_value;
  bool operator==(const Change&) const = default;
};

enum class Outcome { kNoValidRow, kUnchanged, kChanged };

struct Fold {
  Outcome outcome = Outcome::kNoValidRow;
  Counts counts;
  std::vector<Change> changes;  // empty on the first stored poll
};

// The poller's state between polls; no I/O, one owner task.
class ShowAllState {
 public:
  // window: seconds per poll, at least 1.
  explicit ShowAllState(uint32_t window) : window_(window == 0 ? 1 : window) {}

  // Whether the tick of second t polls: every tick on high alert, else only
  // the second chosen for t's window (the same second for the same window).
  bool Due(core::ts::Ts t, bool high_alert) const;

  // Folds one poll's rows into the accumulated map.
  Fold Apply(std::span<const SettingRow> rows);

  const Vars& Settings() const { return acc_; }

 private:
  uint32_t window_;
  Vars acc_;  // empty until the first poll with a valid row
};

// What start-up learns of the poller: whether its first poll stored
// settings, or that it ended (disabled, shut down) before. A run that panics
// has not ended: the runner starts it again.
class FirstPoll {
 public:
  void Stored();
  void Ended();
  // Waits for the first stored poll (true) or the poller's end (false).
  bool Wait() const;
  bool Done() const { return any_.IsSet(); }
  // Gives the poller its one answer on `detect`; returns at once, false,
  // when the poller has ended and so will never take it.
  bool Answer(core::Chan<bool> detect, bool keep_polling);
  // The answer the start-up gave, if it gave one. A poller restarted after a
  // panic finds the queue closed and follows this answer: read as no, every
  // restart ended the poller after one poll, and with it the configuration
  // change events and settings uploads for the rest of the run.
  std::optional<bool> Given() const;

 private:
  std::atomic<int> given_{-1};  // -1 none yet, else 0 or 1
  core::Latch stored_;
  core::Latch ended_;
  core::Latch any_;
};

struct ShowAllEnv {
  sqlgate::DB* db = nullptr;
  std::optional<shared::SettingsChan> settings;  // waits for room
  std::optional<shared::EventsChan> events;      // never waits
  uint64_t host_id = 0;
  int64_t window = 1;  // show-variables; 0 (or below) disables
  std::optional<core::Chan<bool>> detect_var_changes;
  FirstPoll* first_poll = nullptr;
  showall::Store* store = nullptr;
  common::AtomicBool* high_alert = nullptr;
  common::AtomicUint64* track_activity_query_size = nullptr;
  common::AtomicUint64* log_min_duration_statement = nullptr;
  checkin::Table* checkins = nullptr;  // null: the process table

  // The agent's own queues, values and store.
  static ShowAllEnv Shared(sqlgate::DB& db, uint64_t host_id, int64_t window);
};

// Reads SHOW ALL once (timed as the action "Show variables").
core::Result<std::vector<SettingRow>> ReadShowAll(sqlgate::DB& db);

// Publishes a changed accumulated map: a copy on the settings queue
// (waiting), the store, and the two numeric settings. Returns false when the
// settings queue was closed.
bool Publish(ShowAllEnv& env, const Vars& settings);

// The poller. Returns when `ticks` closes, when the window is 0, or when the
// start-up answers no on detect_var_changes.
void GetShowAll(ShowAllEnv env, core::Chan<core::WallTime> ticks);

// The task body: check-in "getShowAll" Started, subscription "getShowAll" on
// the ticker, the poller, then Unsubscribe and "Exited".
void ShowAllTask(ShowAllEnv env, core::polytick::Ticker ticker);

}  // namespace agents::ri_rizar_oreruru::showvars
