// split_test.cc: fields at a separator, empty ones kept.
#include "core/split.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace core {
namespace {

TEST(SplitTest, KeepsEveryFieldInOrder) {
  struct Case {
    std::string_view text;
    std::string_view sep;
    std::vector<std::string_view> fields;
  } cases[] = {
      {"", ",", {""}},
      {"a", ",", {"a"}},
      {"a,b", ",", {"a", "b"}},
      {"a,,b", ",", {"a", "", "b"}},
      {",", ",", {"", ""}},
      {"a,", ",", {"a", ""}},
      {",a", ",", {"", "a"}},
      {" a , b ", ",", {" a ", " b "}},  // no trimming: that is the caller's rule
      {"1, 2,3", ", ", {"1", "2,3"}},     // a separator of several bytes
      {"a, , b", ", ", {"a", "", "b"}},
      {"a,b", "", {"a,b"}},               // no separator: never an endless walk
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Split(c.text, c.sep), c.fields) << '"' << c.text << "\" at \"" << c.sep << '"';
  }
}

TEST(SplitTest, FieldsAreViewsIntoTheText) {
  std::string text = "ab:cd";
  auto fields = Split(text, ":");
  ASSERT_EQ(fields.size(), 2u);
  EXPECT_EQ(fields[1].data(), text.data() + 3);
}

}  // namespace
}  // namespace core
