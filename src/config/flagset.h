// flagset.h: the command-line option parser: declared options, their set
// marks, and the command-line grammar with its error texts.
//
// Grammar: "-name" and "--name" alike; "-name=value" always; "-name value"
// only for options that are not boolean (so "-b false" sets b and stops at the
// argument "false"). Parsing stops at the first argument that is not an option,
// after "--" (which is consumed) and at a lone "-"; the rest is Args().
// Errors: "bad flag syntax: %s", "flag provided but not defined: -%s",
// "flag needs an argument: -%s", "invalid value %q for flag -%s: %v",
// "invalid boolean value %q for -%s: %v".
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "config/value.h"
#include "core/result.h"

namespace config {

struct Flag {
  std::string name;
  std::string usage;      // help text
  Value* value;           // never null
  std::string def_value;  // the value's text when it was declared
};

class FlagSet {
 public:
  explicit FlagSet(std::string name) : name_(std::move(name)) {}
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  const std::string& Name() const { return name_; }

  // Declares an option; the caller keeps `value` alive as long as this set.
  // A second option of the same name, a name beginning with "-" or one
  // containing "=" is a programming error (panic).
  void Var(Value* value, std::string_view name, std::string_view usage);
  // Declares an option whose value object this set owns.
  void Var(std::unique_ptr<Value> value, std::string_view name, std::string_view usage);

  // The basic kinds: *Var binds the given variable and sets it to `def`; the
  // others return a variable owned by this set.
  void BoolVar(bool* p, std::string_view name, bool def, std::string_view usage);
  void IntVar(int* p, std::string_view name, int def, std::string_view usage);
  void Int64Var(int64_t* p, std::string_view name, int64_t def, std::string_view usage);
  void UintVar(unsigned* p, std::string_view name, unsigned def, std::string_view usage);
  void Uint64Var(uint64_t* p, std::string_view name, uint64_t def, std::string_view usage);
  void Float64Var(double* p, std::string_view name, double def, std::string_view usage);
  void StringVar(std::string* p, std::string_view name, std::string_view def,
                 std::string_view usage);
  void DurationVar(core::Duration* p, std::string_view name, core::Duration def,
                   std::string_view usage);
  bool* Bool(std::string_view name, bool def, std::string_view usage);
  int64_t* Int64(std::string_view name, int64_t def, std::string_view usage);
  uint64_t* Uint64(std::string_view name, uint64_t def, std::string_view usage);
  double* Float64(std::string_view name, double def, std::string_view usage);
  std::string* String(std::string_view name, std::string_view def, std::string_view usage);
  core::Duration* Duration(std::string_view name, core::Duration def, std::string_view usage);

  // Parses the arguments (without the program name). Options set here get
  // their set mark. On an error the usage hook runs and the error is returned.
  core::Status Parse(std::vector<std::string> args);
  bool Parsed() const { return parsed_; }

  // The arguments left after parsing stopped.
  const std::vector<std::string>& Args() const { return args_; }
  size_t NArg() const { return args_.size(); }
  // The i-th remaining argument, or "" when there is none.
  std::string Arg(size_t i) const { return i < args_.size() ? args_[i] : std::string(); }

  // nullptr when no option has the name.
  Flag* Lookup(std::string_view name);
  const Flag* Lookup(std::string_view name) const;
  // Parses the text into the option and marks it set. A name no option has
  // fails with "no such flag -%v"; a refused text fails with the option's own
  // error and leaves the option and its mark as they were. A text holding a
  // NUL is refused for every option (ErrParse).
  core::Status Set(std::string_view name, std::string_view value);

  // The options marked set, in name order.
  void Visit(const std::function<void(Flag&)>& fn);
  // Every option, in name order.
  void VisitAll(const std::function<void(Flag&)>& fn);
  void VisitAll(const std::function<void(const Flag&)>& fn) const;
  // How many options are marked set.
  size_t NFlag() const { return actual_.size(); }

  bool IsSet(std::string_view name) const { return actual_.count(std::string(name)) > 0; }
  // IsSet, or another name bound to the same value (a deprecated alias) is
  // marked: a later source must not replace what an earlier one set under
  // the other name.
  bool IsSetUnderAnyName(std::string_view name) const;
  // The set marks, to be put back with RestoreSetMarks: resolution applies
  // several sources in turn and needs each to see only its own marks.
  std::set<std::string> SetMarks() const { return actual_; }
  void RestoreSetMarks(std::set<std::string> marks) { actual_ = std::move(marks); }

  // Runs when parsing fails (the option set prints its usage text there).
  void SetUsage(std::function<void()> usage) { usage_ = std::move(usage); }

 private:
  // Result of one step of Parse: an option was parsed, or parsing stopped.
  core::Result<bool> parseOne();
  core::Error failf(std::string text);
  Flag& declare(Value* value, std::string_view name, std::string_view usage);

  std::string name_;
  std::map<std::string, Flag, std::less<>> formal_;
  std::set<std::string> actual_;
  std::vector<std::unique_ptr<Value>> owned_;
  std::vector<std::string> args_;
  size_t next_ = 0;  // first unparsed argument during Parse
  bool parsed_ = false;
  std::function<void()> usage_;
};

}  // namespace config
