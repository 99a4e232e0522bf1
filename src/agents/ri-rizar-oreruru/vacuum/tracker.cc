// tracker.cc: long-running autovacuum workers, per table.
#include <clocale>
#include <cwctype>

#include <locale.h>

#include "agents/ri-rizar-oreruru/vacuum/vacuum.h"
#include "core/ascii.h"
#include "core/format.h"
#include "core/uuid/uuid.h"
#include "pq/utf8.h"

namespace agents::ri_rizar_oreruru::vacuum {
namespace {

// The C library's full Unicode case table, without touching the process's
// locale; null when the platform has none (then only ASCII is lowered).
locale_t utf8Locale() {
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return loc;
}

void appendRune(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// What the server appends to the table name of an anti-wraparound run (in
// lower case, as the text is compared).
constexpr std::string_view kWraparoundNote = "(to prevent wraparound)";

bool consume(std::string_view& s, std::string_view prefix) {
  if (!s.starts_with(prefix)) return false;
  s.remove_prefix(prefix.size());
  return true;
}

}  // namespace

std::string LowerText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  locale_t loc = utf8Locale();
  for (size_t i = 0; i < s.size();) {
    char32_t c;
    size_t n = pq::DecodeRune(s, i, &c);
    if (c == pq::kRuneError && n == 1 && static_cast<unsigned char>(s[i]) >= 0x80) {
      out += s[i];  // not UTF-8: passed through
    } else if (c < 0x80 || loc == nullptr) {
      out.append(s.substr(i, n));
      if (c < 0x80) out.back() = core::AsciiLower(out.back());
    } else {
      auto lower = static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), loc));
      appendRune(out, lower);
    }
    i += n;
  }
  return out;
}

std::optional<std::string> AutovacuumTableKey(std::string_view query) {
  std::string lowered = LowerText(query);
  std::string_view s = lowered;
  if (!consume(s, "autovacuum: ")) return std::nullopt;
  consume(s, "vacuum ");
  consume(s, "analyze ");
  s = core::TrimAsciiSpace(s);
  if (size_t blank = s.find(' '); blank != std::string_view::npos) {
    // The server writes the names unquoted, so a schema or table name with a
    // blank in it cannot be told from the wraparound note that may follow:
    // "public.Big Two" cut at its blank would name another table, public.big.
    // Only the note may follow the name; anything else gives no key.
    if (s.substr(blank + 1) != kWraparoundNote) return std::nullopt;
    s = s.substr(0, blank);
  }
  size_t dot = s.find('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == s.size()) return std::nullopt;
  if (s.find('.', dot + 1) != std::string_view::npos) return std::nullopt;
  for (char c : s) {
    if (core::IsAsciiSpace(c)) return std::nullopt;
  }
  return std::string(s);
}

AutovacuumTracker::AutovacuumTracker(std::map<std::string, core::Duration> thresholds,
                                     uint64_t host_id)
    : thresholds_(std::move(thresholds)), host_(host_id) {}

std::vector<api_client::Event> AutovacuumTracker::Advance(core::WallTime tick, core::SteadyTime steady,
                                                          const std::set<std::string>& seen) {
  std::vector<api_client::Event> out;
  if (thresholds_.empty()) return out;
  std::erase_if(tables_, [&](const auto& kv) { return !seen.contains(kv.first); });
  for (const auto& key : seen) {
    auto it = tables_.find(key);
    if (it == tables_.end()) {
      tables_.emplace(key, State{steady, {}});
      continue;
    }
    const core::Duration elapsed = steady - it->second.start;
    for (const auto& [level, limit] : thresholds_) {
      if (limit > elapsed || it->second.triggered.contains(level)) continue;
      it->second.triggered.insert(level);
      api_client::Event ev;
      ev.Type = kLongAutovacuumType;
      ev.Level = level;
      ev.Start = core::ts::FromTime(tick).Seconds();
      auto id = core::uuid::Rand();
      ev.UUID = id ? *id : std::string();
      ev.Host = host_;
      ev.Message = core::Sprintf("autovacuum for %s has been running for %v", key, elapsed);
      out.push_back(std::move(ev));
    }
  }
  return out;
}

void AutovacuumTracker::AdvanceAndSend(core::WallTime tick, core::SteadyTime steady,
                                       const std::set<std::string>& seen,
                                       const std::optional<core::Chan<api_client::Event>>& events) {
  auto evs = Advance(tick, steady, seen);
  if (!events) return;
  auto ch = *events;
  for (auto& ev : evs) ch.Send(std::move(ev));
}

}  // namespace agents::ri_rizar_oreruru::vacuum
