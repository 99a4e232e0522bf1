// tagrate.h: Detector, the rate of new comment-tag pairs. A (name, value)
// pair counts when it is new, or was last seen at least timeThreshold seconds
// ago; every sighting refreshes the pair's time in a last-seen sketch.
//
//   tagrate::Detector d(/*size=*/7500, /*time_threshold=*/60, /*threshold=*/10);
//   d.AddTag("app", "shop", now_seconds);
//   if (d.Primed() && d.HighRate()) ...
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "agents/queryagent/ratedetector/ratedetector.h"
#include "core/stats/sketch/lastseen32p/lastseen32p.h"

namespace agents::queryagent::tagrate {

class Detector {
 public:
  // The sketch holds max(size, 2*threshold*time_threshold) pairs; sizes above
  // core::stats::sketch::lastseen::kMaxCapacity panic, so callers validate
  // them first (SketchSize tells what will be asked for).
  Detector(int64_t size, uint32_t time_threshold, double threshold,
           core::Clock& clock = core::RealClock());

  static int64_t SketchSize(int64_t size, uint32_t time_threshold, double threshold);

  // One sighting of the pair at Unix second ts.
  void AddTag(std::string_view name, std::string_view value, uint32_t ts);

  double RealRate() const { return rate_.RealRate(); }
  bool HighRate() const { return rate_.HighRate(); }
  bool Primed() const { return rate_.Primed(); }
  const ratedetector::Detector& Rate() const { return rate_; }

 private:
  std::unique_ptr<core::stats::sketch::lastseen32p::Sketch> sketch_;
  ratedetector::Detector rate_;
  uint32_t time_threshold_;
};

}  // namespace agents::queryagent::tagrate
