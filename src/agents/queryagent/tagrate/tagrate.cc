// tagrate.cc: new-tag-pair rate.
#include "agents/queryagent/tagrate/tagrate.h"

#include <algorithm>
#include <string>

#include "core/stats/sketch/setbyte/crc64.h"

namespace agents::queryagent::tagrate {

namespace sk = core::stats::sketch;

// With threshold 10 and 60 seconds the product is 1200, so a size of 7500 stands; with threshold
// 100 it is 12000, which wins.
int64_t Detector::SketchSize(int64_t size, uint32_t time_threshold, double threshold) {
  double want = 2 * threshold * static_cast<double>(time_threshold);
  // Clamp before converting: a huge product would overflow the integer.
  auto by_rate = want >= 9.0e18 ? INT64_MAX : static_cast<int64_t>(want);
  return std::max(size, by_rate);
}

Detector::Detector(int64_t size, uint32_t time_threshold, double threshold, core::Clock& clock)
    : sketch_(sk::lastseen32p::NewSketch(SketchSize(size, time_threshold, threshold))),
      rate_(threshold, clock),
      time_threshold_(time_threshold) {}

void Detector::AddTag(std::string_view name, std::string_view value, uint32_t ts) {
  std::string key;
  key.reserve(name.size() + 1 + value.size());
  key.append(name).append("=").append(value);
  // One call both reads the earlier time and stores ts, so a pair that keeps coming back sooner
  // than the threshold goes on not counting: at 60 seconds, a sighting at 1100 after one at 1050
  // fails 1050 <= 1040.
  auto seen = sketch_->LookupAndUpdate(sk::setbyte::Crc64(key), ts);
  // Unsigned 32-bit arithmetic, as the stored times are.
  bool is_new = seen.certainty != sk::lastseen32p::kDefinitelySeen ||
                seen.time <= static_cast<uint32_t>(ts - time_threshold_);
  // A known pair makes no Inc call at all, so it closes no bucket either.
  if (is_new) rate_.Inc(1, static_cast<int64_t>(ts));
}

}  // namespace agents::queryagent::tagrate
