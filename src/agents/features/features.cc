// features.cc: feature states, check-in mirroring and the publishing schedule.
#include "agents/features/features.h"

#include <algorithm>
#include <mutex>

#include "core/format.h"
#include "core/panic.h"
#include "log/log.h"

namespace agents::features {

using api_client::AgentFeature;
using core::ts::Ts;

namespace {

// A first publication waits for start-up to register and set its features;
// later ones are spaced so a flapping feature cannot flood the service.
constexpr uint32_t kFirstDelay = 15;
// Added to next_ after a successful publication, and also after a check that published nothing
// because the records came out the same or there was no client.
constexpr uint32_t kSpacing = 15;
// Once a quiet registry changes, other features that change within these seconds go out in the
// same publication.
constexpr uint32_t kSettle = 3;
constexpr uint32_t kRetryAfterFailure = 37;
// Has to cover each wait that is added to next_. A longer one left out of this maximum would look
// to OnTick like a clock that was set back, and the tick would not be held.
constexpr uint32_t kLongestWait = std::max({kFirstDelay, kSpacing, kSettle, kRetryAfterFailure});

struct featureState {
  uint8_t state = kUninitialized;
  uint8_t severity = kSeverityDefault;
  std::string extra;
};

// One registered feature, shared by the registry's map and the handle that Register returns. Once
// it is in the map, its fields are read and written only with the registry's mutex held.
struct feature {
  std::string name;
  std::string description;
  featureState current;
  featureState ok_state;  // state kUninitialized: no replacement
  std::optional<std::map<std::string, std::string>> attributes;
  Ts state_starting;
  // Moves with each accepted state setting, even one that changes nothing, and with each changed
  // attribute; record sends it as Ts. After registration, state_starting moves only when the state
  // or severity does.
  Ts state_last;
  uint32_t total_reports = 0;
};

// A printable view of a record list in the literal form of the log lines.
struct RecordView {
  const AgentFeature* f;
};
void FormatValue(core::FmtState& st, const RecordView& v) {
  const AgentFeature& f = *v.f;
  st.Record("api.AgentFeature", core::Field("Name", f.Name),
            core::Field("Description", f.Description), core::Field("State", f.State),
            core::Field("Severity", f.Severity), core::Field("StateExtra", f.StateExtra),
            core::Field("Attributes", f.Attributes), core::Field("Ts", f.Ts));
}
[[maybe_unused]] const char* FormatTypeName(const RecordView*) { return "api.AgentFeature"; }

// The views point into recs, so they hold only while that vector lives and is not resized.
std::vector<RecordView> views(const std::vector<AgentFeature>& recs) {
  std::vector<RecordView> out;
  for (auto& r : recs) out.push_back({&r});
  return out;
}

// A missing map and an empty one count as the same, since both have size 0. Maps of different
// sizes differ without a look at their values.
bool sameAttributes(const std::optional<std::map<std::string, std::string>>& now,
                    const std::optional<std::map<std::string, std::string>>& before) {
  size_t n = now ? now->size() : 0;
  size_t b = before ? before->size() : 0;
  if (n != b) return false;
  if (!now) return true;
  for (const auto& [k, v] : *now) {
    std::string old;
    if (before) {
      if (auto it = before->find(k); it != before->end()) old = it->second;
    }
    if (old != v) return false;
  }
  return true;
}

}  // namespace

std::string_view StateText(uint8_t state) {
  static constexpr std::string_view kTexts[] = {"?",        "Uninitialized", "Unsupported",
                                                "Disabled", "Initializing",  "Cancelled",
                                                "Ok",       "SetupRequired", "TemporaryFailure",
                                                "Failed"};
  // Entry 0 is a filler that lets the state value index the table directly. The upper bound and
  // the table have to grow together, because an index of 10 would read past the end.
  return state >= 1 && state <= 9 ? kTexts[state] : "?";
}

std::string_view SeverityText(uint8_t severity) {
  switch (severity) {
    case kSeverityInfo:
      return "info";
    case kSeverityWarn:
      return "warn";
    case kSeverityError:
      return "error";
    default:
      return "?";
  }
}

ServiceStateSeverity DefaultSeverity(uint8_t state) {
  switch (state) {
    case kSetupRequired:
    case kTemporaryFailure:
      return kSeverityWarn;
    case kFailed:
      return kSeverityError;
    default:
      return kSeverityInfo;
  }
}

// Owned jointly by the registry and its feature handles, so a handle goes on working after its
// Registry is gone. The clock is only referenced and must outlive them all.
struct Registry::Impl {
  explicit Impl(core::Clock& c) : clock(c) {}
  core::Clock& clock;
  mutable std::mutex mu;
  std::map<std::string, std::shared_ptr<feature>> features;  // guarded by mu
  bool changed = false;                                      // guarded by mu

