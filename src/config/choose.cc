// choose.cc: StringChoose, StringSlice and Bundle.
#include "config/choose.h"

#include "core/panic.h"
#include "core/split.h"

namespace config {

// Validates and stores option texts that name a choice, a list or a bundle. The Set methods of
// StringChoose and Bundle look the text up first and change nothing when it is unknown, while
// StringSlice replaces its list either way. Bundle::Hits later expands the selected name into
// settings for other options.
core::Status StringChoose::Set(std::string_view text) {
  if (options.find(text) == options.end()) return core::Error("value not allowed");
  choice = std::string(text);
  return core::Ok();
}

// Yields 0 when choice is no key of options, which can happen because both members are public and
// may be set directly.
int64_t StringChoose::Int() const {
  auto it = options.find(choice);
  return it == options.end() ? 0 : it->second;
}

StringChoose NewStringChoose(std::string def, std::initializer_list<std::string_view> allowed) {
  StringChoose c;
  // emplace ignores a key that is already there, so the default may be repeated in allowed.
  c.options.emplace(def, 0);
  for (std::string_view a : allowed) c.options.emplace(std::string(a), 0);
  c.choice = std::move(def);
  return c;
}

StringChoose NewStringChoose(std::string def, const std::vector<std::string>& allowed) {
  StringChoose c;
  c.options.emplace(def, 0);
  for (const std::string& a : allowed) c.options.emplace(a, 0);
  c.choice = std::move(def);
  return c;
}

StringChoose NewStringChooseMap(std::map<std::string, int64_t, std::less<>> options,
                                std::string def) {
  // Checked before options and def are moved from below.
  if (options.find(def) == options.end()) {
    core::Panic("Invalid StringChoose map default option [" + def + "]");
  }
  StringChoose c;
  c.options = std::move(options);
  c.choice = std::move(def);
  return c;
}

core::Status StringSlice::Set(std::string_view text) {
  std::vector<std::string> out;
  for (std::string_view field : core::Split(text, ",")) {
    // "a,,b" gives "a" and "b", while "," gives no field and ends in the error below.
    if (!field.empty()) out.emplace_back(field);
  }
  values = std::move(out);
  if (values.empty()) return core::Error("empty list");
  return core::Ok();
}

std::string StringSlice::String() const {
  std::string out;
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ',';
    out += values[i];
  }
  return out;
}

core::Status Bundle::Set(std::string_view text) {
  if (options.find(text) == options.end()) {
    return core::Error("invalid bundle value " + std::string(text));
  }
  selected = std::string(text);
  return core::Ok();
}

std::map<std::string, std::string> Bundle::Hits() const {
  std::map<std::string, std::string> hits;
  auto it = options.find(selected);
  if (it == options.end()) return hits;
  // Entries are applied in order, so a later one replaces an earlier one of the same name. "a=b=c"
  // sets "a" to "b=c", and a bare "a" sets it to "true".
  for (const std::string& entry : it->second) {
    size_t eq = entry.find('=');
    if (eq == std::string::npos) {
      hits[entry] = "true";
    } else {
      hits[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
  }
  return hits;
}

}  // namespace config
