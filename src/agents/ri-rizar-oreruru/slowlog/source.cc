// source.cc: the newest plain file of the server's log folder.
#include "agents/ri-rizar-oreruru/slowlog/slowlog.h"
#include "agents/ri-rizar-oreruru/statements/prefix.h"
#include "core/ascii.h"
#include "core/format.h"

namespace agents::ri_rizar_oreruru::slowlog {
namespace {

std::string setting(const Settings& s, const char* name) {
  auto it = s.find(name);
  return it == s.end() ? std::string() : std::string(core::TrimAsciiSpace(it->second));
}

}  // namespace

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
