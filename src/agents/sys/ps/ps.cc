// ps.cc: parsing and comparing listen bindings.
#include "agents/sys/ps/ps.h"

#include <algorithm>

#include "core/split.h"
#include "xnet/addr.h"

namespace agents::sys::ps {
namespace {

std::string join(const std::vector<std::string>& v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += ',';
    out += v[i];
  }
  return out;
}

}  // namespace

std::string Bindings::GetBinds() const { return join(bind_); }

// Equal compares this text, so the order of the addresses counts: "a,b" and "b,a" are different
// bindings.
std::string Bindings::String() const {
  if (namespace_.empty()) return GetBinds();
  return namespace_ + "@(" + GetBinds() + ")";
}

bool Bindings::Contains(const Bindings& other) const {
  if (namespace_ != other.namespace_) return false;
  if (bind_.size() < other.bind_.size()) return false;
  // With equal counts the joined texts must match, order included. The search below ignores order,
  // so "a,b,c" contains "b,a" while "a,b" does not.
  if (bind_.size() == other.bind_.size()) return Equal(other);
  for (const auto& a : other.bind_) {
    if (std::find(bind_.begin(), bind_.end(), a) == bind_.end()) return false;
  }
  return true;
}

bool Bindings::RequiresIPv6() const {
  // Relies on the canonical bind text, where an IPv6 host stands in brackets, as in "[::]:5432".
  return std::any_of(bind_.begin(), bind_.end(),
                     [](const std::string& a) { return !a.empty() && a[0] == '['; });
}

std::optional<Bindings> ParseBindings(std::string_view text, bool resolve) {
  std::string ns;
  std::string_view list = text;
  // Any "@" commits the text to the wrapped form. For "ns@(a,b)" the marker is at 2, so first is
  // "ns", second is "a,b)" and the list becomes "a,b".
  if (text.find('@') != std::string_view::npos) {
    size_t at = text.find("@(");
    if (at == std::string_view::npos || text.find("@(", at + 2) != std::string_view::npos) {
      return std::nullopt;
    }
    std::string_view first = text.substr(0, at);
    std::string_view second = text.substr(at + 2);
    // An empty list is refused by the size test: "ns@()" leaves second as ")", one character long.
    if (first.empty() || second.size() < 2 || second.back() != ')') return std::nullopt;
    ns = std::string(first);
    list = second.substr(0, second.size() - 1);
  }
  std::vector<std::string> out;
  for (std::string_view item : core::Split(list, ",")) {
    if (resolve) {
      // One item may yield several addresses, all of which join the list; one that yields none
      // fails the whole parse.
      auto addrs = xnet::GetOrResolveBindStr(item);
      if (!addrs || addrs->empty()) return std::nullopt;
      out.insert(out.end(), addrs->begin(), addrs->end());
    } else {
      std::string s = xnet::GetBindStr(item);
      if (s.empty()) return std::nullopt;
      out.push_back(std::move(s));
    }
  }
  // Equal depends on order, so sorting keeps the order in which addresses were resolved from
  // making equal bindings look different. Without resolve the order of the text is kept.
  if (resolve) std::sort(out.begin(), out.end());
  if (out.empty()) return std::nullopt;
  return Bindings(std::move(out), std::move(ns));
}

std::string String(const std::optional<Bindings>& b) { return b ? b->String() : std::string(); }
std::vector<std::string> GetRawBinds(const std::optional<Bindings>& b) {
  return b ? b->GetRawBinds() : std::vector<std::string>{};
}
std::string GetNamespace(const std::optional<Bindings>& b) {
  return b ? b->GetNamespace() : std::string();
}
bool Contains(const std::optional<Bindings>& a, const std::optional<Bindings>& b) {
  if (!a && !b) return true;
  if (!a || !b) return false;
  return a->Contains(*b);
}

core::Status SetupNetNamespace(const std::optional<Bindings>& b) {
  if (b && !b->GetNamespace().empty()) {
    return core::Error("network namespaces are not supported on this platform");
  }
  return core::Ok();
}

std::function<void()> SetDefaultNetNamespace() {
  return [] {};
}

}  // namespace agents::sys::ps
