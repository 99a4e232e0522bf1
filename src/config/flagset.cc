// flagset.cc: option declaration and the command-line grammar.
#include "config/flagset.h"

#include "core/format.h"
#include "core/panic.h"

namespace config {

Flag& FlagSet::declare(Value* value, std::string_view name, std::string_view usage) {
  if (!name.empty() && name[0] == '-') core::Panic(core::Sprintf("flag %q begins with -", name));
  if (name.find('=') != std::string_view::npos) {
    core::Panic(core::Sprintf("flag %q contains =", name));
  }
  if (formal_.find(name) != formal_.end()) {
    core::Panic(name_.empty() ? core::Sprintf("flag redefined: %s", name)
                              : core::Sprintf("%s flag redefined: %s", name_, name));
  }
  Flag f{std::string(name), std::string(usage), value, value->String()};
  return formal_.emplace(f.name, std::move(f)).first->second;
}

void FlagSet::Var(Value* value, std::string_view name, std::string_view usage) {
  declare(value, name, usage);
}

void FlagSet::Var(std::unique_ptr<Value> value, std::string_view name, std::string_view usage) {
  declare(value.get(), name, usage);
  owned_.push_back(std::move(value));
}

namespace {
template <typename T, typename D>
std::unique_ptr<Value> bound(T* p, D def) {
  *p = T(def);
  return std::make_unique<BasicValue<T>>(p);
}
template <typename T, typename D>
T* owned(FlagSet& fs, std::string_view name, D def, std::string_view usage) {
  auto v = BasicValue<T>::Owned(T(def));
  T* p = v->get();
  fs.Var(std::move(v), name, usage);
  return p;
}
}  // namespace

void FlagSet::BoolVar(bool* p, std::string_view name, bool def, std::string_view usage) {
  Var(bound(p, def), name, usage);
}
void FlagSet::IntVar(int* p, std::string_view name, int def, std::string_view usage) {
  Var(bound(p, def), name, usage);
}
void FlagSet::Int64Var(int64_t* p, std::string_view name, int64_t def, std::string_view usage) {
  Var(bound(p, def), name, usage);
}
void FlagSet::UintVar(unsigned* p, std::string_view name, unsigned def, std::string_view usage) {
  Var(bound(p, def), name, usage);
}
void FlagSet::Uint64Var(uint64_t* p, std::string_view name, uint64_t def, std::string_view usage) {
  Var(bound(p, def), name, usage);
}
void FlagSet::Float64Var(double* p, std::string_view name, double def, std::string_view usage) {
  Var(bound(p, def), name, usage);
}
void FlagSet::StringVar(std::string* p, std::string_view name, std::string_view def,
                        std::string_view usage) {
  Var(bound(p, std::string(def)), name, usage);
}
void FlagSet::DurationVar(core::Duration* p, std::string_view name, core::Duration def,
                          std::string_view usage) {
  Var(bound(p, def), name, usage);
}
bool* FlagSet::Bool(std::string_view name, bool def, std::string_view usage) {
  return owned<bool>(*this, name, def, usage);
}
int64_t* FlagSet::Int64(std::string_view name, int64_t def, std::string_view usage) {
  return owned<int64_t>(*this, name, def, usage);
}
uint64_t* FlagSet::Uint64(std::string_view name, uint64_t def, std::string_view usage) {
  return owned<uint64_t>(*this, name, def, usage);
}
double* FlagSet::Float64(std::string_view name, double def, std::string_view usage) {
  return owned<double>(*this, name, def, usage);
}
std::string* FlagSet::String(std::string_view name, std::string_view def, std::string_view usage) {
  return owned<std::string>(*this, name, std::string(def), usage);
}
core::Duration* FlagSet::Duration(std::string_view name, core::Duration def,
                                  std::string_view usage) {
  return owned<core::Duration>(*this, name, def, usage);
}

Flag* FlagSet::Lookup(std::string_view name) {
  auto it = formal_.find(name);
  return it == formal_.end() ? nullptr : &it->second;
}
const Flag* FlagSet::Lookup(std::string_view name) const {
  auto it = formal_.find(name);
  return it == formal_.end() ? nullptr : &it->second;
}

core::Status FlagSet::Set(std::string_view name, std::string_view value) {
  Flag* f = Lookup(name);
  if (f == nullptr) return core::Errorf("no such flag -%v", name);
  // No option's text can hold a NUL: a path, URL, name or expression ends
  // there where the system reads it, so "lock-dir" "/var/lk\0x" from a file
  // or the service would make and lock "/var/lk". The command line and the
  // environment cannot carry one; a JSON "\u0000" can.
  if (value.find('\0') != std::string_view::npos) return ErrParse();
  const std::string before = f->value->String();
  if (auto st = f->value->Set(value); !st) {
    // The sources after the command line ignore a refused value, and the
    // option must then keep the one it had: a list refused as empty has
    // already dropped its entries (an aggregator list emptied this way ended
    // the agent once it ran).
    if (f->value->String() != before) (void)f->value->Set(before);
    return st;
  }
  actual_.insert(f->name);
  return core::Ok();
}

bool FlagSet::IsSetUnderAnyName(std::string_view name) const {
  if (IsSet(name)) return true;
  const Flag* f = Lookup(name);
  if (f == nullptr) return false;
  for (const std::string& marked : actual_) {
    const Flag* other = Lookup(marked);
    if (other != nullptr && other->value == f->value) return true;
  }
  return false;
}

void FlagSet::Visit(const std::function<void(Flag&)>& fn) {
  for (const std::string& name : actual_) {
    if (Flag* f = Lookup(name)) fn(*f);
  }
}
void FlagSet::VisitAll(const std::function<void(Flag&)>& fn) {
  for (auto& [name, f] : formal_) fn(f);
}
void FlagSet::VisitAll(const std::function<void(const Flag&)>& fn) const {
  for (const auto& [name, f] : formal_) fn(f);
}

core::Error FlagSet::failf(std::string text) {
  core::Error err(std::move(text));
  if (usage_) usage_();
  return err;
}

core::Result<bool> FlagSet::parseOne() {
  if (next_ >= args_.size()) return false;
  const std::string s = args_[next_];
  if (s.size() < 2 || s[0] != '-') return false;  // an argument, or a lone "-"
  size_t minuses = 1;
  if (s[1] == '-') {
    minuses = 2;
    if (s.size() == 2) {  // "--" ends the options and is consumed
      ++next_;
      return false;
    }
  }
  std::string name = s.substr(minuses);
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    return failf(core::Sprintf("bad flag syntax: %s", s));
  }
  ++next_;
  bool has_value = false;
  std::string value;
  if (size_t eq = name.find('=', 1); eq != std::string::npos) {
    value = name.substr(eq + 1);
    has_value = true;
    name.resize(eq);
  }
  Flag* flag = Lookup(name);
  if (flag == nullptr) {
    if (name == "help" || name == "h") {
      if (usage_) usage_();
      return core::Error("flag: help requested");
    }
    return failf(core::Sprintf("flag provided but not defined: -%s", name));
  }
  if (flag->value->IsBoolFlag()) {
    // A boolean never takes the next argument: "-b false" is b and an argument.
    if (has_value) {
      if (auto st = flag->value->Set(value); !st) {
        return failf(
            core::Sprintf("invalid boolean value %q for -%s: %v", value, name, st.error()));
      }
    } else if (auto st = flag->value->Set("true"); !st) {
      return failf(core::Sprintf("invalid boolean flag %s: %v", name, st.error()));
    }
  } else {
    if (!has_value && next_ < args_.size()) {
      has_value = true;
      value = args_[next_++];
    }
    if (!has_value) return failf(core::Sprintf("flag needs an argument: -%s", name));
    if (auto st = flag->value->Set(value); !st) {
      return failf(core::Sprintf("invalid value %q for flag -%s: %v", value, name, st.error()));
    }
  }
  actual_.insert(flag->name);
  return true;
}

core::Status FlagSet::Parse(std::vector<std::string> args) {
  parsed_ = true;
  args_ = std::move(args);
  next_ = 0;
  core::Status result;
  for (;;) {
    auto r = parseOne();
    if (!r) {
      result = r.error();
      break;
    }
    if (!*r) break;
  }
  args_.erase(args_.begin(), args_.begin() + std::ptrdiff_t(next_));
  next_ = 0;
  return result;
}

}  // namespace config
