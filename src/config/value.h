// value.h: the option value interface and the basic option kinds (boolean,
// integers, float, text, duration) with their value syntax and text forms.
//
// Every option is a Value: Set parses a text into the bound variable, String
// gives the current text. The text forms are what the usage text, the JSON help
// and the configuration report show, so they are fixed: integers in decimal,
// floats in the shortest round-trip form (1e+06), durations as 5m0s.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/duration.h"
#include "core/result.h"

namespace config {

class Value {
 public:
  virtual ~Value() = default;
  // Parses the text into the option; on an error the option keeps its value.
  virtual core::Status Set(std::string_view text) = 0;
  virtual std::string String() const = 0;
  // A boolean option may stand alone on the command line (meaning true) and
  // never takes the next argument as its value.
  virtual bool IsBoolFlag() const { return false; }
};

// An option bound to a setting of a lower package that knows nothing of
// options: any T with `core::Status Set(std::string_view)` and
// `std::string String() const`. The setting must outlive the option set.
template <typename T>
class ValueRef final : public Value {
 public:
  explicit ValueRef(T* target) : target_(target) {}
  core::Status Set(std::string_view text) override { return target_->Set(text); }
  std::string String() const override { return target_->String(); }

 private:
  T* target_;
};

// The two refusals of the basic kinds; option errors carry them verbatim.
const core::Error& ErrParse();  // "parse error"
const core::Error& ErrRange();  // "value out of range"

// Number and boolean syntax shared by the option kinds. Integers take an
// optional sign, a base prefix (0x, 0o, 0b, or a leading 0 for octal) and "_"
// between digits; `bits` bounds the result (8..64).
core::Result<int64_t> ParseInt(std::string_view s, int bits = 64);
core::Result<uint64_t> ParseUint(std::string_view s, int bits = 64);
// Decimal or hexadecimal (0x1p-2) floats, "inf", "infinity" and "nan" in any
// case; overflow is ErrRange, underflow is not an error.
core::Result<double> ParseFloat(std::string_view s);
// Exactly 1 t T TRUE true True 0 f F FALSE false False.
core::Result<bool> ParseBool(std::string_view s);

// A basic kind bound to a variable of type T (bool, int, int64_t, unsigned,
// uint64_t, double, std::string, core::Duration). The variable belongs to the
// caller unless the value was made with Owned. A float option holds a finite
// number: "inf" and "nan", which ParseFloat reads, are refused with ErrRange.
template <typename T>
class BasicValue : public Value {
 public:
  explicit BasicValue(T* p) : p_(p) {}
  // A value that owns its variable, for options declared without one.
  static std::unique_ptr<BasicValue> Owned(T def) {
    auto own = std::make_unique<T>(std::move(def));
    auto v = std::make_unique<BasicValue>(own.get());
    v->own_ = std::move(own);
    return v;
  }

  core::Status Set(std::string_view text) override;
  std::string String() const override;
  bool IsBoolFlag() const override { return std::is_same_v<T, bool>; }
  T* get() const { return p_; }

 private:
  T* p_;
  std::unique_ptr<T> own_;
};

extern template class BasicValue<bool>;
extern template class BasicValue<int>;
extern template class BasicValue<int64_t>;
extern template class BasicValue<unsigned>;
extern template class BasicValue<uint64_t>;
extern template class BasicValue<double>;
extern template class BasicValue<std::string>;
extern template class BasicValue<core::Duration>;

}  // namespace config