  // Requires: mu held.
  void setLocked(feature& f, uint8_t s, uint8_t v, std::string x) {
    // Tests the values as passed, before any replacement; those in ok_state were tested by
    // OverrideOkState. State 1 is refused, so no setter can take a feature back to Uninitialized.
    if (s < 2 || s > 9 || v > 3) core::Panic("invalid state");
    if (s == kOk && f.ok_state.state != kUninitialized) {
      s = f.ok_state.state;
      v = f.ok_state.severity;
      x = f.ok_state.extra;
    }
    // Resolved after the replacement, so the default belongs to the state that is stored: Ok
    // replaced by kSetupRequired with severity 0 becomes warn, not info. Resolved before the
    // comparison, so 0 and an explicit warn count as the same severity for that state.
    if (v == kSeverityDefault) v = DefaultSeverity(s);
    Ts now = core::ts::Now(clock);
    if (s != f.current.state || v != f.current.severity) {
      changed = true;
      f.current.state = s;
      // A text passed along with a plain Ok is dropped, so no old explanation stays beside a
      // working feature.
      f.current.extra = s == kOk ? std::string() : std::move(x);
      f.current.severity = v;
      f.state_starting = now;
    }
    f.state_last = now;
    ++f.total_reports;
  }

  // Requires: mu held. The result is a full copy, usable after the lock is released, which lets
  // SendLoop talk to the service without blocking the setters.
  AgentFeature record(const feature& f) const {
    AgentFeature r;
    r.Name = f.name;
    r.Description = f.description;
    r.State = std::string(StateText(f.current.state));
    r.Severity = std::string(SeverityText(f.current.severity));
    r.StateExtra = f.current.extra;
    if (f.attributes && !f.attributes->empty()) r.Attributes = f.attributes;
    r.Ts = f.state_last.Seconds();
    return r;
  }
};

namespace {

// Sets the feature to what one check-in status stands for.
void MirrorStatus(Feature& f, const std::string& status) {
  struct Map {
    std::string_view status;
    uint8_t state;
    std::string_view text;
  };
  static constexpr Map kMap[] = {
      {checkin::kOK, kOk, ""},
      {checkin::kWarn, kTemporaryFailure, ""},
      {checkin::kError, kTemporaryFailure, ""},
      {checkin::kStarted, kInitializing, ""},
      {checkin::kTimeout, kTemporaryFailure, "timeout"},
      {checkin::kUnfinished, kTemporaryFailure, "incorrect or missing db credentials"},
      {checkin::kExited, kFailed, ""},
      {checkin::kExitedWarn, kFailed, ""},
      {checkin::kExitedOK, kCancelled, ""},
  };
  // kSeverityDefault leaves the severity to setLocked, so an Error check-in shows as
  // TemporaryFailure with warn, and an Exited one as Failed with error.
  for (const Map& m : kMap) {
    if (m.status == status) {
      f.SetStateExtra(m.state, kSeverityDefault, std::string(m.text));
      return;
    }
  }
  // A status outside the table leaves the feature as it was.
  logging::Warnln("MirrorCheckin: unknown checkin state", status);
}

// These are the statuses that kMap turns into kTemporaryFailure or kFailed. The two lists have to
// be kept in step, or MirrorCheckins would let one task's OK hide another's failure.
bool failing(std::string_view status) {
  return status == checkin::kWarn || status == checkin::kError || status == checkin::kTimeout ||
         status == checkin::kUnfinished || status == checkin::kExited || status == checkin::kExitedWarn;
}

// MirrorCheckin calls shared_from_this, so a handle must be owned by a shared_ptr, as Register
// creates it.
class featureHandle : public Feature, public std::enable_shared_from_this<featureHandle> {
 public:
  featureHandle(std::shared_ptr<Registry::Impl> reg, std::shared_ptr<feature> f)
      : reg_(std::move(reg)), f_(std::move(f)) {}

