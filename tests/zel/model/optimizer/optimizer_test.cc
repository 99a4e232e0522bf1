// optimizer_test.cc: the warm-up, the coverage threshold and the choice of
// the smallest error, with models whose answers the test fixes.
#include "zel/model/optimizer/optimizer.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace zel::model::optimizer {
namespace {

// Answers with the coverage and square error it was built with, whatever it is fed, so the test
// decides which model qualifies and which wins. Update drops the value and only counts the call.
class FixedModel final : public Model {
 public:
  FixedModel(double coverage, double square_error, int* updates)
      : coverage_(coverage), square_error_(square_error), updates_(updates) {}
  double Coverage() const override { return coverage_; }
  double Mean() const override { return 0; }
  interval::Interval PredictionInterval() const override { return {}; }
  double SquareError() const override { return square_error_; }
  void Update(double) override { ++*updates_; }
  std::string String() const override { return "fixed"; }

 private:
  double coverage_, square_error_;
  // Not owned: the model's slot in Grid::updates, which must outlive the model.
  int* updates_;
};

struct Grid {
  std::vector<int> updates;
  std::vector<const Model*> models;
  // Declared last, so destroyed first, while the counters still exist.
  std::unique_ptr<Optimizer> opt;
};

Grid makeGrid(double threshold, std::vector<std::pair<double, double>> cov_err) {
  Grid g;
  // Sized once, before any address is taken: growing it later could move the counters and leave
  // the models with dangling pointers. Moving the Grid out keeps the buffer, so the addresses stay
  // good.
  g.updates.resize(cov_err.size());
  std::vector<std::unique_ptr<Model>> ms;
  for (size_t i = 0; i < cov_err.size(); ++i) {
    ms.push_back(std::make_unique<FixedModel>(cov_err[i].first, cov_err[i].second, &g.updates[i]));
    // Noted before ms is moved away, so that a test can tell by address which model Select
    // returned.
    g.models.push_back(ms.back().get());
  }
  g.opt = std::make_unique<Optimizer>(threshold, std::move(ms));
  return g;
}

TEST(Optimizer, WarmsUpFor31Values) {
  auto g = makeGrid(0.8, {{0.9, 5}});
  for (int i = 0; i < 30; ++i) g.opt->Update(i);
  auto r = g.opt->Select();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrWarmingUp()));
  EXPECT_EQ(r.error().text(), "optimizer: warming up");
  // The 31st value, after 0 to 29, ends the warm-up.
  g.opt->Update(30);
  r = g.opt->Select();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, g.models[0]);
  EXPECT_EQ(g.updates[0], 31);
  EXPECT_EQ(g.opt->Observed(), 31);
}

TEST(Optimizer, Choice) {
  struct Case {
    const char* name;
    std::vector<std::pair<double, double>> models;  // coverage, square error
    int want;                                       // -1: all unsuitable
  } cases[] = {
      {"coverage equal to the threshold is not enough", {{0.8, 1}, {0.8, 2}}, -1},
      {"smallest error among candidates", {{0.9, 5}, {0.85, 3}, {0.95, 4}}, 1},
      {"a low-coverage model never wins", {{0.5, 0.1}, {0.81, 9}}, 1},
      {"equal errors: the first in the list", {{0.9, 3}, {0.9, 3}, {0.99, 3}}, 0},
  };
  for (const auto& c : cases) {
    auto g = makeGrid(0.8, c.models);
    // Enough updates to pass the warm-up, so coverage and error decide the result.
    for (int i = 0; i < 31; ++i) g.opt->Update(1);
    auto r = g.opt->Select();
    if (c.want < 0) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_TRUE(r.error().Is(ErrAllModelsUnsuitable())) << c.name;
      EXPECT_EQ(r.error().text(), "optimizer: all models unsuitable");
    } else {
      ASSERT_TRUE(r) << c.name;
      // want indexes the case's list: errors 5, 3, 4 give 1, although model 2 has the higher
      // coverage, 0.95.
      EXPECT_EQ(*r, g.models[c.want]) << c.name;
    }
  }
}

}  // namespace
}  // namespace zel::model::optimizer
