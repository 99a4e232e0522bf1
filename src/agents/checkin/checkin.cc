// checkin.cc: the task table, state handles with their watchdogs, the
// check-in sender and the start-up and shut-down events.
#include "agents/checkin/checkin.h"

#include <unistd.h>

#include <exception>
#include <mutex>
#include <optional>

#include "core/format.h"
#include "core/ident/ident.h"
#include "core/latch.h"
#include "core/panic.h"
#include "core/select.h"
#include "core/task.h"
#include "core/timer.h"
#include "core/uuid/uuid.h"
#include "log/log.h"

namespace agents::checkin {

using api_client::AgentStatus;
using api_client::AgentTaskStatus;
using core::ts::Ts;

// Shared by the Table and its states, so a state or its watchdog can still write after the Table
// object is gone. The clock is held by reference and must outlive them all.
struct Table::Impl {
  explicit Impl(core::Clock& c) : clock(c) {}
  core::Clock& clock;
  mutable std::mutex mu;
  std::map<std::string, AgentTaskStatus, std::less<>> tasks;  // guarded by mu
  AgentStatus tmpl;                                           // guarded by mu
  std::string agent;                                          // guarded by mu
  std::shared_ptr<api_client::Client> client;                 // guarded by mu

  // Returns the status as stored, which for an exit can differ from the one passed in. The caller
  // must not hold mu.
  std::string update(std::string_view name, std::string_view status, std::string_view event) {
    std::lock_guard lk(mu);
    std::string stored(status);
    // A plain exit is refined by the status before it: kWarn then kExited stores kExitedWarn, and
    // kOK or no entry at all stores kExitedOK. After kError, kTimeout or kUnfinished it stays
    // kExited, so the table still shows that the task did not end well.
    if (status == kExited) {
      // This is a view into the entry's own Status, so it must be used up before the entry is
      // overwritten below.
      std::string_view prev;
      if (auto it = tasks.find(name); it != tasks.end()) prev = it->second.Status;
      if (prev.empty() || prev == kOK || prev == kStarted || prev == kExitedOK) {
        stored = kExitedOK;
      } else if (prev == kWarn || prev == kExitedWarn) {
        stored = kExitedWarn;
      }
    }
    AgentTaskStatus& e = tasks[std::string(name)];
    e.Name = std::string(name);
    e.Status = stored;
    e.Event = std::string(event);
    e.Ts = core::ts::Now(clock).Seconds();
    return stored;
  }
};

namespace {

// The watchdog repeats its warning at most this often while a task stays silent.
constexpr core::Duration kTimeoutWarnEvery = std::chrono::seconds(60);
// In seconds; both the rounding and the random window of NextCheckin use it.
constexpr uint32_t kCheckinPeriod = 60;

// One task's handle: every write goes through setLocked, which takes mux_ first and the table's mu
// inside it. Keep that order, since taking mux_ while holding mu could deadlock. The callback runs
// with mux_ held, so it must not call this state's setters, Subscribe or IsExited; Get and Name do
// not take mux_.
class checkinState : public State, public std::enable_shared_from_this<checkinState> {
 public:
  checkinState(std::string name, std::shared_ptr<Table::Impl> table)
      : name_(std::move(name)), table_(std::move(table)) {}

  void CondOk(bool ok) override { ok ? set(kOK, "") : set(kError, ""); }
  void Error(std::string_view event) override { set(kError, event); }
  void Exit() override {
    // With an exception in flight the error is written first, so that update stores the exit as
    // kExited instead of kExitedOK.
    if (std::uncaught_exceptions() > 0) set(kError, "");
    set(kExited, "");
  }
  // Reads the table, not the handle, so it also shows a timeout set by the watchdog or an Update
  // made under the same name.
  std::string Get() const override {
    std::lock_guard lk(table_->mu);
    auto it = table_->tasks.find(name_);
    return it == table_->tasks.end() ? std::string() : it->second.Status;
  }
  const std::string& Name() const override { return name_; }
  void Ok() override { set(kOK, ""); }
  void Subscribe(Callback cb) override {
    std::lock_guard lk(mux_);
    // There is one callback per state: a later Subscribe replaces the earlier one, and earlier
    // statuses are not replayed.
    cb_ = std::move(cb);
  }
  void Unfinished(std::string_view event) override { set(kUnfinished, event); }
  void Warn(std::string_view event) override { set(kWarn, event); }
  bool IsExited() const override {
    std::lock_guard lk(mux_);
    return exited_;
  }

