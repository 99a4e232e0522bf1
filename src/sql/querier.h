// querier.h: the argument-list forms of Exec, Query and QueryRow, written once
// for every type that runs statements (DB, Tx). The type supplies ExecArgs,
// QueryArgs and QueryRowArgs over a span of Values.
#pragma once

#include <string_view>

#include "core/context.h"
#include "core/result.h"
#include "sql/convert.h"
#include "sql/driver.h"
#include "sql/rows.h"

namespace sql {

namespace internal {
// Background() by reference: a copy per call is an atomic count pair.
inline const core::Context& background() {
  static const auto* bg = new core::Context(core::Context::Background());  // never freed, like Background's
  return *bg;
}
}  // namespace internal

template <typename Self>
class Querier {
 public:
  // A value that cannot become an argument fails the call before anything is sent.
  template <typename... A>
  core::Result<ExecResult> Exec(std::string_view query, const A&... args) {
    auto a = MakeArgs(args...);
    if (!a.status) return a.status.error();
    return self().ExecArgs(internal::background(), query, a.values);
  }
  template <typename... A>
  core::Result<Rows> Query(std::string_view query, const A&... args) {
    auto a = MakeArgs(args...);
    if (!a.status) return a.status.error();
    return self().QueryArgs(internal::background(), query, a.values);
  }
  template <typename... A>
  Row QueryRow(std::string_view query, const A&... args) {
    auto a = MakeArgs(args...);
    if (!a.status) return Row(a.status.error());
    return self().QueryRowArgs(internal::background(), query, a.values);
  }

 private:
  Self& self() { return static_cast<Self&>(*this); }
};

}  // namespace sql
