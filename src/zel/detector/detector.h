// detector.h: Detector, what the registry feeds once per observation of
// throughput (queries completed per second) and concurrency (queries running).
#pragma once

#include <optional>

#include "zel/zel.h"

namespace zel::detector {

class Detector {
 public:
  virtual ~Detector() = default;
  // A fault when this observation shows one. Called by one task at a time.
  virtual std::optional<Fault> Update(double throughput, double concurrency) = 0;
};

}  // namespace zel::detector