  // For ExitGuard: the exit of a scope, which must never throw.
  void exitQuietly(bool unwinding) noexcept {
    try {
      std::lock_guard lk(mux_);
      // A task may have called Exit itself; a second exit through setLocked would panic.
      if (exited_) return;
      if (unwinding) setLocked(kError, "");
      setLocked(kExited, "");
    } catch (...) {
      // A callback that throws while a task is already unwinding must not
      // end the process from inside a destructor.
    }
  }

  void startWatchdog(core::Duration timeout) {
    {
      std::lock_guard lk(mux_);
      // Set before the watchdog starts: it measures silence from last_, and the default time would
      // count as a long silence.
      last_ = table_->clock.Steady();
      has_watchdog_ = true;
    }
    // The watchdog holds its own reference, which keeps the state alive until it exits. This needs
    // a state already owned by a shared_ptr, so it cannot be called from the constructor.
    auto self = shared_from_this();
    core::StartTask("checkin-wd", [self, timeout] { self->watchdog(timeout); });
  }

 private:
  void set(std::string_view status, std::string_view event) {
    std::lock_guard lk(mux_);
    setLocked(status, event);
  }

  // Requires: mux_ held.
  void setLocked(std::string_view status, std::string_view event) {
    // An exit is final: any later write through this handle is a programming error and panics
    // before the table is touched.
    if (exited_) {
      core::Panic("checkin " + std::string(status) + " for exited " + name_);
    }
    std::string stored = table_->update(name_, status, event);
    if (has_watchdog_) last_ = table_->clock.Steady();
    if (status == kExited) {
      exited_ = true;
      exited_latch_->Set();
    }
    // Called last, when the table, last_ and the exit are all settled, so a callback that throws
    // cannot undo them or leave the watchdog waiting. It gets the stored status, such as kExitedOK
    // for an exit.
    if (cb_) cb_(stored);
  }

  void watchdog(core::Duration timeout) {
    core::Clock& clock = table_->clock;
    core::Duration wait = timeout;
    bool overrun = false;
    std::optional<core::SteadyTime> last_warn;
    std::unique_lock lk(mux_);
    // Writes do not wake the watchdog; it works out the remaining time when it wakes. With a
    // timeout of 30 s and a write at 20 s, it wakes at 30, finds 10 s elapsed, waits 20 more and
    // reports at 50 if nothing else came.
    while (!exited_) {
      // The lock is dropped for the wait, or the task could not write its status. That is why
      // exited_ is read again after locking.
      lk.unlock();
      {
        core::Timer t(wait, clock);
        core::Select().Done(t.Fired(), [] {}).Done(*exited_latch_, [] {}).Wait();
      }
      lk.lock();
      if (exited_) break;
      core::SteadyTime now = clock.Steady();
      core::Duration elapsed = now - last_;
      if (elapsed < timeout) {
        wait = timeout - elapsed;
        overrun = false;
        continue;
      }
      // The timeout is stored and told to the callback once per silence; a write by the task, seen
      // at a later wake, arms it again.
      if (!overrun) {
        // Not a write of the task: it neither refreshes last_ nor exits.
        std::string stored = table_->update(name_, kTimeout, "");
        if (cb_) cb_(stored);
      }
      // last_warn outlives a recovery, so a task that keeps falling silent and coming back is held
      // to the same limit. With a timeout of 25 s the silent wakes at 25, 50, 75 and 100 s warn at
      // 25 and 100.
      if (!last_warn || now - *last_warn >= kTimeoutWarnEvery) {
        logging::Warnln("checkin timeout for", name_);
        last_warn = now;
      }
      wait = timeout;
      overrun = true;
    }
  }