  void MirrorCheckin(checkin::State& state) override {
    // The check-in keeps the handle alive: a caller may mirror a feature it
    // does not keep itself.
    state.Subscribe([self = shared_from_this()](const std::string& status) { self->mirror(status); });
  }
  void OverrideOkState(uint8_t state, uint8_t severity, std::string text) override {
    if (state < 1 || state > 9 || severity > 3) core::Panic("invalid state");
    std::lock_guard lk(reg_->mu);
    // Leaves the changed flag alone: the state on show stays as it is until the next setting.
    f_->ok_state = {state, severity, std::move(text)};
  }
  void SetAttribute(const std::string& name, const std::string& value) override {
    if (name.empty()) core::Panic("blank attributes not allowed");
    std::lock_guard lk(reg_->mu);
    bool mark;
    if (!f_->attributes) {
      f_->attributes.emplace();
      (*f_->attributes)[name] = value;
      mark = true;
    } else {
      // An absent key reads as empty: setting it to empty is no change, and
      // storing it would make the next publication count the feature as
      // changed for an attribute nobody set.
      auto it = f_->attributes->find(name);
      std::string_view old = it == f_->attributes->end() ? std::string_view() : it->second;
      // Compared before the write, because old may be a view into the map's own string, which the
      // assignment overwrites.
      mark = old != value;
      if (mark) (*f_->attributes)[name] = value;
    }
    // Setting the same value again neither marks the registry changed nor moves the feature's
    // time.
    if (mark) {
      reg_->changed = true;
      f_->state_last = core::ts::Now(reg_->clock);
    }
  }
  void SetState(uint8_t state) override { SetStateExtra(state, kSeverityDefault, {}); }
  void SetStateExtra(uint8_t state, uint8_t severity, std::string text) override {
    std::lock_guard lk(reg_->mu);
    reg_->setLocked(*f_, state, severity, std::move(text));
  }
  void SetStateIf(uint8_t cond, uint8_t state, uint8_t severity, std::string text) override {
    std::lock_guard lk(reg_->mu);
    // Test and setting happen under one lock, so no other setter can slip in between.
    // SetStateExtra cannot be used here, since it would lock the same non-recursive mutex again.
    if (f_->current.state == cond) reg_->setLocked(*f_, state, severity, std::move(text));
  }
  void SetStateIfNot(uint8_t cond, uint8_t state, uint8_t severity, std::string text) override {
    std::lock_guard lk(reg_->mu);
    if (f_->current.state != cond) reg_->setLocked(*f_, state, severity, std::move(text));
  }

 private:
  void mirror(const std::string& status) { MirrorStatus(*this, status); }

