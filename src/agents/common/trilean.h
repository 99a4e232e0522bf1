// trilean.h: Trilean, a boolean that can also be not yet known (a server
// capability probed later) or not yet looked at. The zero value is
// uninitialised. No lock: it belongs to one task.
#pragma once

#include <cstdint>
#include <string_view>

namespace agents::common {

class Trilean {
 public:
  static constexpr uint8_t kUninitialized = 0;
  static constexpr uint8_t kUnknown = 1;
  static constexpr uint8_t kFalse = 2;
  static constexpr uint8_t kTrue = 3;

  constexpr Trilean() = default;
  constexpr explicit Trilean(uint8_t v) : v_(v) {}

  bool IsInitialized() const { return v_ != kUninitialized; }
  bool IsKnown() const { return v_ == kFalse || v_ == kTrue; }
  bool IsUnknown() const { return v_ == kUninitialized || v_ == kUnknown; }
  bool IsTrue() const { return v_ == kTrue; }
  bool IsFalse() const { return v_ == kFalse; }
  void SetTrue() { v_ = kTrue; }
  void SetFalse() { v_ = kFalse; }
  void SetUnknown() { v_ = kUnknown; }
  void SetBool(bool b) { v_ = b ? kTrue : kFalse; }
  uint8_t Value() const { return v_; }

  // "uninitialized", "unknown", "false", "true"; "invalid" for other values.
  std::string_view String() const;

 private:
  uint8_t v_ = kUninitialized;
};

}  // namespace agents::common
