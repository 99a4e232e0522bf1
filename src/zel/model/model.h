// model.h: Model, a one-step-ahead forecaster of a series that also says how
// far from its forecast the next value may fall before it is unusual.
#pragma once

#include <string>

#include "zel/model/interval/interval.h"

namespace zel::model {

class Model {
 public:
  virtual ~Model() = default;
  // Smoothed share of observations that fell inside the prediction interval.
  virtual double Coverage() const = 0;
  virtual double Mean() const = 0;
  // Where the next observation is expected; NaN bounds until the model has
  // seen enough to say.
  virtual interval::Interval PredictionInterval() const = 0;
  virtual double SquareError() const = 0;
  virtual void Update(double x) = 0;
  // The parameters and state, for diagnostics.
  virtual std::string String() const = 0;
};

}  // namespace zel::model
