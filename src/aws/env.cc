// env.cc: the process environment or a fixed one.
#include "aws/env.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "core/ascii.h"

namespace aws {

Env Env::Process() {
  Env e;
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home != '\0') {
    e.home_ = home;
  } else {
    struct passwd pw;
    struct passwd* found = nullptr;
    std::vector<char> buf(16384);
    // A missing account also returns 0, with `found` null, so both are checked. pw_dir points into
    // buf and must be copied before buf goes; without an entry the home stays empty.
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr) {
      e.home_ = found->pw_dir;
    }
  }
  return e;
}

Env Env::Fixed(std::map<std::string, std::string> vars, std::string home) {
  Env e;
  e.fixed_ = std::make_shared<const std::map<std::string, std::string>>(std::move(vars));
  e.home_ = std::move(home);
  return e;
}

std::optional<std::string> Env::Get(std::string_view name) const {
  // Tests the pointer, not the map: a fixed environment with no variables still hides the
  // process's own.
  if (fixed_) {
    auto it = fixed_->find(std::string(name));
    if (it == fixed_->end()) return std::nullopt;
    return it->second;
  }
  // A string_view need not end in a NUL, which getenv requires, hence the copy.
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

bool Env::IsTrue(std::string_view name) const {
  return core::EqualFoldAscii(Value(name), "true");
}

}  // namespace aws
