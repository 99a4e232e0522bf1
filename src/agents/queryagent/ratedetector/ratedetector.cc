// ratedetector.cc: bucketed rate detection.
#include "agents/queryagent/ratedetector/ratedetector.h"

#include "core/format.h"

namespace agents::queryagent::ratedetector {
namespace {

int64_t unixSeconds(core::WallTime t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

Detector::Detector(double threshold, core::Clock& clock)
    : clock_(&clock), threshold_(threshold), starting_time_(unixSeconds(clock.Now())) {}

void Detector::Inc(double x, core::WallTime t) { Inc(x, unixSeconds(t)); }

void Detector::Inc(double x, int64_t s) {
  if (s / kBucketWidth != current_time_ / kBucketWidth) {
    if (previous_avg_ >= threshold_) {
      ++iterations_over_;
    } else {
      iterations_over_ = 0;
    }
    double avg = num_seconds_ > 0 ? current_value_ / num_seconds_ : 0;
    decay_ = avg - previous_avg_;
    previous_avg_ = avg;
    current_value_ = 0;
    num_seconds_ = 0;
  }
  current_value_ += x;
  if (current_time_ < s) num_seconds_ += 1;
  current_time_ = s;
}

bool Detector::Primed() const {
  const int64_t now = unixSeconds(clock_->Now());
  // A time before the creation means the wall clock was set back past it:
  // counted from the creation, the detector would stay unprimed (and the
  // tag metrics of every busy second withheld) for the length of the step.
  // How long it has watched is unknown; it counts as created now.
  if (now < starting_time_) starting_time_ = now;
  int64_t elapsed = (now - starting_time_) / kBucketWidth;
  return elapsed >= 2 && (elapsed >= 4 || iterations_over_ == 0);
}

double Detector::Rate() const {
  if (HighRate()) return previous_avg_;
  if (previous_avg_ >= threshold_) return threshold_ - 1;
  return previous_avg_;
}

std::string Detector::String() const {
  return core::Sprintf("%0.2f\t%0.2f\t%d\t%v", previous_avg_, decay_, iterations_over_,
                       HighRate());
}

}  // namespace agents::queryagent::ratedetector
