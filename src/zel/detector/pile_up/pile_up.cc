// pile_up.cc: counting the run of high concurrency.
#include "zel/detector/pile_up/pile_up.h"

#include <cmath>

#include "core/format.h"

namespace zel::detector::pile_up {

std::optional<Fault> Detector::Update(double /*throughput*/, double concurrency) {
  // An infinite concurrency is no measurement; counted, it would give an
  // infinite severity, which no event or fault file can carry.
  if (!std::isfinite(concurrency) || concurrency < kThreshold) {
    time_over_threshold_ = 0;
    return std::nullopt;
  }
  ++time_over_threshold_;
  if (time_over_threshold_ < kMinRun) return std::nullopt;
  return Fault{.Detector = "pile-up",
               .Duration = 0,
               .Severity = concurrency / 10,
               .Diagnostics = core::Sprintf("%s {c: %f}", "pile-up", concurrency)};
}

}  // namespace zel::detector::pile_up
