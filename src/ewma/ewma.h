// ewma.h: exponentially weighted moving averages, for smoothed panic rates,
// durations and rates.
//
// SimpleEWMA has a fixed age of 30 samples and takes its first value as the
// average at once. VariableEWMA has any age and reads 0 until it has seen
// more than ten values (it starts from their mean), so a few early outliers do
// not decide it. Neither locks: an average belongs to one task.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

namespace ewma {

class MovingAverage {
 public:
  virtual ~MovingAverage() = default;
  virtual void Add(double x) = 0;
  virtual void Set(double x) = 0;
  virtual double Value() const = 0;
};

inline constexpr double kSimpleAge = 30;
inline constexpr int kWarmupSamples = 10;

class SimpleEWMA : public MovingAverage {
 public:
  static constexpr double kDecay = 2 / (kSimpleAge + 1);
  // A value of 0 means none yet, so the next Add is taken as it is.
  void Add(double x) override;
  void Set(double x) override { value_ = x; }
  double Value() const override { return value_; }

 private:
  double value_ = 0;
};

class VariableEWMA : public MovingAverage {
 public:
  // Decay 2 / (age + 1). Below an age of 1 (a sub-second time-out of the
  // runner, a zero, negative or NaN one) that would exceed 1 or be infinite,
  // and the result would overshoot its inputs, go negative or turn NaN; the
  // decay is then 1: the newest value is the average.
  explicit VariableEWMA(double age) : decay_(age >= 1 ? 2 / (age + 1) : 1) {}
  void Add(double x) override;
  // Takes x as the average at once, ending the warm-up.
  void Set(double x) override;
  // 0 during the warm-up.
  double Value() const override { return count_ <= kWarmupSamples ? 0 : value_; }

 private:
  double decay_;
  double value_ = 0;
  uint8_t count_ = 0;  // values seen during the warm-up, at most kWarmupSamples + 1
};

// No age, or an age of exactly 30: a SimpleEWMA; else a VariableEWMA.
std::unique_ptr<MovingAverage> NewMovingAverage(std::optional<double> age = std::nullopt);

}  // namespace ewma
