// optimizer.h: Optimizer, a grid of forecasting models fed the same series,
// which picks the model with the smallest error among those whose intervals
// covered the series well enough.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "core/result.h"
#include "zel/model/model.h"

namespace zel::model::optimizer {

// No model is chosen from fewer values than this: the coverage of a fresh
// model says nothing yet.
inline constexpr int64_t kMinObservations = 31;

// "optimizer: warming up": fewer than kMinObservations values seen.
const core::Error& ErrWarmingUp();
// "optimizer: all models unsuitable": no model's coverage is above the
// threshold.
const core::Error& ErrAllModelsUnsuitable();

class Optimizer {
 public:
  Optimizer(double coverage_threshold, std::vector<std::unique_ptr<Model>> models)
      : coverage_threshold_(coverage_threshold), models_(std::move(models)) {}

  // Feeds x to every model in list order.
  void Update(double x);
  // Of the models whose coverage is strictly above the threshold, the one
  // with the smallest square error (the first of equal ones). The model
  // belongs to the optimizer.
  core::Result<const Model*> Select() const;

  int64_t Observed() const { return observed_; }
  size_t Size() const { return models_.size(); }
  const Model& At(size_t i) const { return *models_[i]; }

 private:
  double coverage_threshold_;
  std::vector<std::unique_ptr<Model>> models_;
  int64_t observed_ = 0;
};

}  // namespace zel::model::optimizer
