// choose.h: option kinds beyond the basic ones: a text restricted to a set
// (StringChoose), a comma-separated list (StringSlice) and a bundle option that
// selects a named group of other options' settings (Bundle).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "config/value.h"

namespace config {

class StringChoose : public Value {
 public:
  std::map<std::string, int64_t, std::less<>> options;  // allowed text -> integer
  std::string choice;

  // Chooses an allowed text; any other fails with "value not allowed" and
  // leaves the choice as it was.
  core::Status Set(std::string_view text) override;
  std::string String() const override { return choice; }
  // The integer of the current choice.
  int64_t Int() const;
  bool Is(std::string_view text) const { return choice == text; }
};

// Allowed: the default and the others, all mapped to 0; the default chosen.
StringChoose NewStringChoose(std::string def, std::initializer_list<std::string_view> allowed);
StringChoose NewStringChoose(std::string def, const std::vector<std::string>& allowed);
// The caller's map; a default that is no key of it is a programming error
// (panic "Invalid StringChoose map default option [<def>]").
StringChoose NewStringChooseMap(std::map<std::string, int64_t, std::less<>> options,
                                std::string def);

class StringSlice : public Value {
 public:
  std::vector<std::string> values;

  StringSlice() = default;
  explicit StringSlice(std::vector<std::string> v) : values(std::move(v)) {}

  // Splits at every comma and drops empty fields (blanks are kept as they
  // are). With no field left it stores the empty list and fails with
  // "empty list".
  core::Status Set(std::string_view text) override;
  std::string String() const override;
};

// Chooses one of a fixed set of bundles by name. A bundle is a list of
// settings of other options, each "name=value" (split at the first "=") or a
// bare "name" meaning "true".
class Bundle : public Value {
 public:
  std::map<std::string, std::vector<std::string>, std::less<>> options;
  std::string selected;  // empty when none

  // A name that is not one of the bundles fails with "invalid bundle value <name>".
  core::Status Set(std::string_view text) override;
  std::string String() const override { return selected; }
  // The settings of the selected bundle as option name -> value text.
  std::map<std::string, std::string> Hits() const;
};

}  // namespace config
