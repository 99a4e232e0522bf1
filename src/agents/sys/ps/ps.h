// ps.h: the monitored server's listen addresses (the `binding` option) as
// canonical bind texts: a comma-separated address list, optionally wrapped
// as "<namespace>@(<list>)".
//
//   auto b = ps::ParseBindings("0:5432,10.0.0.1:5432", /*resolve=*/false);
//   b->GetBinds();   // "[::]:5432,10.0.0.1:5432"
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace agents::sys::ps {

class Bindings {
 public:
  Bindings(std::vector<std::string> bind, std::string ns)
      : bind_(std::move(bind)), namespace_(std::move(ns)) {}

  const std::vector<std::string>& GetRawBinds() const { return bind_; }
  // The list joined with ",".
  std::string GetBinds() const;
  const std::string& GetNamespace() const { return namespace_; }
  // The list, wrapped as "<namespace>@(<list>)" when there is a namespace.
  std::string String() const;
  bool Equal(const Bindings& other) const { return String() == other.String(); }
  // Same namespace, and every address of other is one of this value's
  // (with as many addresses: Equal).
  bool Contains(const Bindings& other) const;
  // Some address is an IPv6 one ("[...]").
  bool RequiresIPv6() const;

 private:
  std::vector<std::string> bind_;
  std::string namespace_;
};

// None for a text that does not parse: "@" without exactly one "@(", an empty
// namespace, no closing ")", an empty list item or an address that gives no
// bind text. With resolve, host names become each of their addresses and the
// list is sorted.
std::optional<Bindings> ParseBindings(std::string_view text, bool resolve);

// The forms over absent values: "" / empty list / "".
std::string String(const std::optional<Bindings>& b);
std::vector<std::string> GetRawBinds(const std::optional<Bindings>& b);
std::string GetNamespace(const std::optional<Bindings>& b);
// True when both are absent; false when exactly one is.
bool Contains(const std::optional<Bindings>& a, const std::optional<Bindings>& b);

// Network namespaces are not supported on this platform: succeeds only for
// bindings without one.
core::Status SetupNetNamespace(const std::optional<Bindings>& b);
// The function that restores the previous namespace; nothing to do here.
std::function<void()> SetDefaultNetNamespace();

}  // namespace agents::sys::ps
