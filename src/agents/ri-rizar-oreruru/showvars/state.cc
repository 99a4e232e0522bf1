// state.cc: the SHOW ALL poller's window rule and accumulated map, and the
// start-up's view of its first poll.
#include <set>

#include "agents/ri-rizar-oreruru/showvars/showvars.h"
#include "agents/ri-rizar-oreruru/showvars/values.h"
#include "core/select.h"

namespace agents::ri_rizar_oreruru::showvars {

bool IsIgnored(std::string_view name) {
  static const std::set<std::string, std::less<>> kIgnored = {"timestamp", "gp_command_count",
                                                               "gp_session_id"};
  return kIgnored.contains(name);
}

bool ShowAllState::Due(core::ts::Ts t, bool high_alert) const {
  if (high_alert || window_ == 1) return true;
  // No seed: every agent watching this server picks the same second, and a
  // restart keeps it.
  return t.Floor(window_).RandomlyWithinNext(window_) == t;
}

namespace {

const std::string kEmpty;
constexpr std::string_view kMastersVisible = "masters_visible";

// A valid row's value as the poller keeps, logs and sends it: a connection
// string loses its password here, before anything else sees it.
std::string keptValue(const SettingRow& r) {
  if (IsConninfoSetting(r.name.String)) return MaskConninfoPassword(r.setting.String);
  return r.setting.String;
}

// Whether a poll would leave the map as it is, with the poll's counts: true
// only when every counted row carries the value the map holds (the empty
// value for a name it lacks). A poll naming "masters_visible" itself is left
// to the full fold, which settles it against the entry every poll adds.
bool sameAsMap(std::span<const SettingRow> rows, const Vars& acc, Counts& counts) {
  for (const auto& r : rows) {
    if (!r.name.Valid || r.name.String.empty()) {
      ++counts.null_name;
      continue;
    }
    if (IsIgnored(r.name.String)) {
      ++counts.blacklisted;
      continue;
    }
    if (r.name.String == kMastersVisible) return false;
    const std::string value = r.setting.Valid ? keptValue(r) : kEmpty;
    ++(r.setting.Valid ? counts.valid : counts.null_value);
    auto it = acc.find(r.name.String);
    if ((it == acc.end() ? kEmpty : it->second) != value) return false;
  }
  auto it = acc.find(std::string(kMastersVisible));
  return it == acc.end() || it->second.empty();
}

}  // namespace

Fold ShowAllState::Apply(std::span<const SettingRow> rows) {
  Fold f;
  // Settings rarely change: a poll equal to the map is told apart without
  // building a map of its own every second.
  if (!acc_.empty()) {
    Counts counts;
    if (sameAsMap(rows, acc_, counts)) {
      f.counts = counts;
      if (counts.valid != 0) f.outcome = Outcome::kUnchanged;
      return f;
    }
  }
  Vars poll;
  poll["masters_visible"] = "";
  for (const auto& r : rows) {
    if (!r.name.Valid || r.name.String.empty()) {
      ++f.counts.null_name;
    } else if (IsIgnored(r.name.String)) {
      ++f.counts.blacklisted;
    } else if (!r.setting.Valid) {
      poll[r.name.String] = "";
      ++f.counts.null_value;
    } else {
      poll[r.name.String] = keptValue(r);
      ++f.counts.valid;
    }
  }
  if (f.counts.valid == 0) return f;

  if (acc_.empty()) {
    acc_ = std::move(poll);
    f.outcome = Outcome::kChanged;
    return f;
  }
  f.outcome = Outcome::kUnchanged;
  for (auto& [name, value] : poll) {
    auto it = acc_.find(name);
    const std::string& old = it == acc_.end() ? kEmpty : it->second;
    if (old == value) continue;
    // A name new to the map compares with the empty value, so a setting
    // that appears with a value is a change and one that appears empty is not.
    f.changes.push_back(Change{name, old, value});
    if (it == acc_.end()) {
      acc_.emplace(name, value);
    } else {
      it->second = value;
    }
    f.outcome = Outcome::kChanged;
  }
  return f;
}

void FirstPoll::Stored() {
  stored_.Set();
  any_.Set();
}

void FirstPoll::Ended() {
  ended_.Set();
  any_.Set();
}

bool FirstPoll::Wait() const {
  any_.Wait();
  return stored_.IsSet();
}

bool FirstPoll::Answer(core::Chan<bool> detect, bool keep_polling) {
  given_.store(keep_polling ? 1 : 0);
  bool sent = false;
  core::Select().Send(detect, keep_polling, [&] { sent = true; }).Done(ended_, [] {}).Wait();
  return sent;
}

std::optional<bool> FirstPoll::Given() const {
  const int given = given_.load();
  if (given < 0) return std::nullopt;
  return given == 1;
}

}  // namespace agents::ri_rizar_oreruru::showvars
