// interval.h: Interval, the closed range [lower, upper] in which a model
// expects the next observation.
#pragma once

#include <string>

namespace zel::model::interval {

class Interval {
 public:
  constexpr Interval() = default;
  constexpr Interval(double lower, double upper) : lower_(lower), upper_(upper) {}

  constexpr double Lower() const { return lower_; }
  constexpr double Upper() const { return upper_; }
  // Bounds included. Any comparison with a NaN bound is false, so an interval
  // of a model that has not seen enough contains nothing and nothing lies
  // above or below it.
  constexpr bool Contains(double x) const { return lower_ <= x && x <= upper_; }
  constexpr bool Above(double x) const { return x > upper_; }
  constexpr bool Below(double x) const { return x < lower_; }
  // "(lower, upper)" with six decimals each.
  std::string String() const;

 private:
  double lower_ = 0;
  double upper_ = 0;
};

}  // namespace zel::model::interval
