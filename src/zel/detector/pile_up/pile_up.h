// pile_up.h: the pile-up detector. Queries piling up show as concurrency that
// stays high whatever the throughput does, so it counts consecutive
// observations at or above a fixed level and reports once the run lasts a
// minute's worth of observations (and on every one after that).
#pragma once

#include <cstdint>
#include <optional>

#include "zel/detector/detector.h"

namespace zel::detector::pile_up {

// Concurrency at or above this counts towards a pile-up.
inline constexpr double kThreshold = 100;
// Consecutive observations (one a second) before a pile-up is reported.
inline constexpr int64_t kMinRun = 60;

class Detector final : public detector::Detector {
 public:
  // The throughput is not used. A concurrency below kThreshold, or one that
  // is not a finite number, ends the run.
  std::optional<Fault> Update(double throughput, double concurrency) override;

 private:
  int64_t time_over_threshold_ = 0;
};

}  // namespace zel::detector::pile_up
