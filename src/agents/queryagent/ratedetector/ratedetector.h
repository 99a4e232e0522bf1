// ratedetector.h: Detector, the rate of a counted event as the average per
// active second of 90-second buckets, whether that average has stayed at or
// above a threshold for several buckets in a row, and whether the detector
// has watched long enough to be trusted.
//
// A bucket closes only when an increment of a later bucket arrives, so the
// very first increment closes an empty bucket (average 0). The clock is given
// at construction (the creation time and Primed read it). No lock.
#pragma once

#include <cstdint>
#include <string>

#include "core/clock.h"

namespace agents::queryagent::ratedetector {

inline constexpr int64_t kBucketWidth = 90;  // seconds

class Detector {
 public:
  Detector(double threshold, core::Clock& clock = core::RealClock());

  // Adds x at time t (Unix seconds).
  void Inc(double x, int64_t t);
  void Inc(double x, core::WallTime t);

  // Three buckets in a row at or above the threshold, and the latest not
  // falling by more than 0.5.
  bool HighRate() const { return iterations_over_ >= 3 && decay_ > -0.5; }
  // Never in the first 180 s; from 180 s to 359 s only while no bucket was over.
  // After the wall clock was set back past the creation, the 180 s count
  // from the first call that saw it.
  bool Primed() const;
  // The rate to show for a source that is to be limited.
  double Rate() const;
  double RealRate() const { return previous_avg_; }
  std::string String() const;

  // Read-only views of the state, for tests and diagnostics.
  double CurrentValue() const { return current_value_; }
  double NumSeconds() const { return num_seconds_; }
  double Decay() const { return decay_; }
  int64_t IterationsOverThreshold() const { return iterations_over_; }
  int64_t CurrentTime() const { return current_time_; }

 private:
  core::Clock* clock_;
  double threshold_;
  mutable int64_t starting_time_;  // moved back by Primed when the clock was set back
  int64_t current_time_ = 0;
  double current_value_ = 0;
  double num_seconds_ = 0;
  double previous_avg_ = 0;
  double decay_ = 0;
  int64_t iterations_over_ = 0;
};

}  // namespace agents::queryagent::ratedetector
