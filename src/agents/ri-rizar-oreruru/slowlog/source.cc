// source.cc: the newest plain file of the server's log folder, and the
// server settings under which the parser reads nothing.
#include "agents/ri-rizar-oreruru/slowlog/slowlog.h"
#include "agents/ri-rizar-oreruru/statements/prefix.h"
#include "core/ascii.h"
#include "core/format.h"
#include "core/split.h"

namespace agents::ri_rizar_oreruru::slowlog {
namespace {

std::string setting(const Settings& s, const char* name) {
  auto it = s.find(name);
  return it == s.end() ? std::string() : std::string(core::TrimAsciiSpace(it->second));
}

// The zones whose stamps the server writes as "UTC".
bool utcZone(std::string_view z) {
  for (std::string_view u : {"UTC", "UCT", "Universal", "Zulu"}) {
    if (z == u || (z.starts_with("Etc/") && z.substr(4) == u)) return true;
  }
  return false;
}

}  // namespace

std::vector<std::string> UnreadLogSettings(const Settings& settings) {
  std::vector<std::string> out;
  auto has = [&](const char* name) { return settings.find(name) != settings.end(); };
  // Untrimmed: a blank at the end of the prefix comes before the level word,
  // where the lines read have none.
  if (auto p = settings.find("log_line_prefix"); p != settings.end() && p->second != "%t:%r:%u@%d:[%p]:") {
    out.push_back(core::Sprintf(
        "Off-Host; Slow-log: log_line_prefix is %q; only lines of '%%t:%%r:%%u@%%d:[%%p]:' are read", p->second));
  }
  if (has("log_timezone") && !utcZone(setting(settings, "log_timezone"))) {
    out.push_back(core::Sprintf("Off-Host; Slow-log: log_timezone is %q; only lines stamped in UTC are read",
                                setting(settings, "log_timezone")));
  }
  if (has("log_destination")) {
    // Held for the loop: the pieces are views into it, and a temporary
    // text would be gone before the first is read.
    const std::string destinations = setting(settings, "log_destination");
    bool stderr_log = false;
    for (auto d : core::Split(destinations, ",")) {
      stderr_log = stderr_log || core::EqualFoldAscii(core::TrimAsciiSpace(d), "stderr");
    }
    if (!stderr_log) {
      out.push_back(core::Sprintf("Off-Host; Slow-log: log_destination is %q; only the stderr log is read",
                                  destinations));
    }
  }
  if (has("logging_collector") && setting(settings, "logging_collector") == "off") {
    out.push_back("Off-Host; Slow-log: logging_collector is off; the newest file of log_directory is read, the server's "
        "log only when its output is sent there");
  }
  return out;
}

core::Result<std::string> GetSlowLogSourceFile(sqlgate::DB& db, const Settings& settings) {
  const std::string log_dir = setting(settings, "log_directory");
  if (log_dir.empty()) return core::Error("log_directory var not found");
  const std::string data_dir = setting(settings, "data_directory");
  if (data_dir.empty()) return core::Error("data_directory var not found");
  // The folder goes to the server as a parameter: a setting's text never
  // becomes SQL. The server itself resolves a relative folder against its
  // data folder, as it does for its own log files.
  std::string name;
  auto st = db.QueryRow(statements::QueryPrefix() + kNewestFileSQL, log_dir).Scan(&name);
  if (!st) return st.error();
  // An absolute log_directory is where the server writes: joined to the data
  // folder it would name a path that does not exist.
  if (log_dir.front() == '/') return core::Sprintf("%s/%s", log_dir, name);
  return core::Sprintf("%s/%s/%s", data_dir, log_dir, name);
}

}  // namespace agents::ri_rizar_oreruru::slowlog