  std::shared_ptr<Registry::Impl> reg_;
  std::shared_ptr<feature> f_;
};

}  // namespace

void MirrorCheckins(std::shared_ptr<Feature> feature, const std::vector<checkin::StatePtr>& states) {
  // Weak: each state holds the callback, and the callback must not keep the
  // other states (or itself) alive.
  std::vector<std::weak_ptr<checkin::State>> group(states.begin(), states.end());
  for (const auto& st : states) {
    st->Subscribe([feature, group](const std::string& written) {
      // Runs under the writer's own lock; Get of any state takes only the
      // table's, so reading the others (and the writer) is safe here.
      std::string shown = written;
      // A failing status just written is shown as it is. Otherwise the group is searched in list
      // order: if one task writes OK while another stands at Timeout, the feature shows
      // TemporaryFailure with the text "timeout".
      if (!failing(written)) {
        for (const auto& w : group) {
          auto other = w.lock();
          // A state that has been destroyed no longer counts.
          if (!other) continue;
          if (auto s = other->Get(); failing(s)) {
            shown = s;
            break;
          }
        }
      }
      MirrorStatus(*feature, shown);
    });
  }
}

Registry::Registry(core::Clock& clock) : impl_(std::make_shared<Impl>(clock)) {}
Registry::~Registry() = default;

std::shared_ptr<Feature> Registry::Register(std::string name, std::string description) {
  auto f = std::make_shared<feature>();
  f->name = name;
  f->description = std::move(description);
  std::lock_guard lk(impl_->mu);
  f->state_starting = f->state_last = core::ts::Now(impl_->clock);
  // A handle from an earlier registration of this name keeps its own feature object, which is no
  // longer in the map and so no longer appears in the records.
  impl_->features[name] = f;
  impl_->changed = true;
  return std::make_shared<featureHandle>(impl_, f);
}

std::vector<AgentFeature> Registry::Records() const {
  std::lock_guard lk(impl_->mu);
  std::vector<AgentFeature> out;
  for (const auto& [name, f] : impl_->features) out.push_back(impl_->record(*f));
  return out;
}

// Holds the registry by reference, so the registry must outlive the publisher.
Publisher::Publisher(Registry& registry, Ts start)
    : registry_(registry), next_(start.Add(kFirstDelay)) {}

// Example: with a start at second 100, the first check comes at 115 and publishes at once if
// features are registered by then. If it finds nothing, each later tick looks again, and a change
// first seen at 140 is published by the tick at 143.
std::optional<std::vector<AgentFeature>> Publisher::OnTick(Ts s) {
  // next_ is never set further ahead than the longest of the waits; a tick
  // further back found the wall clock set back.
  if (s.Awaits(next_, kLongestWait)) return std::nullopt;
  Registry::Impl& reg = *registry_.impl_;
  std::vector<AgentFeature> all;
  std::vector<AgentFeature> changed;
  {
    std::lock_guard lk(reg.mu);
    if (!reg.changed) {
      settling_ = true;  // next stays: check again on every tick
      return std::nullopt;
    }
    if (settling_) {
      // A change after a quiet check waits a little for its companions.
      next_ = s.Add(kSettle);
      // Cleared so that the tick after the pause goes on to build the records instead of pausing
      // again.
      settling_ = false;
      return std::nullopt;
    }
    // Cleared under the same lock as the copying below, so a change made afterwards sets the flag
    // again and is picked up by a later check.
    reg.changed = false;
    for (const auto& [name, f] : reg.features) {
      AgentFeature r = reg.record(*f);
      auto it = last_.find(name);
      // Ts is left out of the comparison: repeated reports move it, and it alone would make a
      // steady feature look changed.
      if (it == last_.end() || it->second.State != r.State || it->second.Severity != r.Severity ||
          it->second.StateExtra != r.StateExtra ||
          !sameAttributes(r.Attributes, it->second.Attributes)) {
        changed.push_back(r);
      }
      all.push_back(std::move(r));
    }
  }
  // The flag can be set although nothing differs from the last published list, for example when a
  // feature fails and recovers between two checks.
  if (changed.empty()) {
    next_ = s.Add(kSpacing);
    return std::nullopt;
  }
  if (changed.size() == all.size()) {
    logging::Printf("features.SendLoop: %#v", views(all));
  } else {
    logging::Printf("features.SendLoop changed: %#v", views(changed));
  }
  return all;
}

void Publisher::Published(Ts s, bool ok, std::vector<AgentFeature> records) {
  if (!ok) {
    next_ = s.Add(kRetryAfterFailure);
    std::lock_guard lk(registry_.impl_->mu);
    // OnTick cleared the flag, so without this a failed list would wait for the next real change.
    // last_ stays untouched, so the retry still sees the differences that were not delivered.
    registry_.impl_->changed = true;
    return;
  }
  next_ = s.Add(kSpacing);
  // The new baseline is what was sent, not the registry's present content, so a change made during
  // the call still counts as a difference.
  last_.clear();
  for (auto& r : records) last_[r.Name] = std::move(r);
}

void Publisher::NotPublished(Ts s) { next_ = s.Add(kSpacing); }

void Registry::SendLoop(std::string_view agent, uint64_t host,
                        std::shared_ptr<api_client::Client> client,
                        core::Chan<core::WallTime> ticks) {
  Publisher pub(*this, core::ts::Now(impl_->clock));
  while (auto t = ticks.Receive()) {
    Ts s = core::ts::FromTime(*t);
    auto records = pub.OnTick(s);
    if (!records) continue;
    if (!client) {
      pub.NotPublished(s);
      continue;
    }
    api_client::Reply r = client->Agents.PublishFeatures(host, agent, *records);
    if (r.error) logging::Warnln("SendLoop error:", *r.error);
    // Passes the tick's second, so the next wait counts from before the call, however long the
    // call took.
    pub.Published(s, r.ok(), std::move(*records));
  }
}

Registry& Default() {
  // Created on first use and never deleted, so tasks still running at process exit do not meet a
  // destroyed registry.
  static Registry* r = new Registry();
  return *r;
}

std::shared_ptr<Feature> Register(std::string name, std::string description) {
  return Default().Register(std::move(name), std::move(description));
}

void SendLoop(std::string_view agent, uint64_t host, std::shared_ptr<api_client::Client> client,
              core::Chan<core::WallTime> ticks) {
  Default().SendLoop(agent, host, std::move(client), std::move(ticks));
}

}  // namespace agents::features
