// zel.h: Fault, one fault that a detector found in one observation.
#pragma once

#include <cstdint>
#include <string>

namespace zel {

struct Fault {
  std::string Detector;  // "stall" or "pile-up"
  int64_t Duration = 0;  // seconds; detectors leave 0, the registry counts
  double Severity = 0;   // always finite: it becomes an event's score
  std::string Diagnostics;
};

}  // namespace zel
