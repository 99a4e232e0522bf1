// optimizer.cc: feeding the grid and choosing a model.
#include "zel/model/optimizer/optimizer.h"

namespace zel::model::optimizer {

const core::Error& ErrWarmingUp() {
  static const core::Error e = core::Error::Sentinel("optimizer: warming up");
  return e;
}

const core::Error& ErrAllModelsUnsuitable() {
  static const core::Error e = core::Error::Sentinel("optimizer: all models unsuitable");
  return e;
}

void Optimizer::Update(double x) {
  for (auto& m : models_) m->Update(x);
  ++observed_;
}

core::Result<const Model*> Optimizer::Select() const {
  if (observed_ < kMinObservations) return ErrWarmingUp();
  // One pass instead of a candidate list: the selection runs every second
  // for two grids and need not allocate.
  const Model* best = nullptr;
  double best_error = 0;
  for (const auto& m : models_) {
    if (!(m->Coverage() > coverage_threshold_)) continue;
    double e = m->SquareError();
    if (best == nullptr || e < best_error) {
      best = m.get();
      best_error = e;
    }
  }
  if (best == nullptr) return ErrAllModelsUnsuitable();
  return best;
}

}  // namespace zel::model::optimizer