  const std::string name_;
  std::shared_ptr<Table::Impl> table_;
  mutable std::mutex mux_;
  core::SteadyTime last_{};   // guarded by mux_; meaningful with a watchdog
  bool has_watchdog_ = false;  // guarded by mux_
  Callback cb_;                // guarded by mux_
  bool exited_ = false;        // guarded by mux_
  // Wakes the watchdog at once when the state exits.
  std::shared_ptr<core::Latch> exited_latch_ = std::make_shared<core::Latch>();
};

std::string randomID() {
  auto id = core::uuid::Rand();
  if (!id) {
    logging::Warnln("event id:", id.error());
    // The event still goes out, with an empty UUID.
    return {};
  }
  return *id;
}

api_client::Event agentEvent(uint64_t host, std::string type, std::string message,
                             core::Clock& clock) {
  api_client::Event e;
  e.Start = core::ts::Now(clock).Seconds();
  e.UUID = randomID();
  e.Host = host;
  e.Type = std::move(type);
  e.Level = "info";
  e.Message = std::move(message);
  return e;
}

}  // namespace

ExitGuard::ExitGuard(StatePtr state)
    : state_(std::move(state)), uncaught_(std::uncaught_exceptions()) {}

ExitGuard::~ExitGuard() {
  if (!state_) return;
  // Compared with the count at construction, so a guard made while another exception is already
  // unwinding does not take that one for its own: 1 then and 1 now is a normal exit, 0 then and 1
  // now is a failure.
  bool unwinding = std::uncaught_exceptions() > uncaught_;
  if (auto* s = dynamic_cast<checkinState*>(state_.get())) {
    s->exitQuietly(unwinding);
    return;
  }
  // Other kinds of State have no exitQuietly, so what their Exit throws is caught here.
  try {
    if (!state_->IsExited()) state_->Exit();
  } catch (...) {
  }
}

uint32_t CheckinSeed(std::string_view token, uint64_t host) {
  // Token and host are joined before hashing, and the low 32 bits of the ID are kept.
  return static_cast<uint32_t>(core::ident::IDFromString(core::Sprintf("%s:%d", token, host)));
}

Ts NextCheckin(Ts now, uint32_t seed) {
  return now.Ceil(kCheckinPeriod).RandomlyWithinNext(kCheckinPeriod, {seed});
}

Table::Table(core::Clock& clock) : impl_(std::make_shared<Impl>(clock)) {}
Table::~Table() = default;

void Table::Setup(std::string name, std::string version, std::string_view build_version,
                  std::shared_ptr<api_client::Client> client) {
  std::lock_guard lk(impl_->mu);
  AgentStatus& t = impl_->tmpl;
  t.Pid = getpid();
  t.Version = std::move(version);
  t.Started = core::ts::Now(impl_->clock).Seconds();
  t.Ts = t.Started;
  // The Sha is what follows the last blank: "v1 abc" gives "abc". Text without a blank, or with
  // its sole blank at the start, gives an empty one.
  size_t blank = build_version.rfind(' ');
  t.Sha = (blank != std::string_view::npos && blank >= 1)
              ? std::string(build_version.substr(blank + 1))
              : std::string();
  impl_->agent = std::move(name);
  impl_->client = std::move(client);
}

std::string Table::Update(std::string_view name, std::string_view status,
                          std::string_view event) {
  return impl_->update(name, status, event);
}

StatePtr Table::Start(std::string name) { return StartWithTimeout(std::move(name), {}); }

StatePtr Table::StartWithTimeout(std::string name, core::Duration timeout) {
  logging::Debugln("checkin start for", name);
  auto st = std::make_shared<checkinState>(name, impl_);
  // Recorded before the watchdog starts, so it cannot overwrite a timeout. Starting a name again
  // reuses its table entry, even an exited one, with a fresh handle.
  impl_->update(name, kStarted, "");
  if (timeout > core::Duration::zero()) st->startWatchdog(timeout);
  return st;
}

void Table::Send(uint64_t host) { send(host, core::ts::Now(impl_->clock)); }

void Table::send(uint64_t host, Ts at) {
  AgentStatus status;
  std::string agent;
  std::shared_ptr<api_client::Client> client;
  {
    // Everything the request needs is copied under the lock, and the call is made without it: a
    // slow API must not block the tasks that update their status.
    std::lock_guard lk(impl_->mu);
    impl_->tmpl.Ts = at.Seconds();
    status = impl_->tmpl;
    // The list is made on the copy, so the template stays without tasks. With no task it is
    // present but empty.
    status.Tasks.emplace();
    for (const auto& [name, e] : impl_->tasks) status.Tasks->push_back(e);
    agent = impl_->agent;
    client = impl_->client;
  }
  if (!client) {
    logging::Warnln("checkin failed:", "no API client set up");
    return;
  }
  api_client::Reply r = client->Agents.CheckIn(host, agent, status);
  if (r.error) {
    logging::Warnln("checkin failed:", *r.error);
  } else if (r.StatusCode() != 200) {
    logging::Println("checkin failed with http status", r.StatusCode(), r.response->status);
  } else {
    logging::Print("checkin OK");
  }
}

void Table::SendLoop(std::string_view token, uint64_t host, core::Chan<core::WallTime> ticks) {
  uint32_t seed = CheckinSeed(token, host);
  // Zero means no slot chosen yet, so the first tick checks in at once.
  Ts next(0);
  while (auto t = ticks.Receive()) {
    // The tick carries the second it stands for: reading the clock again
    // could land in the next second when the tick waited in its queue.
    Ts now = core::ts::FromTime(*t);
    // The next slot is in the minute after a check-in, at most two periods
    // ahead; a tick further back found the wall clock set back, and waiting
    // for the slot would stop the check-ins that tell the agent is alive.
    if (next.Seconds() != 0 && now.Awaits(next, 2 * kCheckinPeriod - 1)) continue;
    send(host, now);
    // Chosen whether or not the check-in succeeded: a failed one is not repeated before the next
    // slot.
    next = NextCheckin(now, seed);
    logging::Debugln("\tCheckin done! Go again at", next.Time());
  }
}

std::vector<AgentTaskStatus> Table::Tasks() const {
  std::lock_guard lk(impl_->mu);
  std::vector<AgentTaskStatus> out;
  // The map is ordered, so tasks come out sorted by name.
  for (const auto& [name, e] : impl_->tasks) out.push_back(e);
  return out;
}

std::string Table::Status(std::string_view name) const {
  std::lock_guard lk(impl_->mu);
  auto it = impl_->tasks.find(name);
  return it == impl_->tasks.end() ? std::string() : it->second.Status;
}

AgentStatus Table::Template() const {
  std::lock_guard lk(impl_->mu);
  return impl_->tmpl;
}

Table& Default() {
  static Table* t = new Table();  // lives as long as the process; tasks hold states
  return *t;
}

void Setup(std::string name, std::string version, std::string_view build_version,
           std::shared_ptr<api_client::Client> client) {
  Default().Setup(std::move(name), std::move(version), build_version, std::move(client));
}
std::string Update(std::string_view name, std::string_view status, std::string_view event) {
  return Default().Update(name, status, event);
}

// Writes to the table by name, without a state: there is no watchdog and no callback, and a
// repeated exit does not panic. A table passed in must outlive the guard.
StartedGuard::StartedGuard(std::string name, Table* table)
    : name_(std::move(name)), table_(table != nullptr ? table : &Default()), uncaught_(std::uncaught_exceptions()) {
  table_->Update(name_, kStarted, "");
}

StartedGuard::~StartedGuard() {
  try {
    // The error goes in first so that the exit after it is stored as kExited, not kExitedOK.
    if (std::uncaught_exceptions() > uncaught_) table_->Update(name_, kError, "");
    table_->Update(name_, kExited, "");
  } catch (...) {
    // Only a subscriber's callback can throw here; a body already unwinding
    // must not end the process for it.
  }
}
StatePtr Start(std::string name) { return Default().Start(std::move(name)); }
StatePtr StartWithTimeout(std::string name, core::Duration timeout) {
  return Default().StartWithTimeout(std::move(name), timeout);
}
void Send(uint64_t host) { Default().Send(host); }
void SendLoop(std::string_view token, uint64_t host, core::Chan<core::WallTime> ticks) {
  Default().SendLoop(token, host, std::move(ticks));
}

void SendStartupEvent(api_client::Client& client, uint64_t host, std::string_view name,
                      std::string_view version, core::Clock& clock) {
  api_client::Event e =
      agentEvent(host, "Agent Startup", core::Sprintf("%s starting version %s", name, version), clock);
  api_client::Reply r = client.Events.Create(e);
  // A failure is logged and not returned, unlike SendShutdownEvent, which reports it to its
  // caller.
  if (r.error) {
    logging::Print("could not send agent startup event to API");
  } else {
    logging::Print("sent agent startup event to API");
  }
}

bool SendShutdownEvent(api_client::Client& client, uint64_t host, std::string_view message,
                       core::Clock& clock) {
  logging::Print("sending shutdown event");
  api_client::Event e = agentEvent(host, "Agent Shutdown", std::string(message), clock);
  api_client::Reply r = client.Events.Create(e);
  if (r.error) {
    logging::Println("could not send shutdown event:", *r.error);
    return false;
  }
  return true;
}

}  // namespace agents::checkin
