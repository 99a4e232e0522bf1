// result.h: Result<T>, a value or an Error; Status is Result<void>.
//
//   core::Result<Rows> Query(std::string_view sql);
//   auto rows = Query(sql);
//   if (!rows) return rows.error();
//   use(*rows);
#pragma once

#include <cassert>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/error.h"

namespace core {

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT
  template <typename U, typename = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                                    !std::is_same_v<std::decay_t<U>, T> &&
                                                    !std::is_same_v<std::decay_t<U>, Error>>>
  Result(U&& value) : v_(std::in_place_index<0>, T(std::forward<U>(value))) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  // On an error these abort with its text, in every build type.
  // After the check, get_if: std::get would test the index a second time.
  T& value() & { checkValue(); return *std::get_if<0>(&v_); }
  const T& value() const& { checkValue(); return *std::get_if<0>(&v_); }
  T&& value() && { checkValue(); return std::move(*std::get_if<0>(&v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const {
    if (ok()) [[unlikely]] internal::BadResultAccess("error() of a value", nullptr);
    return *std::get_if<1>(&v_);
  }

 private:
  void checkValue() const {
    if (!ok()) [[unlikely]] internal::BadResultAccess("value() of an error", std::get_if<1>(&v_));
  }
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : err_(std::move(error)) {}  // NOLINT: implicit by design
  bool ok() const { return !err_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const {
    if (ok()) [[unlikely]] internal::BadResultAccess("error() of a success", nullptr);
    return *err_;
  }

 private:
  std::optional<Error> err_;
};

using Status = Result<void>;
inline Status Ok() { return Status(); }

}  // namespace core
