// ewma.cc: updating the level-and-trend forecaster and its error bands.
#include "zel/model/ewma/ewma.h"

#include <cmath>

#include "core/format.h"

namespace zel::model::ewma {

interval::Interval Model::PredictionInterval() const {
  double f = level_value_ + trend_value_;
  double lower = std::floor(f - std::ceil(std::sqrt(error_value_below_)) * multiplier_);
  double upper = std::ceil(f + std::ceil(std::sqrt(error_value_above_)) * multiplier_);
  return interval::Interval(lower, upper);
}

void Model::Update(double x) {
  if (std::isnan(level_value_)) {
    level_value_ = x;
    return;
  }
  if (std::isnan(trend_value_)) {
    // No forecast yet, so the value cannot have been covered.
    coverage_proportion_ = (1 - alpha_) * coverage_proportion_;
    double d = level_value_ - x;
    error_value_below_ = d * d;
    error_value_above_ = d * d;
    level_value_ = alpha_ * x + (1 - alpha_) * level_value_;
    // beta 0 means "no trend": exactly 0, even where (x - level) * 0 would
    // not be (an infinite x).
    trend_value_ = beta_ == 0 ? 0 : (x - level_value_) * beta_;
    return;
  }
  double f = level_value_ + trend_value_;
  double covered = PredictionInterval().Contains(x) ? 1 : 0;
  coverage_proportion_ = covered * alpha_ + (1 - alpha_) * coverage_proportion_;
  double level = alpha_ * x + (1 - alpha_) * f;
  double trend = (level - level_value_) * beta_ + (1 - beta_) * trend_value_;
  double e = (f - x) * (f - x);
  if (x > f) {
    error_value_above_ = error_decay_ * e + (1 - error_decay_) * error_value_above_;
  } else {
    error_value_below_ = error_decay_ * e + (1 - error_decay_) * error_value_below_;
  }
  level_value_ = level;
  trend_value_ = trend;
}

std::string Model::String() const {
  return core::Sprintf("(a=%0.4f, b=%0.4f, m=%0.4f){l=%0.4f t=%0.4f e=(%0.4f, %0.4f) c=%0.4f}",
                       alpha_, beta_, multiplier_, level_value_, trend_value_, error_value_below_,
                       error_value_above_, coverage_proportion_);
}

}  // namespace zel::model::ewma
