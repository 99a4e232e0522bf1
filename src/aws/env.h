// env.h: where the AWS layer reads its settings: the process environment and
// the home folder, or a fixed set given by a test.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace aws {

class Env {
 public:
  // The process's environment, read at each lookup, and its home folder
  // (HOME, else the account's home from the password database).
  static Env Process();
  // Exactly these variables and this home folder; nothing else is seen.
  static Env Fixed(std::map<std::string, std::string> vars, std::string home = "");

  // The variable's value; none when unset. An empty value counts as set.
  std::optional<std::string> Get(std::string_view name) const;
  // The value, or empty when unset.
  std::string Value(std::string_view name) const { return Get(name).value_or(""); }
  // True for "true" in any letter case.
  bool IsTrue(std::string_view name) const;
  const std::string& Home() const { return home_; }

 private:
  std::shared_ptr<const std::map<std::string, std::string>> fixed_;  // null: the process's
  std::string home_;
};

}  // namespace aws
