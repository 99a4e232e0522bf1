// config.h: the agent's option set: declaration, resolution from the command
// line, the environment, JSON files and the parameter store with the source of
// each option recorded, and its outward views (usage text, JSON help, current
// configuration).
//
//   config::Config cfg;
//   cfg.Name = "ri-rizar-oreruru"; cfg.EnvPrefix = "QV"; cfg.ConfigFile = "...";
//   cfg.Init();
//   cfg.Add(&max_len, "max-sample-length", "Truncate sample texts");
//   if (auto st = cfg.Parse(); !st) logging::Fatal(st.error());
//
// Precedence, highest first: command line; environment (QV_NAME, prefix in
// exact case); configuration files, an earlier file over a later one;
// parameter store, an earlier prefix over a later one; then, after Parse,
// SetMultipleWithSource for options no source set.
//
// The option set has no lock: it is built and resolved on the main task before
// the tasks that read options start.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "config/choose.h"
#include "config/flagset.h"
#include "config/param_store.h"
#include "config/value.h"
#include "core/json.h"
#include "core/result.h"

namespace config {

// The program's version: a plain text (not the comparable version type).
class Version {
 public:
  Version() = default;
  Version(std::string text) : text_(std::move(text)) {}  // NOLINT: a text is a version
  Version(const char* text) : text_(text) {}             // NOLINT
  const std::string& String() const { return text_; }

 private:
  std::string text_;
};

// The variable an option is bound to. Unsupported types do not compile.
using OptionVar = std::variant<bool*, int*, int64_t*, unsigned*, uint64_t*, double*, std::string*,
                               core::Duration*, Value*>;

struct Option {
  std::string Usage;  // help text
  OptionVar Var;
  bool Hidden = false;
  bool Sensitive = false;
};
using Options = std::map<std::string, Option>;

// One option's state for the configuration report.
struct CurrentOption {
  std::string Value;   // current text; URL passwords masked
  std::string Source;  // "cmdline", "args", "environ", "cfgfile", "awsps", "api", or empty
  bool Sensitive = false;
};
using CurrentOptions = std::map<std::string, CurrentOption>;

// Option text of a name -> value map (sources after the command line).
using ValueMap = std::map<std::string, std::string>;

class Config {
 public:
  Config() = default;
  Config(const Config&) = delete;
  Config& operator=(const Config&) = delete;

  // The record, filled before Init.
  std::string Name;
  config::Version Version;
  std::string Synopsis;
  std::string ConfigFile;  // comma list of JSON files; option config-file
  std::string EnvPrefix;
  std::string ParameterStorePrefix;  // comma list; option parameter-store-prefix
  std::string BuildVersion;

  // On the first call creates the option parser with the set's own options
  // (config-file, parameter-store-prefix, version, build-version, help, h,
  // help-json); every call empties the bundle and source records.
  void Init();

  // Declares an option bound to the variable; its default text is the
  // variable's current value.
  void Add(OptionVar var, std::string_view name, std::string_view usage);
  void AddMultiple(const Options& options);
  void Hide(const std::vector<std::string>& names);
  void Sensitive(const std::vector<std::string>& names);

  // Resolves every option. Without a list the process's command line is
  // read (source "cmdline"); a list given here is source "args". For
  // version, build-version, help and help-json it prints what was asked and
  // returns at once, with Shown() true: the caller ends the program (status
  // 0). A library never ends the process itself.
  core::Status Parse();
  core::Status Parse(std::vector<std::string> args);
  // The last Parse printed the version or a usage text instead of resolving
  // every option.
  bool Shown() const { return shown_; }

  // Option name -> value of the environment entries "<EnvPrefix>_NAME=value":
  // the prefix in exact case, the name in any case with "_" for "-".
  ValueMap Normalize(const std::vector<std::string>& entries) const;

  // The environment entries and parameter-store parameters whose values their
  // options refused in the last Parse, which ignores them: one error each,
  // naming the variable or parameter and the option (and the value unless the
  // option is sensitive), wrapping the option's own error; and command-line
  // words left after the options, by count and position. The caller warns
  // with them.
  const std::vector<core::Error>& IgnoredValues() const { return ignored_; }

