// The record printer used to log cloud records.
#include "agents/common/prettyprint.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace pkg {

// Sample records and the expected text for printing them. A record takes part through two free
// functions next to it: PrettyFields hands over the fields and FormatTypeName supplies the printed
// type name. Both are declared after the printer's header, so its templates find them by
// argument-dependent lookup, and they have to stay in the namespace of their record.
struct Tag {
  std::string Key, Value;
  int hidden = 0;
};
void PrettyFields(agents::common::PrettyFieldList& f, const Tag& t) {
  // Private fields are printed too, under the name given here: Tag{"k", "v", 3} ends in "hidden:
  // 3".
  f.Field("Key", t.Key).Field("Value", t.Value).Private("hidden", t.hidden);
}
// The pointer only selects the overload and is not read, so a type name can be had without an
// object, as "[]pkg.Tag(nil)" needs.
const char* FormatTypeName(const Tag*) { return "pkg.Tag"; }

// A record with a text form of its own.
struct Described {
  int x = 1;
  // The line break and the quotes exercise the escaping: PrettyPrint puts a blank for the break
  // and backslashes before the quotes.
  std::string String() const { return "line one\nline \"two\""; }
};
void PrettyFields(agents::common::PrettyFieldList& f, const Described& d) { f.Field("X", d.x); }
const char* FormatTypeName(const Described*) { return "pkg.Described"; }

struct Host {
  std::string Name;
  std::vector<Tag> Tags;
  // The optional separates an absent list from an empty one: absent prints as "[]pkg.Tag(nil)",
  // while an empty vector prints with bare braces, such as "[]int{}".
  std::optional<std::vector<Tag>> Missing;
  std::map<std::string, double> Load;
  std::shared_ptr<Tag> Primary;
  const Tag* None = nullptr;
  std::optional<std::map<std::string, int>> NoMap;
  Described Desc;
  bool Up = false;
};
// The output follows the order of these calls, not the order of the members in the struct.
void PrettyFields(agents::common::PrettyFieldList& f, const Host& h) {
  f.Field("Name", h.Name)
      .Field("Tags", h.Tags)
      .Field("Missing", h.Missing)
      .Field("Load", h.Load)
      .Field("Primary", h.Primary)
      .Field("None", h.None)
      .Field("NoMap", h.NoMap)
      .Field("Desc", h.Desc)
      .Field("Up", h.Up);
}
const char* FormatTypeName(const Host*) { return "pkg.Host"; }

}  // namespace pkg

namespace agents::common {
namespace {

// Absent lists and maps keep their type in the text, null pointers of both kinds print a bare
// "nil", and an empty optional of a plain value prints "<nil>".
TEST(PrettyPrint, AbsentValues) {
  EXPECT_EQ(PrettyPrint(std::optional<std::vector<pkg::Tag>>()), "[]pkg.Tag(nil)");
  EXPECT_EQ(PrettyPrint(static_cast<pkg::Tag*>(nullptr)), "nil");
  EXPECT_EQ(PrettyPrint(std::shared_ptr<pkg::Tag>()), "nil");
  EXPECT_EQ(PrettyPrint(std::optional<std::map<std::string, int>>()), "map[string]int(nil)");
  EXPECT_EQ(PrettyPrint(std::optional<int>()), "<nil>");
}

TEST(PrettyPrint, Values) {
  struct Case {
    std::string got, want;
  } cases[] = {
      {PrettyPrint(3), "3"},
      {PrettyPrint(true), "true"},
      {PrettyPrint(1.5), "1.5"},
      {PrettyPrint(std::string("a\"b\n")), R"("a\"b\n")"},
      {PrettyPrint(std::map<std::string, int>{{"b", 2}, {"a", 1}}), R"(map[string]int{"a": 1, "b": 2})"},
      {PrettyPrint(std::vector<int>{1, 2}), "[]int{1, 2}"},
      {PrettyPrint(std::vector<int>{}), "[]int{}"},
      {PrettyPrint(pkg::Tag{"k", "v", 3}), R"(pkg.Tag{Key: "k", Value: "v", hidden: 3})"},
      {PrettyPrint(std::make_shared<pkg::Tag>(pkg::Tag{"k", "v", 0})),
       R"(&pkg.Tag{Key: "k", Value: "v", hidden: 0})"},
      {PrettyPrint(std::vector<pkg::Tag>{{"a", "1", 0}, {"b", "2", 0}}),
       R"([]pkg.Tag{pkg.Tag{Key: "a", Value: "1", hidden: 0}, pkg.Tag{Key: "b", Value: "2", hidden: 0}})"},
      // Its own text form, quoted, line breaks as blanks; raw goes by fields.
      {PrettyPrint(pkg::Described{}), R"(pkg.Described{"line one line \"two\""})"},
      {PrettyPrintRaw(pkg::Described{}), "pkg.Described{X: 1}"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(PrettyPrint, NestedRecordOnOneLine) {
  pkg::Host h;
  h.Name = "db1";
  h.Tags = {{"env", "prod", 0}};
  h.Load = {{"5m", 0.5}, {"1m", 1.25}};
  h.Primary = std::make_shared<pkg::Tag>(pkg::Tag{"role", "primary", 0});
  h.Up = true;
  EXPECT_EQ(PrettyPrint(h),
            R"(pkg.Host{Name: "db1", Tags: []pkg.Tag{pkg.Tag{Key: "env", Value: "prod", hidden: 0}}, )"
            R"(Missing: []pkg.Tag(nil), Load: map[string]float64{"1m": 1.25, "5m": 0.5}, )"
            R"(Primary: &pkg.Tag{Key: "role", Value: "primary", hidden: 0}, None: nil, )"
            R"(NoMap: map[string]int(nil), Desc: pkg.Described{"line one line \"two\""}, Up: true})");
  // The raw form carries down into nested records: Desc is printed by its fields here, though its
  // String() is used in the text above.
  EXPECT_NE(PrettyPrintRaw(h).find("Desc: pkg.Described{X: 1}"), std::string::npos);
}

}  // namespace
}  // namespace agents::common
