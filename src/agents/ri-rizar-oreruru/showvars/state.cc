// state.cc: the SHOW ALL poller's window rule and accumulated map, and the
// start-up's view of its first poll.
#include <set>

#include "agents/ri-rizar-oreruru/showvars/showvars.h"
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

Fold ShowAllState::Apply(std::span<const SettingRow> rows) {
  Fold f;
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
      poll[r.name.String] = r.setting.String;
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
    static const std::string kEmpty;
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
  bool sent = false;
  core::Select().Send(detect, keep_polling, [&] { sent = true; }).Done(ended_, [] {}).Wait();
  return sent;
}

}  // namespace agents::ri_rizar_oreruru::showvars