  // Sets the known options that no earlier source set, recording `source`;
  // refused values are ignored. SetMultiple records an empty source.
  void SetMultipleWithSource(std::string_view source, const ValueMap& values);
  void SetMultiple(const ValueMap& values) { SetMultipleWithSource("", values); }

  // Usage text to standard output (hidden options only when asked for).
  void Usage(bool show_hidden);
  std::string UsageText(bool show_hidden);
  // The JSON help document to standard output: with scopes every option with
  // its "scope", without only the public ones; compact or indented.
  void UsageJSON(bool with_scopes, bool indented);
  // The document with scopes, ending with a newline.
  std::string MarshalJSON();
  // Every option's current text, recorded source and sensitive mark.
  CurrentOptions CurrentConfig() const;

  // The option parser's own operations.
  FlagSet& flags();
  void Var(Value* value, std::string_view name, std::string_view usage);
  Flag* Lookup(std::string_view name);
  core::Status Set(std::string_view name, std::string_view value);
  void Visit(const std::function<void(Flag&)>& fn);
  void VisitAll(const std::function<void(Flag&)>& fn);
  const std::vector<std::string>& Args();
  size_t NArg();
  std::string Arg(size_t i);
  bool Parsed();
  size_t NFlag();

  // Where the parameter-store client comes from; without one a non-empty
  // parameter-store-prefix fails Parse with "failed to create ssm client".
  void SetParameterStoreFactory(ParameterStoreFactory factory) {
    store_factory_ = std::move(factory);
  }
  // Entries used instead of the process environment (tests).
  void SetEnviron(std::vector<std::string> entries) { environ_ = std::move(entries); }

  const std::vector<std::string>& hidden() const { return hidden_; }
  bool IsSensitive(std::string_view name) const { return sensitive_.count(std::string(name)); }
  // The recorded source of the option, empty when none.
  std::string SourceOf(std::string_view name) const;
  // Records `source` (empty: none) as what set the option: for start-up code
  // that puts back a value a later source gave, so that the configuration
  // report names the source of the value the option holds.
  void SetSource(std::string_view name, std::string_view source);

 private:
  core::Status parse(std::vector<std::string> args, const std::string& source);
  core::Status collectBundleHits(const std::vector<std::string>& args, const std::string& source,
                                 const std::vector<std::string>& env);
  void recordBundleHits(const std::string& source);
  // With `refused`, every value an option refused is added to it with its
  // option's name.
  core::Status setMultiple(std::string_view source, const ValueMap& values,
                           std::vector<std::pair<std::string, core::Error>>* refused = nullptr);
  // With `variables`, each option name is mapped to the variable that gave it.
  ValueMap normalize(const std::vector<std::string>& entries,
                     std::map<std::string, std::string>* variables) const;
  // "invalid value %q for option %s", without the value for a sensitive option.
  std::string refusal(const std::string& name, const std::string& value) const;
  core::Status readFile(const std::string& path);
  // Option name -> value under the prefixes; `names`, when given, gets each
  // option's parameter name as the store gave it.
  core::Result<ValueMap> readParameterStore(const std::string& prefixes,
                                            std::map<std::string, std::string>* names = nullptr);
  core::Status makeStore();
  bool isHidden(std::string_view name) const;
  std::string shownDefault(const Flag& f) const;
  std::string shownCurrent(const Flag& f) const;
  core::OrderedJson marshal(bool with_scopes);

  std::unique_ptr<FlagSet> flags_;
  std::vector<std::string> hidden_;
  std::set<std::string> sensitive_;
  std::map<std::string, ValueMap> bundles_;  // source -> hits
  std::set<std::string> bundle_counted_;     // bundle options already counted for a source
  std::map<std::string, std::string> sources_;
  std::vector<core::Error> ignored_;
  bool shown_ = false;
  std::unique_ptr<ParameterStore> store_;
  ParameterStoreFactory store_factory_;
  std::optional<std::vector<std::string>> environ_;
};

// The process's arguments without the program name: those given to
// SetProcessArgs, or else read from /proc/self/cmdline.
void SetProcessArgs(int argc, const char* const* argv);
std::vector<std::string> ProcessArgs();
// The process environment as NAME=VALUE entries, in its order.
std::vector<std::string> ProcessEnviron();

}  // namespace config
