// ini_test.cc: the shared configuration files' syntax, including corrupt
// and hostile input.
#include "aws/ini.h"

#include <gtest/gtest.h>

namespace aws {
namespace {

TEST(Ini, Sections) {
  auto s = ParseIni(
      "# comment\n"
      "[default]\n"
      "aws_access_key_id = AKID\n"
      "AWS_Secret_Access_Key=sec#ret ; trailing comment\n"
      "\n"
      "[profile dev]\r\n"
      "region = eu-west-1\r\n"
      "s3 =\n"
      "  max_concurrent_requests = 2\n"
      "output = json\n"
      "[ spaced ]\n"
      "k = v = w\n");
  ASSERT_TRUE(s.ok()) << s.error().text();
  EXPECT_EQ((*s)["default"]["aws_access_key_id"], "AKID");
  EXPECT_EQ((*s)["default"]["aws_secret_access_key"], "sec#ret");
  EXPECT_EQ((*s)["profile dev"]["region"], "eu-west-1");
  EXPECT_EQ((*s)["profile dev"].count("max_concurrent_requests"), 0u);  // nested, not a key
  EXPECT_EQ((*s)["profile dev"]["output"], "json");
  EXPECT_EQ((*s)["spaced"]["k"], "v = w");
}

// Broken files are errors with a line number; none crashes or reads past
// the text.
TEST(Ini, CorruptInput) {
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"[default\nk=v\n", "ini: line 1: section header without ']'"},
      {"[a]\njust words\n", "ini: line 2: expected key = value"},
      {"k = v\n", "ini: line 1: key outside a section"},
      {std::string("[a]\nk = v\0x\n", 12), ""},
      {"[a]\nk = \xff\xfe\n", ""},
      {"[", "ini: line 1: section header without ']'"},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto s = ParseIni(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(s.ok()) << s.error().text();
    } else {
      ASSERT_FALSE(s.ok()) << c.text;
      EXPECT_EQ(s.error().text(), c.error);
    }
  }
  // Every single-byte corruption of a good file parses or fails cleanly.
  std::string good = "[default]\naws_access_key_id = A\n[profile x]\nregion = r\n";
  for (size_t i = 0; i < good.size(); ++i) {
    for (char b : {'\0', '[', ']', '=', '\n', '\xff'}) {
      std::string bad = good;
      bad[i] = b;
      (void)ParseIni(bad);
    }
  }
}

TEST(Ini, MissingFileIsNotFound) {
  auto s = ReadIniFile("/nonexistent/rr-aws/credentials");
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(s.error().Is(core::ErrNotFound()));
}

// A device at the path reports size 0 and never ends: the read must stop at
// the bound rather than fill memory.
TEST(Ini, EndlessFileIsRefusedAtTheBound) {
  auto s = ReadIniFile("/dev/zero");
  EXPECT_FALSE(s.ok());
}

}  // namespace
}  // namespace aws
