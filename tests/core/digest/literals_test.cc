// literals_test.cc: comments, their collected text and tags, and quoted names
// with kept literals.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/digest/digest.h"
#include "core/digest/settings.h"
#include "digest_test_util.h"

namespace core::digest {
namespace {

using testing::digestOf;
using testing::DigestTest;
using testing::P;

// Checks what a digest yields beside its text: comment bodies gathered into one string, tags
// parsed from those bodies, and names that a preserve pattern keeps from being masked. Flags and
// delimiters travel with each call, while the deny set, the allow set and the pattern are set
// beforehand by separate calls and stay until replaced. The order of setters and digests inside a
// test therefore decides the result. One test replaces the deny set while two threads digest.
constexpr SqlDigestFlags C = P | Flag::digestCollectComments;

// Takes q by value because the digester writes into its input.
std::vector<Tag> tagsOf(std::string q, SqlDigestFlags flags, std::span<const std::string_view> delims = {}) {
  return Digest(q, flags, delims).tags;
}

// All bodies share one pair of comment marks, and an added blank precedes each. " hello " and "
// world" therefore show two blanks before each word. An unclosed comment is closed in the result,
// and an empty one leaves the string empty.
TEST_F(DigestTest, CollectedComments) {
  struct Case {
    std::string in, comments, digest;
  } cases[] = {
      {"select /* hello */ 1 /* world*/", "/*  hello  world */", "select ?"},
      {"select 1 /* abc", "/*  abc */", "select ?"},
      {"select 1 /**/", "", "select ?"},
      {"/*a*/select 1", "/* a */", "select ?"},
      {"select 1", "", "select ?"},
      {"select (select /* in */ 1) /* out */", "/*  in  out */", "select (select ?)"},
  };
  for (const auto& c : cases) {
    std::string q = c.in;
    DigestResult d = Digest(q, C);
    EXPECT_EQ(d.comments, c.comments) << c.in;
    EXPECT_EQ(d.digest, c.digest) << c.in;
  }
  // Without the flag nothing is collected.
  std::string q = "select /* hello */ 1";
  EXPECT_EQ(Digest(q, P).comments, "");
}

// With the default delimiters a blank ends a value but a comma does not: "app=web, user=bob" gives
// "web_" because the comma stays in the value as "_". Blanks around "=" or a missing end of
// comment yield no tag. Tags keep text order across nested selects and lists.
TEST_F(DigestTest, TagsFromComments) {
  struct Case {
    std::string in;
    SqlDigestFlags flags;
    std::vector<Tag> want;
  } cases[] = {
      {"/* app=web, user=bob */ select 1", P, {{"app", "web_"}, {"user", "bob"}}},
      {"/* a = b */ select 1", P, {}},
      {"/* App_42=x */ select 1", P, {{"app_42", "x"}}},
      {"/* App_42=x */ select 1", P | Flag::digestNormalizeTagNames, {{"app_", "x"}}},
      {"/* job=job_deadbeef */ select 1", P, {{"job", "job_deadbeef"}}},
      {"/* job=job_deadbeef */ select 1", P | Flag::digestNormalizeTagValues, {{"job", "jo_"}}},
      {"/* u=user_42 */ select 1", P | Flag::digestNormalizeTagValues, {{"u", "user_"}}},
      {"/* [app=web] */ select 1", P, {{"app", "web"}}},
      {"/* app=web] */ select 1", P, {{"app", "web_"}}},
      {"/* a==b c=d */ select 1", P, {{"c", "d"}}},
      {"/* a=b", P, {}},
      {"/*a=*/ select 1", P, {}},
      {"/*a=b*/ select 1", P, {{"a", "b"}}},
      {"/* a=b\t*/ select 1", P, {{"a", "b"}}},
      {"/* x-app=web */ select 1", P, {{"app", "web"}}},
      {"/* App=WEB */ select 1", P, {{"app", "web"}}},
      {"/* a=,,, */ select 1", P, {}},
      {"/* 42x=v */ select 1", P | Flag::digestNormalizeTagNames, {}},
      {"/* =v a=b */ select 1", P, {{"a", "b"}}},
      {"/* a=1 */ select (select /* b=2 */ 1) /* c=3 */", P, {{"a", "1"}, {"b", "2"}, {"c", "3"}}},
      {"select 1 where x in (/* t=v */ 1, 2)", P, {{"t", "v"}}},
      {"insert into t values (/* t=v */ 1)", P, {{"t", "v"}}},
      {"select 1 -- a=b", P, {}},
      {"/* a /* b */ c=d */ select 1", P, {{"c", "d"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(tagsOf(c.in, c.flags), c.want) << c.in;
}

TEST_F(DigestTest, TagDelimitersAndSets) {
  // The first character parts name from value, the second parts the pairs.
  const std::string_view colon[] = {":,"};
  EXPECT_EQ(tagsOf("/* app:web,db:main */ select 1", P, colon), (std::vector<Tag>{{"app", "web"}, {"db", "main"}}));
  // The empty entry must not widen the set: app=web still passes.
  SetDenylistedTags({"user", ""});
  EXPECT_EQ(tagsOf("/* app=web user=bob */ select 1", P), (std::vector<Tag>{{"app", "web"}}));
  // A non-empty allow set wins over the deny set.
  SetAllowlistedTags({"user"});
  EXPECT_EQ(tagsOf("/* app=web user=bob */ select 1", P), (std::vector<Tag>{{"user", "bob"}}));
  SetAllowlistedTags({"db"});
  EXPECT_EQ(tagsOf("/* app=web user=bob */ select 1", P), (std::vector<Tag>{}));
  SetAllowlistedTags({});
  SetDenylistedTags({});
  EXPECT_EQ(tagsOf("/* app=web user=bob */ select 1", P), (std::vector<Tag>{{"app", "web"}, {"user", "bob"}}));
}

// The tag sets may be replaced while other tasks digest: each comment is judged
// against one version of them (never half the old, half the new), and the
// digest's quick path for empty sets must not race with the replacement (run
// under SANITIZE=thread).
TEST_F(DigestTest, TagSetsReplacedWhileDigesting) {
  // The only two outcomes allowed: the deny set was empty, or it held "user".
  const std::vector<Tag> all = {{"app", "web"}, {"user", "bob"}};
  const std::vector<Tag> denied = {{"app", "web"}};
  std::atomic<bool> stop{false};
  std::atomic<int> mixed{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 2; ++i) {
    readers.emplace_back([&] {
      // Reused for every round, so DigestInto must replace the tags of the previous round, not
      // append to them.
      DigestResult d;
      for (int n = 0; n < 2000 && !stop.load(); ++n) {
        std::string q = "/* app=web user=bob */ select 1";
        DigestInto(q.data(), q.size(), P, {}, &d);
        if (d.tags != all && d.tags != denied) mixed.fetch_add(1);
      }
    });
  }
  for (int n = 0; n < 500; ++n) {
    // The last round, 499, is odd and sets an empty set.
    SetDenylistedTags(n % 2 == 0 ? std::vector<std::string>{"user"} : std::vector<std::string>{});
  }
  stop.store(true);
  // The threads hold references to these locals, so they must end before the test returns.
  for (auto& t : readers) t.join();
  SetDenylistedTags({});
  EXPECT_EQ(mixed.load(), 0);
}

// Only the matched part is kept; the rest of the word follows the usual rules. "TBL_1x2" matches
// up to TBL_1, and x2 becomes x?.
TEST_F(DigestTest, KeptLiterals) {
  ASSERT_TRUE(SetPreserveLiteralRegexp("(?i)^tbl_\\d+").ok());
  EXPECT_EQ(digestOf("select tbl_123, TBL_9, x1 from \"TBL_1x2\"", P), "select tbl_123, tbl_9, x? from \"TBL_1x?\"");
  EXPECT_EQ(digestOf("select \"tbl_77\"", P), "select \"tbl_77\"");
  // The match must start at the word.
  EXPECT_EQ(digestOf("select xtbl_1", P), "select xtbl_?");
  // A lone "*" keeps digits and quoted case in names, but string values are still masked.
  ASSERT_TRUE(SetPreserveLiteralRegexp("*").ok());
  EXPECT_EQ(digestOf("SELECT \"Users2\" FROM T1 WHERE a = 'x'", P), "select \"Users2\" from t1 where a=?");
  ASSERT_TRUE(SetPreserveLiteralRegexp("").ok());
  EXPECT_EQ(digestOf("SELECT \"Users2\" FROM T1 WHERE a = 'x'", P), "select \"users?\" from t? where a=?");
}

}  // namespace
}  // namespace core::digest
