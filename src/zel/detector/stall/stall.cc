// stall.cc: building the model grids and judging one observation.
#include "zel/detector/stall/stall.h"

#include <cmath>
#include <memory>
#include <vector>

#include "core/format.h"
#include "zel/model/ewma/ewma.h"

namespace zel::detector::stall {

namespace {

using model::optimizer::Optimizer;

// Below this concurrency mean a "stall" is a handful of queries waiting,
// which is noise rather than a fault. The minimum multiplier doubles as that
// level, scaled by this factor.
constexpr double kMinConcurrencyFactor = 4;

// Steps of each grid dimension at most: an increment of 1 or less would
// otherwise never reach the upper bound. The built-in grids take 5 and 8.
constexpr int kMaxGridSteps = 64;

Optimizer makeOptimizer(const Config& c) {
  std::vector<std::unique_ptr<model::Model>> models;
  // The bounds are compared after each multiplication in binary floating
  // point; the grid sizes (25 default, 40 "disk") depend on that.
  int i = 0;
  for (double alpha = c.LevelFactorMin; alpha < c.LevelFactorMax && i < kMaxGridSteps;
       alpha *= c.LevelFactorInc, ++i) {
    int j = 0;
    for (double m = c.MultFactorMin; m < c.MultFactorMax && j < kMaxGridSteps;
         m *= c.MultFactorInc, ++j) {
      models.push_back(std::make_unique<model::ewma::Model>(alpha, c.TrendFactor, c.ErrorDecay, m));
    }
  }
  return Optimizer(c.MinCoverage, std::move(models));
}

}  // namespace

Config DefaultConfig() {
  return Config{.ErrorDecay = 0.03686635944700463,
                .LevelFactorMin = 0.01,
                .LevelFactorMax = 0.03,
                .LevelFactorInc = 1.25,
                .MultFactorMin = 2.1,
                .MultFactorMax = 6.0,
                .MultFactorInc = 1.25,
                .TrendFactor = 0.0,
                .MinCoverage = 0.8,
                .MinSeverityThreshold = 6.0};
}

Config DiskConfig() {
  return Config{.ErrorDecay = 0.03686635944700463,
                .LevelFactorMin = 0.0002,
                .LevelFactorMax = 0.001,
                .LevelFactorInc = 1.25,
                .MultFactorMin = 3.0,
                .MultFactorMax = 8.0,
                .MultFactorInc = 1.25,
                .TrendFactor = 0.00089,
                .MinCoverage = 0.85,
                .MinSeverityThreshold = 6.0};
}

Detector::Detector(const Config& config)
    : tput_optimizer_(makeOptimizer(config)),
      conc_optimizer_(makeOptimizer(config)),
      config_(config) {}

double Deviation(double x, double mean, double square_error) {
  double d = std::fabs(x - mean);
  if (square_error > 0) return d / std::sqrt(square_error);
  return d;
}

std::optional<Fault> Detector::Update(double t, double c) {
  // A value that is not a finite number is no measurement: judged, it would
  // give an infinite severity; learnt, it would poison every model of the
  // grid for good.
  if (!std::isfinite(t) || !std::isfinite(c)) return std::nullopt;

  std::optional<Fault> fault;
  auto mt = tput_optimizer_.Select();
  auto mc = conc_optimizer_.Select();
  if (mt && mc) {
    const model::Model& tm = **mt;
    const model::Model& cm = **mc;
    auto ti = tm.PredictionInterval();
    auto ci = cm.PredictionInterval();
    if (ti.Below(t) && ci.Above(c) &&
        !(cm.Mean() < kMinConcurrencyFactor * config_.MultFactorMin)) {
      double severity =
          Deviation(t, tm.Mean(), tm.SquareError()) + Deviation(c, cm.Mean(), cm.SquareError());
      if (!(severity < config_.MinSeverityThreshold)) {
        fault = Fault{.Detector = "stall",
                      .Duration = 0,
                      .Severity = severity,
                      .Diagnostics = core::Sprintf("{t: %f %v, c: %f %v} ms{t: [%v], c: [%v]", t,
                                                   ti.String(), c, ci.String(), tm.String(),
                                                   cm.String())};
      }
    }
  }
  conc_optimizer_.Update(c);
  tput_optimizer_.Update(t);
  return fault;
}

core::Result<std::pair<model::interval::Interval, model::interval::Interval>>
Detector::PredictionIntervals() const {
  auto mt = tput_optimizer_.Select();
  if (!mt) return mt.error();
  auto mc = conc_optimizer_.Select();
  if (!mc) return mc.error();
  return std::pair((*mc)->PredictionInterval(), (*mt)->PredictionInterval());
}

core::Result<std::pair<double, double>> Detector::Means() const {
  auto mt = tput_optimizer_.Select();
  if (!mt) return mt.error();
  auto mc = conc_optimizer_.Select();
  if (!mc) return mc.error();
  return std::pair((*mc)->Mean(), (*mt)->Mean());
}

std::unique_ptr<Detector> New(const std::optional<Config>& config) {
  return std::make_unique<Detector>(config.value_or(DefaultConfig()));
}

}  // namespace zel::detector::stall
