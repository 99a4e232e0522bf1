// supervisor_test.cc: the supervisor flag with the variable set, empty and
// absent, read afresh at every call.
#include "agents/options/supervisor.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace agents::options {
namespace {

TEST(Supervisor, VariableSetEmptyAndAbsent) {
  struct Case {
    std::optional<std::string> value;  // none: unset
    bool child;
  } cases[] = {
      {"1", true}, {"yes", true}, {" ", true}, {"0", true},  // any non-empty text
      {"", false}, {std::nullopt, false},
  };
  for (const auto& c : cases) {
    if (c.value) {
      ::setenv(kSupervisorVariable, c.value->c_str(), 1);
    } else {
      ::unsetenv(kSupervisorVariable);
    }
    EXPECT_EQ(IsSupervisorChild(), c.child) << (c.value ? "'" + *c.value + "'" : "unset");
  }
  ::unsetenv(kSupervisorVariable);
}

}  // namespace
}  // namespace agents::options
