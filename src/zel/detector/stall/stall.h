// stall.h: the stall detector. A stalled server completes fewer queries than
// usual while more of them run at once; each series' usual band is learnt by
// a grid of forecasters (one optimizer per series), so a quiet night and a
// busy noon are each judged against their own recent past.
#pragma once

#include <optional>
#include <utility>

#include "core/result.h"
#include "zel/detector/detector.h"
#include "zel/model/interval/interval.h"
#include "zel/model/optimizer/optimizer.h"

namespace zel::detector::stall {

struct Config {
  double ErrorDecay = 0;
  double LevelFactorMin = 0;
  double LevelFactorMax = 0;
  double LevelFactorInc = 0;
  double MultFactorMin = 0;
  double MultFactorMax = 0;
  double MultFactorInc = 0;
  double TrendFactor = 0;
  double MinCoverage = 0;
  double MinSeverityThreshold = 0;
};

// The configuration for servers whose load changes quickly.
Config DefaultConfig();
// Slower smoothing and wider bands, for servers bound by their disks, whose
// throughput swings widely without anything being wrong.
Config DiskConfig();

class Detector final : public detector::Detector {
 public:
  // The models of the grid: alphas from LevelFactorMin (times LevelFactorInc
  // while below LevelFactorMax), each with multipliers from MultFactorMin
  // (times MultFactorInc while below MultFactorMax). Each optimizer gets its
  // own models. The configuration is copied.
  explicit Detector(const Config& config);

  // Judges the observation against models that have not seen it, then feeds
  // it to both grids (stalls included: the models follow a lasting change).
  std::optional<Fault> Update(double throughput, double concurrency) override;

  // The selected concurrency and throughput models' intervals (that order),
  // or the error of the first optimizer that cannot select (throughput first).
  core::Result<std::pair<model::interval::Interval, model::interval::Interval>>
  PredictionIntervals() const;
  // Their means, likewise.
  core::Result<std::pair<double, double>> Means() const;

  size_t ModelsPerSeries() const { return tput_optimizer_.Size(); }
  const model::optimizer::Optimizer& ThroughputOptimizer() const { return tput_optimizer_; }
  const model::optimizer::Optimizer& ConcurrencyOptimizer() const { return conc_optimizer_; }

 private:
  model::optimizer::Optimizer tput_optimizer_;
  model::optimizer::Optimizer conc_optimizer_;
  Config config_;
};

// A detector with the given configuration, or the default one.
std::unique_ptr<Detector> New(const std::optional<Config>& config = std::nullopt);

// |x - mean| / sqrt(square_error), the distance of x from a model's mean in
// standard deviations. A model that saw a perfectly flat series has a square
// error of 0; the distance is then measured in units (the smallest width the
// rounded intervals use) rather than being infinite, so the severity stays a
// number that an event can carry.
double Deviation(double x, double mean, double square_error);

}  // namespace zel::detector::stall
