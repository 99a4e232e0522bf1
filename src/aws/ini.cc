// ini.cc: the shared configuration files' syntax.
#include "aws/ini.h"

#include <cerrno>
#include <sys/stat.h>

#include "core/ascii.h"
#include "core/format.h"
#include "core/readfile.h"

namespace aws {
namespace {

std::string_view trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

core::Error lineError(int line, std::string_view what) {
  return core::Error(core::Sprintf("ini: line %d: %s", line, what));
}

}  // namespace

core::Result<IniSections> ParseIni(std::string_view text) {
  IniSections out;
  std::map<std::string, std::string>* section = nullptr;
  bool in_nested = false;  // after "key =" with no value: indented lines belong to it
  int line_no = 0;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view raw = text.substr(start, nl - start);
    start = nl + 1;
    ++line_no;
    std::string_view line = trim(raw);
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    bool indented = raw[0] == ' ' || raw[0] == '\t';
    if (indented && in_nested) continue;
    if (line[0] == '[') {
      size_t close = line.find(']');
      if (close == std::string_view::npos) return lineError(line_no, "section header without ']'");
      section = &out[std::string(trim(line.substr(1, close - 1)))];
      in_nested = false;
      continue;
    }
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) return lineError(line_no, "expected key = value");
    if (section == nullptr) return lineError(line_no, "key outside a section");
    std::string key = core::AsciiLowerCopy(trim(line.substr(0, eq)));
    std::string_view value = trim(line.substr(eq + 1));
    // An inline comment needs a blank before it, so values may hold "#".
    for (size_t i = 1; i < value.size(); ++i) {
      if ((value[i] == '#' || value[i] == ';') && (value[i - 1] == ' ' || value[i - 1] == '\t')) {
        value = trim(value.substr(0, i));
        break;
      }
    }
    in_nested = value.empty();
    (*section)[key] = std::string(value);
  }
  return out;
}

core::Result<IniSections> ReadIniFile(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return core::ErrNotFound();
    return core::ErrnoError("read " + path, errno);
  }
  if (st.st_size > static_cast<off_t>(kMaxSharedFileBytes)) {
    return core::Error(core::Sprintf("read %s: larger than %d bytes", path, kMaxSharedFileBytes));
  }
  // The size above is only a first look: a file that grows after it, or a
  // device or pipe at the path (size 0), must not make the read unbounded;
  // and a pipe is not read at all, as opening it waits for a writer.
  auto text = core::ReadPlainFileBounded(path, kMaxSharedFileBytes);
  if (!text) return text.error();
  auto parsed = ParseIni(*text);
  if (!parsed) return parsed.error().Wrap(path);
  return parsed;
}

}  // namespace aws
