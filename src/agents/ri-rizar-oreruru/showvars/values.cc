// values.cc: the number forms of track_activity_query_size and
// log_min_duration_statement, and connection strings without their passwords.
#include "agents/ri-rizar-oreruru/showvars/values.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <limits>
#include <string>
#include <utility>

#include "config/mask.h"
#include "core/ascii.h"
#include "core/duration.h"
#include "core/format.h"

namespace agents::ri_rizar_oreruru::showvars {

std::optional<uint64_t> ParseQuerySize(std::string_view value) {
  size_t i = 0;
  uint64_t n = 0;
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  while (i < value.size() && value[i] >= '0' && value[i] <= '9') {
    uint64_t d = static_cast<uint64_t>(value[i] - '0');
    if (n > (kMax - d) / 10) return std::nullopt;
    n = n * 10 + d;
    ++i;
  }
  if (i == 0) return std::nullopt;
  static constexpr std::array<std::pair<std::string_view, uint64_t>, 6> kUnits = {{
      {"", 1}, {"B", 1}, {"kB", 1ULL << 10}, {"MB", 1ULL << 20}, {"GB", 1ULL << 30}, {"TB", 1ULL << 40}}};
  std::string_view unit = value.substr(i);
  for (const auto& [name, mult] : kUnits) {
    if (unit != name) continue;
    if (n > kMax / mult) return std::nullopt;
    return n * mult;
  }
  return std::nullopt;
}

core::Result<uint64_t> ParseLogMinDuration(std::string_view value) {
  std::string text(value);
  core::Duration d{0};
  // SHOW prints whole days as "1d", a unit the duration reader does not know:
  // read the number as hours and scale it.
  if (text.size() > 1 && text.back() == 'd' &&
      text.find_first_not_of("0123456789.", 0) == text.size() - 1) {
    auto hours = core::ParseDuration(text.substr(0, text.size() - 1) + "h");
    if (!hours) return hours.error();
    if (*hours > core::Duration::max() / 24) {
      return core::Error(core::Sprintf("time: invalid duration %q", value));
    }
    d = *hours * 24;
  } else {
    // Minutes are "min" to PostgreSQL and "m" to the duration reader.
    if (size_t at = text.find("min"); at != std::string::npos) text.replace(at, 3, "m");
    auto parsed = core::ParseDuration(text);
    if (!parsed) return parsed.error();
    d = *parsed;
  }
  if (d < core::Duration::zero()) {
    return core::Error(core::Sprintf("negative duration %q", value));
  }
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

bool IsConninfoSetting(std::string_view name) { return name.ends_with("conninfo"); }

namespace {

constexpr std::string_view kMasked = "xxxxx";  // as config::MaskURLPasswords writes it

// The keys whose values are secrets: the server's password, and the
// passphrase of the client's private key (sslpassword), which unlocks that
// key wherever its file is read.
bool isSecretKey(std::string_view key) { return key == "password" || key == "sslpassword"; }

// The URL form: the password of the user information (masked as option
// values are) and of every "password" or "sslpassword" query parameter.
std::string maskURL(std::string_view url) {
  std::string out = config::MaskURLPasswords(url);
  size_t q = out.find('?');
  if (q == std::string::npos) return out;
  for (size_t pos = q + 1; pos < out.size();) {
    size_t amp = out.find('&', pos);
    if (amp == std::string::npos) amp = out.size();
    size_t eq = out.find('=', pos);
    if (eq != std::string::npos && eq < amp && isSecretKey(std::string_view(out).substr(pos, eq - pos))) {
      out.replace(eq + 1, amp - eq - 1, kMasked);
      amp = eq + 1 + kMasked.size();
    }
    pos = amp + 1;
  }
  return out;
}

}  // namespace

std::string MaskConninfoPassword(std::string_view conninfo) {
  for (std::string_view scheme : {"postgresql://", "postgres://"}) {
    if (conninfo.starts_with(scheme)) return maskURL(conninfo);
  }
  // key [blanks] = [blanks] value, the value bare or in single quotes, with
  // backslash escapes in both.
  std::string out;
  size_t i = 0;
  const size_t n = conninfo.size();
  while (i < n) {
    size_t start = i;
    while (i < n && core::IsAsciiSpace(conninfo[i])) ++i;
    size_t key_start = i;
    while (i < n && conninfo[i] != '=' && !core::IsAsciiSpace(conninfo[i])) ++i;
    std::string_view key = conninfo.substr(key_start, i - key_start);
    while (i < n && core::IsAsciiSpace(conninfo[i])) ++i;
    if (i >= n || conninfo[i] != '=') {
      // Not a connection string after all (a value the server cannot use
      // either). The rest goes as it is unless it names a password, which is
      // then masked with all of it: no key can be told from a value there.
      std::string_view rest = conninfo.substr(start);
      if (rest.find("password") == std::string_view::npos) {
        out.append(rest);
      } else {
        if (rest.size() > 0 && core::IsAsciiSpace(rest[0])) out.push_back(' ');
        out.append(kMasked);
      }
      return out;
    }
    ++i;
    while (i < n && core::IsAsciiSpace(conninfo[i])) ++i;
    out.append(conninfo.substr(start, i - start));
    size_t value_start = i;
    if (i < n && conninfo[i] == '\'') {
      ++i;
      while (i < n && conninfo[i] != '\'') i += conninfo[i] == '\\' ? 2 : 1;
      i = std::min(i + 1, n);
    } else {
      while (i < n && !core::IsAsciiSpace(conninfo[i])) i += conninfo[i] == '\\' ? 2 : 1;
      i = std::min(i, n);
    }
    if (isSecretKey(key)) {
      out.append(kMasked);
    } else {
      out.append(conninfo.substr(value_start, i - value_start));
    }
  }
  return out;
}

}  // namespace agents::ri_rizar_oreruru::showvars
