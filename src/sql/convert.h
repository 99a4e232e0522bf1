// convert.h: scan targets and the one table of conversions from a column's
// value to a target; argument values from the caller's types.
//
// Scan conversions (source value kind down, target type across). "ok" copies;
// "err" fails with the Scan error of that column.
//
//   source  | string/Bytes     | RawBytes      | integers        | double, float | bool          | Time | Value
//   --------+------------------+---------------+-----------------+---------------+---------------+------+------
//   null    | err              | null view     | err             | err           | err           | err  | null
//   int64   | decimal text     | decimal text  | range-checked   | converted     | 1 / 0 only    | err  | ok
//   double  | shortest text    | shortest text | integral and in | ok (float:    | err           | err  | ok
//           |                  |               | range only      | range-checked)|               |      |
//   bool    | "true" / "false" | same          | err             | err           | ok            | err  | ok
//   bytes   | copy             | view          | decimal text    | float text    | bool words    | err  | ok
//   text    | copy             | view          | decimal text    | float text    | bool words    | err  | ok
//   time    | RFC 3339, nanos  | same          | err             | err           | err           | ok   | ok
//
// Bytes targets take NULL as empty. "Decimal text" is an optional sign and
// digits, nothing else; "float text" what strtod reads whole (also NaN, Inf);
// "bool words" are 1 t T TRUE true True and 0 f F FALSE false False. Integer
// targets are int64_t, int32_t, int16_t, int8_t, int, long long and their
// unsigned forms (negative values fail for those). The nullable targets of
// null.h take NULL as Valid = false and everything else by their plain type's
// column; NullTime never fails (null.h). A Scanner gets the value unchanged.
// A RawBytes target views the column's text; the view stays valid until the
// next Next, Scan or Close of the rows.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/result.h"
#include "sql/driver.h"
#include "sql/null.h"

namespace sql {

// "sql: converting argument $<i+1> type: <reason>".
core::Error argError(size_t index, const char* reason);

// A column's bytes without a copy.
struct RawBytes {
  std::string_view data;
  bool null = false;
};

// One scan target: a pointer to a caller's variable of a supported type.
class Dest {
 public:
  enum class Type {
    kString, kBytes, kRaw, kInt, kUint, kDouble, kFloat, kBool, kTime, kValue,
    kNullString, kNullInt64, kNullInt32, kNullFloat64, kNullBool, kNullTime, kScanner,
  };

  Dest(std::string* p) : p_(p), type_(Type::kString) {}
  Dest(Bytes* p) : p_(p), type_(Type::kBytes) {}
  Dest(RawBytes* p) : p_(p), type_(Type::kRaw) {}
  Dest(double* p) : p_(p), type_(Type::kDouble) {}
  Dest(float* p) : p_(p), type_(Type::kFloat) {}
  Dest(bool* p) : p_(p), type_(Type::kBool) {}
  Dest(Time* p) : p_(p), type_(Type::kTime) {}
  Dest(Value* p) : p_(p), type_(Type::kValue) {}
  Dest(NullString* p) : p_(p), type_(Type::kNullString) {}
  Dest(NullInt64* p) : p_(p), type_(Type::kNullInt64) {}
  Dest(NullInt32* p) : p_(p), type_(Type::kNullInt32) {}
  Dest(NullFloat64* p) : p_(p), type_(Type::kNullFloat64) {}
  Dest(NullBool* p) : p_(p), type_(Type::kNullBool) {}
  Dest(NullTime* p) : p_(p), type_(Type::kNullTime) {}
  Dest(Scanner* p) : p_(p), type_(Type::kScanner) {}
  template <typename T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>)
  Dest(T* p)
      : p_(p), type_(std::is_signed_v<T> ? Type::kInt : Type::kUint), int_size_(sizeof(T)) {}
  // Any other Scanner subclass.
  template <typename T>
    requires(std::is_base_of_v<Scanner, T> && !std::is_same_v<T, Scanner>)
  Dest(T* p) : Dest(static_cast<Scanner*>(p)) {}

  Type type() const { return type_; }
  // "string", "bytes", "int64", "uint32", "NullString", ...: for messages.
  std::string TypeName() const;

  // Converts v into the target by the table above. `scratch` holds the text a
  // RawBytes target views when the value is not already text or bytes; only a
  // RawBytes target needs it (others may be given nullptr).
  // Errors are the bare reason ("converting NULL to int64 is unsupported");
  // Rows::Scan prefixes the column.
  core::Status Assign(const Value& v, std::string* scratch) const;

 private:
  void* p_;
  Type type_;
  int int_size_ = 0;
};

// ---- Arguments -----------------------------------------------------------------

// The argument form of a caller's value. A value that has none (an unsigned
// 64-bit number above the int64 range) sets *error and gives NULL; the call
// then fails before anything is sent.
template <typename T>
Value ToValue(const T& v, const char** error) {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, Value>) {
    return v;
  } else if constexpr (std::is_same_v<U, Null> || std::is_same_v<U, std::nullptr_t>) {
    return Null{};
  } else if constexpr (std::is_same_v<U, bool>) {
    return v;
  } else if constexpr (std::is_integral_v<U> && std::is_unsigned_v<U> && sizeof(U) == 8) {
    if (v > static_cast<U>(INT64_MAX)) {
      *error = "uint64 values with high bit set are not supported";
      return Null{};
    }
    return static_cast<int64_t>(v);
  } else if constexpr (std::is_integral_v<U>) {
    return static_cast<int64_t>(v);
  } else if constexpr (std::is_floating_point_v<U>) {
    return static_cast<double>(v);
  } else if constexpr (std::is_same_v<U, std::string> || std::is_same_v<U, std::string_view>) {
    return std::string(v);
  } else if constexpr (std::is_convertible_v<const U&, const char*>) {
    return std::string(static_cast<const char*>(v));
  } else if constexpr (std::is_same_v<U, Bytes>) {
    return v;
  } else if constexpr (std::is_same_v<U, std::span<const uint8_t>>) {
    return Bytes(v.begin(), v.end());
  } else if constexpr (std::is_same_v<U, Time>) {
    return v;
  } else if constexpr (std::is_same_v<U, std::chrono::system_clock::time_point>) {
    return Time::FromSys(v);
  } else if constexpr (requires { { v.ToValue() } -> std::convertible_to<Value>; }) {
    return v.ToValue();
  } else if constexpr (requires { v.has_value(); *v; }) {
    if (!v.has_value()) return Null{};
    return ToValue(*v, error);
  } else {
    static_assert(sizeof(U) == 0, "no argument form for this type");
  }
}

// The arguments of one call, converted.
template <size_t N>
struct ArgList {
  std::array<Value, N> values;
  core::Status status;  // the first conversion failure
};

template <typename... A>
ArgList<sizeof...(A)> MakeArgs(const A&... a) {
  ArgList<sizeof...(A)> out;
  size_t i = 0;
  const char* error = nullptr;
  size_t bad = 0;
  auto one = [&](const auto& v) {
    const char* e = nullptr;
    out.values[i] = ToValue(v, &e);
    if (e != nullptr && error == nullptr) {
      error = e;
      bad = i;
    }
    ++i;
  };
  (one(a), ...);
  (void)one;  // no arguments
  if (error != nullptr) out.status = argError(bad, error);
  return out;
}

}  // namespace sql
