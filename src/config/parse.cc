// parse.cc: resolving every option from the command line, the environment,
// the JSON configuration files and the parameter store, in two passes.
//
// The first pass applies all three local sources one after another with the
// set marks cleared between them, so that a parameter-store prefix given by
// any of them is known before the store is read, and records which bundles
// each source selected. The main pass then applies the sources again, highest
// precedence first, each filling only the options no earlier source set.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <set>

#include "config/config.h"
#include "config/internal.h"
#include "config/json_text.h"
#include "core/ascii.h"
#include "core/format.h"
#include "core/readfile.h"
#include "core/split.h"

namespace config {
namespace {

// A configuration file is a small hand-written JSON object; anything this
// large is not one, and reading it whole would hold it all in memory.
constexpr size_t kMaxConfigFileSize = 16 << 20;
// Pages of one parameter-store prefix. The store answers ten parameters a
// page and the agent has about a hundred options: a store that keeps
// answering new pages is broken and must not keep the start-up reading.
constexpr int kMaxParameterPages = 1000;

// Reads the whole file into *data. Returns Ok, or the failed open or read.
// Only a plain file (or a folder, whose read fails) is read: opening a named
// pipe waits for a writer and a device may never end, and either would hold
// the start-up before anything is logged.
core::Status readWhole(const std::string& path, std::string* data) {
  unsigned mode = 0;
  auto opened = core::OpenWithoutWaiting(path, &mode);
  if (!opened) return opened.error();
  const int fd = *opened;
  if (!S_ISREG(mode) && !S_ISDIR(mode)) {
    ::close(fd);
    return core::ErrNotPlainFile().Wrap("read " + path);
  }
  char buf[65536];
  int err = 0;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = errno;
      break;
    }
    if (n == 0) break;
    if (data->size() + size_t(n) > kMaxConfigFileSize) {
      err = EFBIG;
      break;
    }
    data->append(buf, size_t(n));
  }
  ::close(fd);
  if (err != 0) return core::ErrnoError("read " + path, err);
  return core::Ok();
}

}  // namespace

core::Status Config::Parse() { return parse(ProcessArgs(), "cmdline"); }

core::Status Config::Parse(std::vector<std::string> args) { return parse(std::move(args), "args"); }

core::Status Config::parse(std::vector<std::string> args, const std::string& source) {
  Init();
  shown_ = false;
  if (EnvPrefix.find('=') != std::string::npos) {
    return core::Error("invalid character in environment prefix: '='");
  }
  const std::vector<std::string> env = environ_ ? *environ_ : ProcessEnviron();

  if (auto st = collectBundleHits(args, source, env); !st) return st;
  if (!ParameterStorePrefix.empty()) {
    if (auto st = makeStore(); !st) return st;
  }

  // Command line. Its source is recorded only for options whose text it
  // changed: an option given an empty text keeps no source.
  if (auto st = setMultiple(source, bundles_[source]); !st) return st;
  std::map<std::string, std::string> before;
  flags_->Visit([&](Flag& f) { before[f.name] = f.value->String(); });
  if (auto st = flags_->Parse(args); !st) return st;
  flags_->Visit([&](Flag& f) {
    auto it = before.find(f.name);
    if (f.value->String() != (it == before.end() ? std::string() : it->second)) {
      sources_[f.name] = source;
    }
  });
  // The options end at the first word that is none; the agent takes no
  // other arguments, so whatever follows was meant as options. Dropped in
  // silence, a misplaced "-dry-run false" took every option after it along.
  // The words themselves are not shown: one may be a secret given to an
  // option that takes no separate value.
  if (const size_t rest = flags_->NArg(); rest > 0) {
    ignored_.push_back(core::Error(core::Sprintf(
        "%d command-line argument(s), from argument %d on: not options (a true/false option takes "
        "its value as -name=false), so the options after them were not read",
        rest, args.size() - rest + 1)));
  }

  // The environment or a file may have asked for these in the first pass.
  if (internal::show_version) {
    std::fputs(core::Sprintf("%s version %v\n", Name, Version).c_str(), stdout);
    shown_ = true;
    return core::Ok();
  }
  if (internal::show_build_version) {
    std::fputs((BuildVersion + "\n").c_str(), stdout);
    shown_ = true;
    return core::Ok();
  }

  // Entries naming no option are not errors, and a refused value is ignored
  // (the option keeps its value), but each refusal is kept for the caller to
  // warn about: an operator's QV_ROBUST_RATE=nan must not vanish unnoticed.
  {
    std::map<std::string, std::string> variables;
    const ValueMap values = normalize(env, &variables);
    std::vector<std::pair<std::string, core::Error>> refused;
    (void)setMultiple("environ", values, &refused);
    for (const auto& [name, err] : refused) {
      ignored_.push_back(err.WrapAs(
          core::Sprintf("environment variable %s: %s: %v", variables[name],
                        refusal(name, values.at(name)), err)));
    }
  }
  if (auto st = setMultiple("environ", bundles_["environ"]); !st) return st;

  // An empty list names no file (as in the first pass), so "-config-file="
  // switches the files off instead of failing to open "".
  if (!ConfigFile.empty()) {
    const std::string files = ConfigFile;  // a file may set config-file itself
    for (std::string_view path : core::Split(files, ",")) {
      if (auto st = readFile(std::string(path)); !st) return st;
    }
  }
  if (auto st = setMultiple("cfgfile", bundles_["cfgfile"]); !st) return st;

  // As the environment's: unknown parameters are no news, refused ones are
  // ignored and reported, naming the parameter.
  {
    std::map<std::string, std::string> parameters;
    auto stored = readParameterStore(ParameterStorePrefix, &parameters);
    if (!stored) return stored.error();
    std::vector<std::pair<std::string, core::Error>> refused;
    (void)setMultiple("awsps", *stored, &refused);
    for (const auto& [name, err] : refused) {
      ignored_.push_back(err.WrapAs(core::Sprintf("parameter %s: %s: %v", parameters[name],
                                                  refusal(name, stored->at(name)), err)));
    }
  }

  if (internal::show_help_json) {
    UsageJSON(/*with_scopes=*/false, /*indented=*/false);
    shown_ = true;
    return core::Ok();
  }
  if (internal::show_help) {
    Usage(/*show_hidden=*/false);
    shown_ = true;
    return core::Ok();
  }
  return core::Ok();
}

