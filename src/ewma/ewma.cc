// ewma.cc: the two moving averages.
#include "ewma/ewma.h"

namespace ewma {

void SimpleEWMA::Add(double x) {
  if (value_ == 0) {
    value_ = x;
  } else {
    value_ = x * kDecay + value_ * (1 - kDecay);
  }
}

void VariableEWMA::Add(double x) {
  if (count_ < kWarmupSamples) {
    value_ += x;  // the running sum
    ++count_;
  } else if (count_ == kWarmupSamples) {
    // The eleventh value turns the sum into a mean, then blends in: ten 5s sum to 50, mean 5, and
    // a 9 at decay 0.5 gives 7.
    ++count_;
    value_ = value_ / kWarmupSamples;
    value_ = x * decay_ + value_ * (1 - decay_);
  } else {
    value_ = x * decay_ + value_ * (1 - decay_);
  }
}

void VariableEWMA::Set(double x) {
  value_ = x;
  // Skips past the count at which Add would take value_ for a sum and divide it by ten.
  if (count_ <= kWarmupSamples) count_ = kWarmupSamples + 1;
}

std::unique_ptr<MovingAverage> NewMovingAverage(std::optional<double> age) {
  if (!age || *age == kSimpleAge) return std::make_unique<SimpleEWMA>();
  return std::make_unique<VariableEWMA>(*age);
}

}  // namespace ewma
