// pgpass.cc: the password file. It is used only when no password setting
// exists, and ignored whenever its permissions let the group or others in:
// a password file others can read has leaked already, and taking it would hide that.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "core/finally.h"
#include "core/readfile.h"
#include "pq/settings.h"

namespace pq {
namespace {

constexpr size_t kMaxLine = 64 * 1024;

std::string get(const Values& o, std::string_view key) {
  auto it = o.find(key);
  return it == o.end() ? "" : it->second;
}

// Fields split at ':'; a backslash takes the next character literally, and
// one at the end of the line is dropped.
std::vector<std::string> splitFields(std::string_view line) {
  std::vector<std::string> fields(1);
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (c == '\\') {
      if (i + 1 < line.size()) fields.back().push_back(line[++i]);
    } else if (c == ':') {
      fields.emplace_back();
    } else {
      fields.back().push_back(c);
    }
  }
  return fields;
}

}  // namespace

void HandlePgpass(Values* o, const std::vector<std::string>& env) {
  if (o->contains("password")) return;
  std::string file = GetEnv(env, "PGPASSFILE");
  if (file.empty()) {
    std::string home = GetEnv(env, "HOME");
    if (home.empty()) home = HomeDir();
    if (home.empty()) return;
    file = home + "/.pgpass";
  }
  // Only a plain file: opening a named pipe or a terminal waits for a writer,
  // before any connect limit applies, and the attempt would hang. The bits
  // are those of the file opened, so nothing swapped in after a look is read.
  auto opened = core::OpenPlainFile(file);
  if (!opened) return;
  FILE* in = ::fdopen(*opened, "rb");
  if (in == nullptr) {
    ::close(*opened);
    return;
  }
  core::Finally closer{[in] { std::fclose(in); }};
  struct stat st{};
  if (::fstat(::fileno(in), &st) != 0 || (st.st_mode & 077) != 0) return;

  std::string host = get(*o, "host");
  std::string port = get(*o, "port");
  std::string db = get(*o, "dbname");
  std::string user = get(*o, "user");
  bool unix_socket = Network(*o).network == "unix";
  auto matches = [](const std::string& field, const std::string& want) {
    return field == "*" || field == want;
  };

  std::string line;
  for (;;) {
    // Bounded line reads: a line longer than kMaxLine ends the reading.
    line.clear();
    bool eof = true;
    for (int ch; (ch = std::getc(in)) != EOF;) {
      eof = false;
      if (ch == '\n') break;
      if (line.size() >= kMaxLine) return;
      line.push_back(static_cast<char>(ch));
    }
    if (eof && line.empty()) return;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') {
      if (eof) return;
      continue;
    }
    auto f = splitFields(line);
    if (f.size() == 5) {
      bool host_ok = f[0] == "*" || f[0] == host ||
                     (f[0] == "localhost" && (host.empty() || unix_socket));
      if (host_ok && matches(f[1], port) && matches(f[2], db) && matches(f[3], user)) {
        (*o)["password"] = f[4];
        return;
      }
    }
    if (eof) return;
  }
}

}  // namespace pq
