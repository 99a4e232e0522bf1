// option_test.cc: the `profiling` option's error table.
#include "agents/prof/option.h"

#include <gtest/gtest.h>

namespace agents::prof {
namespace {

TEST(ProfOption, ErrorTable) {
  struct Case {
    std::string option;
    std::string error;  // empty: accepted
  } cases[] = {
      {"cpu/30s", ""},
      {"heap/1m", ""},
      {"threadcreate/1m30s", ""},
      {"tasks/500ms", ""},
      {"cpu", "prof: option 'cpu' isn't type/duration"},
      {"cpu/30s/x", "prof: option 'cpu/30s/x' isn't type/duration"},
      {"", "prof: option '' isn't type/duration"},
      {"/30s", "prof: bad profile type in option '/30s'"},
      {"memory/30s", "prof: bad profile type in option 'memory/30s'"},
      // The interval is checked before the type.
      {"heap/30", "prof: bad duration in option 'heap/30': time: missing unit in duration \"30\""},
      {"memory/x", "prof: bad duration in option 'memory/x': time: invalid duration \"x\""},
      // A zero or negative interval would capture and upload in a busy loop.
      {"heap/0s", "prof: bad duration in option 'heap/0s': interval must be positive"},
      {"heap/0", "prof: bad duration in option 'heap/0': interval must be positive"},
      {"cpu/-1s", "prof: bad duration in option 'cpu/-1s': interval must be positive"},
  };
  for (const auto& c : cases) {
    auto spec = ParseOption(c.option);
    if (c.error.empty()) {
      EXPECT_TRUE(spec.ok()) << c.option << ": " << spec.error().text();
    } else {
      ASSERT_FALSE(spec.ok()) << c.option;
      EXPECT_EQ(spec.error().text(), c.error);
    }
  }
  EXPECT_EQ(ParseOption("cpu/1m30s")->interval, std::chrono::seconds(90));
  EXPECT_EQ(ParseOption("cpu/1m30s")->type, "cpu");
}

}  // namespace
}  // namespace agents::prof