core::Status Config::collectBundleHits(const std::vector<std::string>& args,
                                       const std::string& source,
                                       const std::vector<std::string>& env) {
  const std::set<std::string> marks = flags_->SetMarks();
  const std::string config_file = ConfigFile;
  auto restore = [&] {
    flags_->RestoreSetMarks(marks);
    ConfigFile = config_file;
    sources_.clear();
  };

  if (auto st = flags_->Parse(args); !st) {
    restore();
    return st;
  }
  recordBundleHits(source);
  flags_->RestoreSetMarks(marks);

  (void)setMultiple("environ", Normalize(env));
  recordBundleHits("environ");
  flags_->RestoreSetMarks(marks);

  if (!ConfigFile.empty()) {
    const std::string files = ConfigFile;  // a file may set config-file itself
    for (std::string_view path : core::Split(files, ",")) {
      if (auto st = readFile(std::string(path)); !st) {
        restore();
        return st;
      }
    }
  }
  recordBundleHits("cfgfile");
  restore();
  return core::Ok();
}

void Config::recordBundleHits(const std::string& source) {
  flags_->Visit([&](Flag& f) {
    auto* bundle = dynamic_cast<Bundle*>(f.value);
    if (bundle == nullptr || bundle->selected.empty()) return;
    if (!bundle_counted_.insert(f.name).second) return;  // an earlier source selected it
    for (auto& [name, value] : bundle->Hits()) bundles_[source][name] = value;
  });
}

core::Status Config::setMultiple(std::string_view source, const ValueMap& values,
                                 std::vector<std::pair<std::string, core::Error>>* refused) {
  if (values.empty()) return core::Ok();
  // An option set under an alias counts as set (tag-blacklist on the
  // command line against tag-denylist from the service): the earlier
  // source wins, as it does under one name.
  std::set<std::string> marked;
  for (const auto& [name, value] : values) {
    if (flags_->IsSetUnderAnyName(name)) marked.insert(name);
  }
  std::optional<core::Error> last;
  for (const auto& [name, value] : values) {
    if (marked.count(name)) continue;
    if (auto st = flags_->Set(name, value); st) {
      sources_[name] = std::string(source);
    } else {
      last = st.error();
      // A name that no option has is no refusal of a value.
      if (refused != nullptr && flags_->Lookup(name) != nullptr) {
        refused->emplace_back(name, st.error());
      }
    }
  }
  if (last) return *last;
  return core::Ok();
}

std::string Config::refusal(const std::string& name, const std::string& value) const {
  // A secret's value stays out of the text: it goes to the log, or ends the
  // start-up on standard error.
  if (IsSensitive(name)) return core::Sprintf("invalid value for option %s", name);
  return core::Sprintf("invalid value %q for option %s", value, name);
}

ValueMap Config::Normalize(const std::vector<std::string>& entries) const {
  return normalize(entries, nullptr);
}

ValueMap Config::normalize(const std::vector<std::string>& entries,
                           std::map<std::string, std::string>* variables) const {
  ValueMap out;
  const std::string prefix = EnvPrefix + "_";
  for (const std::string& e : entries) {
    if (e.compare(0, prefix.size(), prefix) != 0) continue;
    size_t eq = e.find('=');
    if (eq == std::string::npos || eq < prefix.size()) continue;
    std::string name = e.substr(prefix.size(), eq - prefix.size());
    for (char& c : name) {
      c = c == '_' ? '-' : core::AsciiLower(c);
    }
    if (variables != nullptr) (*variables)[name] = e.substr(0, eq);
    out[name] = e.substr(eq + 1);  // a later entry wins
  }
  return out;
}

