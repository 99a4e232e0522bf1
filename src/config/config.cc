// config.cc: the option set's record, its own options and declarations.
#include "config/config.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "config/internal.h"

// Keeps the option set's bookkeeping and declares the options it always has. Config wraps a
// FlagSet that is created on first use; Add registers an option's variable there, while hidden
// names, sensitive names and value sources are kept beside it in Config. The flags for version and
// help are globals shared by all sets. Separate functions at the end supply the process's
// arguments and environment.
extern char** environ;

namespace config {

namespace internal {
// Shared by all option sets: a second set's Init resets them to false.
bool show_version = false;
bool show_build_version = false;
bool show_help = false;
bool show_help_json = false;
}  // namespace internal

// May be called again: the FlagSet and its declarations are made once, whereas bundle state,
// sources and ignored entries are cleared on each call. Hidden and sensitive names survive a
// repeated call, since the options they describe stay registered.
void Config::Init() {
  if (!flags_) {
    flags_ = std::make_unique<FlagSet>(Name);
    // The parser's own output is discarded; on a command-line error the
    // operator gets this set's usage text on standard output instead.
    flags_->SetUsage([this] { Usage(false); });
    // Registered by address, as the lambda above holds this, so the Config must not move in memory
    // while its flags are in use.
    flags_->StringVar(&ConfigFile, "config-file", ConfigFile,
                      "Read configuration from this array of files");
    flags_->StringVar(&ParameterStorePrefix, "parameter-store-prefix", ParameterStorePrefix,
                      "Parameter store prefixes comma separated");
    flags_->BoolVar(&internal::show_version, "version", false, "Show version and exit");
    flags_->BoolVar(&internal::show_build_version, "build-version", false,
                    "Show build version and exit");
    flags_->BoolVar(&internal::show_help, "help", false, "Show this usage message");
    // Bound to the same variable as "help", so either spelling turns it on.
    flags_->BoolVar(&internal::show_help, "h", false, "Show this usage message");
    flags_->BoolVar(&internal::show_help_json, "help-json", false,
                    "Show this usage message as JSON");
    hidden_.push_back("h");
    hidden_.push_back("build-version");
    sensitive_.clear();
  }
  bundles_.clear();
  bundle_counted_.clear();
  sources_.clear();
  ignored_.clear();
}

FlagSet& Config::flags() {
  if (!flags_) Init();
  return *flags_;
}

void Config::Add(OptionVar var, std::string_view name, std::string_view usage) {
  FlagSet& fs = flags();
  // A Value already knows how to parse itself and is passed on as a plain pointer. Any other type
  // is wrapped in a BasicValue around the caller's variable, and the FlagSet takes over the
  // wrapper.
  std::visit(
      [&](auto* p) {
        using P = std::remove_pointer_t<decltype(p)>;
        if constexpr (std::is_same_v<P, Value>) {
          fs.Var(p, name, usage);
        } else {
          fs.Var(std::make_unique<BasicValue<P>>(p), name, usage);
        }
      },
      var);
}

void Config::AddMultiple(const Options& options) {
  for (const auto& [name, opt] : options) Add(opt.Var, name, opt.Usage);
  for (const auto& [name, opt] : options) {
    if (opt.Hidden) Hide({name});
  }
  for (const auto& [name, opt] : options) {
    if (opt.Sensitive) Sensitive({name});
  }
}

// Names are neither checked against the registered options nor freed of duplicates; a repeated one
// does not change what isHidden answers.
void Config::Hide(const std::vector<std::string>& names) {
  hidden_.insert(hidden_.end(), names.begin(), names.end());
}

void Config::Sensitive(const std::vector<std::string>& names) {
  sensitive_.insert(names.begin(), names.end());
}

std::string Config::SourceOf(std::string_view name) const {
  auto it = sources_.find(std::string(name));
  return it == sources_.end() ? std::string() : it->second;
}

void Config::SetSource(std::string_view name, std::string_view source) {
  // An empty source removes the entry, which SourceOf reports as an empty string, the same as for
  // an option that never had one.
  if (source.empty()) {
    sources_.erase(std::string(name));
  } else {
    sources_[std::string(name)] = std::string(source);
  }
}

bool Config::isHidden(std::string_view name) const {
  for (const std::string& h : hidden_) {
    if (h == name) return true;
  }
  return false;
}

// Like the forwarding methods below, goes through flags(), so it also works before an explicit
// Init.
void Config::Var(Value* value, std::string_view name, std::string_view usage) {
  flags().Var(value, name, usage);
}
Flag* Config::Lookup(std::string_view name) { return flags().Lookup(name); }
core::Status Config::Set(std::string_view name, std::string_view value) {
  return flags().Set(name, value);
}
void Config::Visit(const std::function<void(Flag&)>& fn) { flags().Visit(fn); }
void Config::VisitAll(const std::function<void(Flag&)>& fn) { flags().VisitAll(fn); }
const std::vector<std::string>& Config::Args() { return flags().Args(); }
size_t Config::NArg() { return flags().NArg(); }
std::string Config::Arg(size_t i) { return flags().Arg(i); }
bool Config::Parsed() { return flags().Parsed(); }
size_t Config::NFlag() { return flags().NFlag(); }

namespace {
std::mutex args_mu;
// Unset means SetProcessArgs was never called; a set but empty list is a valid answer and does not
// lead to /proc.
std::optional<std::vector<std::string>> process_args;
}  // namespace

void SetProcessArgs(int argc, const char* const* argv) {
  std::vector<std::string> args;
  // Starts at 1 to leave out the program name, as the /proc reader below does too.
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  std::lock_guard lock(args_mu);
  process_args = std::move(args);
}

std::vector<std::string> ProcessArgs() {
  {
    // The inner block ends the lock before the file is read; the list is copied while it is held.
    std::lock_guard lock(args_mu);
    if (process_args) return *process_args;
  }
  // The kernel keeps the arguments NUL-separated; ARG_MAX bounds their size.
  std::vector<std::string> args;
  int fd = ::open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return args;
  std::string data;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A read interrupted by a signal is repeated. End of file or another error ends the loop, and
    // what was read so far is still used.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    data.append(buf, size_t(n));
  }
  ::close(fd);
  size_t start = 0;
  bool first = true;
  // With "agent", NUL, "-version", NUL (15 bytes), the first round ends at 5 and is dropped as the
  // program name, the second takes bytes 6 to 13, and start = 15 stops the loop. Two NULs in a row
  // yield an empty argument, which is kept.
  while (start < data.size()) {
    size_t end = data.find('\0', start);
    if (end == std::string::npos) end = data.size();
    if (!first) args.emplace_back(data.substr(start, end - start));
    first = false;
    start = end + 1;
  }
  return args;
}

std::vector<std::string> ProcessEnviron() {
  std::vector<std::string> out;
  // environ itself can be null, for example after clearenv, so it is tested before the entries.
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

}  // namespace config
