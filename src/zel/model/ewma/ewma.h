// ewma.h: the level-and-trend exponentially weighted forecaster. It keeps the
// smoothed squared error of observations at or below its forecast apart from
// that of observations above it, so a series that dips rarely but rises often
// gets a narrow band below and a wide one above; and it tracks how often its
// own interval covered the next value, which the optimizer uses to reject
// models whose bands are too narrow to be trusted.
#pragma once

#include <limits>
#include <string>

#include "zel/model/interval/interval.h"
#include "zel/model/model.h"

namespace zel::model::ewma {

class Model final : public model::Model {
 public:
  // alpha smooths the level and the coverage, beta the trend, error_decay the
  // two error values; the interval is `multiplier` (whole) standard
  // deviations wide on each side.
  Model(double alpha, double beta, double error_decay, double multiplier)
      : alpha_(alpha), beta_(beta), error_decay_(error_decay), multiplier_(multiplier) {}

  double Coverage() const override { return coverage_proportion_; }
  double Mean() const override { return level_value_; }
  // With forecast f = level + trend: [floor(f - ceil(sqrt(below)) * m),
  // ceil(f + ceil(sqrt(above)) * m)]. The standard deviations are rounded up
  // to whole numbers and the bounds outwards, so series of small counts do
  // not get bands narrower than one unit. NaN until two values were seen.
  interval::Interval PredictionInterval() const override;
  double SquareError() const override { return error_value_below_ + error_value_above_; }
  void Update(double x) override;
  // "(a=..., b=..., m=...){l=... t=... e=(..., ...) c=...}", four decimals.
  std::string String() const override;

 private:
  static constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

  double alpha_;
  double beta_;
  double error_decay_;
  double level_value_ = kNaN;
  double trend_value_ = kNaN;
  double error_value_below_ = kNaN;
  double error_value_above_ = kNaN;
  double coverage_proportion_ = 0;
  double multiplier_;
};

}  // namespace zel::model::ewma