void Config::SetMultipleWithSource(std::string_view source, const ValueMap& values) {
  ValueMap contributed, hits;
  flags().VisitAll([&](Flag& f) {
    auto it = values.find(f.name);
    if (it == values.end()) return;
    if (auto* bundle = dynamic_cast<Bundle*>(f.value)) {
      if (bundle->selected.empty() && bundle->Set(it->second)) {
        for (auto& [name, value] : bundle->Hits()) hits[name] = value;
      }
      return;
    }
    contributed[f.name] = it->second;
  });
  (void)setMultiple(source, contributed);
  (void)setMultiple(source, hits);
}

core::Status Config::readFile(const std::string& path) {
  // Only an explicitly named file must exist; the default files are optional.
  const bool explicit_files = flags_->IsSet("config-file");
  std::string data;
  if (auto st = readWhole(path, &data); !st) {
    // A named file that opens but cannot be read (a folder, say) is as
    // unusable as one that cannot be opened: skipping it would run the agent
    // without the settings the operator pointed at.
    if (explicit_files) return st;
    return core::Ok();
  }
  auto doc = core::ParseJson(data);
  if (!doc) return doc.error().Wrap(path);
  if (size_t depth = JsonDepth(*doc); depth > kMaxJsonDepth) {
    return core::Error(core::Sprintf("%s: JSON nested %d levels deep; at most %d are read", path,
                                     depth, kMaxJsonDepth));
  }
  if (!doc->is_object()) {
    return core::Error(
        core::Sprintf("%s: cannot read a JSON %s as an object of options", path, doc->type_name()));
  }
  for (const auto& [name, value] : doc->items()) {
    if (flags_->IsSetUnderAnyName(name)) continue;  // an earlier source or file set it
    // A null member says nothing; the text "<nil>" would be a bogus value.
    if (value.is_null()) continue;
    // Members that name no option are other agents' settings: skipped unread.
    if (flags_->Lookup(name) == nullptr) continue;
    // The option set names what it refused, as the command line does: with
    // dozens of members in two default files, the bare "parse error" left
    // the operator to find the member by hand.
    const std::string text = JsonValueText(value);
    if (auto st = flags_->Set(name, text); !st) {
      return st.error().WrapAs(
          core::Sprintf("%s: %s: %v", path, refusal(name, text), st.error()));
    }
    sources_[name] = "cfgfile";
  }
  return core::Ok();
}

core::Status Config::makeStore() {
  if (store_) return core::Ok();
  if (store_factory_) {
    auto made = store_factory_();
    if (!made) return made.error();
    store_ = std::move(*made);
  }
  if (!store_) return core::Error("failed to create ssm client");
  return core::Ok();
}

core::Result<ValueMap> Config::readParameterStore(const std::string& prefixes,
                                                  std::map<std::string, std::string>* names) {
  ValueMap out;
  if (prefixes.empty()) return out;
  // The prefix may have come only from the main pass (an earlier source gave
  // it after a later one emptied it): make the client now.
  if (auto st = makeStore(); !st) return st.error();
  for (std::string_view prefix : core::Split(prefixes, ",")) {
    std::string path(prefix);
    if (path.empty() || path.back() != '/') path += '/';
    std::optional<std::string> token;
    std::set<std::string> tokens_sent;
    for (int pages = 0;; ++pages) {
      if (pages == kMaxParameterPages) {
        return core::Error(core::Sprintf("parameter store %s: more than %d pages", path, kMaxParameterPages));
      }
      GetParametersByPathRequest req;
      req.path = path;
      req.with_decryption = true;
      req.recursive = false;
      req.next_token = token;
      auto page = store_->GetParametersByPath(req);
      if (!page) return page.error();
      if (!page->has_value()) return core::Error("unexpected EOF");
      for (const auto& p : (*page)->parameters) {
        if (!p || !p->name) continue;
        const std::string& name = *p->name;
        if (name.size() <= path.size()) continue;
        std::string key = name.compare(0, path.size(), path) == 0 ? name.substr(path.size()) : name;
        // The first value wins.
        if (out.emplace(key, p->value.value_or("")).second && names != nullptr) (*names)[key] = name;
      }
      const auto& next = (*page)->next_token;
      // An empty token, or one already sent, would ask for pages already read
      // (a store cycling between tokens would be asked for ever).
      if (!next || next->empty() || !tokens_sent.insert(*next).second) break;
      token = next;
    }
  }
  return out;
}

}  // namespace config
