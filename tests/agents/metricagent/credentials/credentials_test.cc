// credentials_test.cc: the credentials file: shapes, corrupt files, closest-entry lookup.
#include "agents/metricagent/credentials/credentials.h"

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/readfile.h"
#include "testlib/fifo/fifo_feeder.h"
#include "testlib/tempdir/temp_dir.h"

namespace agents::metricagent::credentials {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The password planted in the test files. Checks search error texts and the container's printed
// form for it, so a message that quoted a file's value would fail them.
const char* kSecret = "s3cr3t-pw";

// Returns the path of a new file holding the text; the caller unlinks it. mkstemp writes the
// unique name over the X's, so path has to be a writable array and not a pointer to a literal. The
// checks are EXPECT because gtest's ASSERT macros need a function that returns void.
std::string writeTemp(const std::string& text) {
  char path[] = "/tmp/h11-creds-XXXXXX";
  int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(fd);
  return path;
}

TEST(CredsContainer, EmptySourcesGiveNoEntriesAndNoError) {
  for (std::string text : {"", "  \n\t ", "{}", " {} "}) {
    auto l = ParseCredsContainer(text);
    EXPECT_TRUE(l.status.ok()) << text;
    EXPECT_EQ(l.container.Len(), 0u) << text;
  }
  // An empty path means that no credentials file is in use, which counts as an empty source and
  // not as a failed read.
  auto none = NewCredsContainer("");
  EXPECT_TRUE(none.status.ok());
  EXPECT_EQ(none.container.Len(), 0u);
}

// The load errors, each a clear text without any value of the file.
TEST(CredsContainer, MalformedFilesGiveClearErrors) {
  // want is only a part of the message, so the byte offset after "syntax error at byte" stays
  // open. In the case that starts with "user", the object under the second key makes the text a
  // map of entries, and the plain string is then the value refused. The last case puts a good
  // entry before the bad one, to show that the good one is dropped too.
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {"[{\"pass\":\"s3cr3t-pw\"}]", "invalid json (does not start with '{')"},
      {"{\"pass\": \"s3cr3t-pw\"", "invalid json: syntax error at byte"},
      {"{\"pass\": s3cr3t-pw}", "invalid json: syntax error at byte"},
      {"{\"user\": \"u\", \"10.0.0.1:5432\": {\"pass\": \"s3cr3t-pw\"}}",
       "invalid credentials: the value of \"user\" is not an object of strings"},
      {"{\"*:*\": {\"pass\": \"s3cr3t-pw\", \"port\": 5432}}",
       "invalid credentials: the value of \"port\" in \"*:*\" is not a string"},
      {"{\"a:1,b:2\": {\"pass\": \"s3cr3t-pw\"}}", "invalid host:port \"a:1,b:2\" (unexpected ',')"},
      {"{\":5432\": {}}", "invalid host:port \":5432\" (expected ':')"},
      {"{\"h:\": {}}", "invalid host:port \"h:\" (expected ':')"},
      {"{\" :5432\": {}}", "invalid host:port \" :5432\" (extra spaces)"},
      {"{\"*:*\": {\"user\": \"u\"}, \"nocolon\": {}}", "invalid host:port \"nocolon\" (expected ':')"},
  };
  for (const auto& c : cases) {
    auto l = ParseCredsContainer(c.text);
    ASSERT_FALSE(l.status.ok()) << c.text;
    EXPECT_THAT(l.status.error().text(), HasSubstr(c.want)) << c.text;
    EXPECT_THAT(l.status.error().text(), Not(HasSubstr(kSecret))) << c.text;
    EXPECT_EQ(l.container.Len(), 0u) << "a file with one bad entry contributes nothing: " << c.text;
  }
}

TEST(CredsContainer, UnreadableAndOversizedFiles) {
  auto missing = NewCredsContainer("/nonexistent/h11/creds.json");
  ASSERT_FALSE(missing.status.ok());
  EXPECT_EQ(missing.status.error().code(), "ENOENT");
  // The value alone fills kMaxFileSize and the JSON around it adds 12 bytes, so the file is just
  // over the limit. It is valid JSON otherwise, which leaves size as the only reason to refuse it.
  auto big = writeTemp("{\"user\": \"" + std::string(kMaxFileSize, 'x') + "\"}");
  auto l = NewCredsContainer(big);
  ASSERT_FALSE(l.status.ok());
  EXPECT_THAT(l.status.error().text(), HasSubstr("larger than"));
  unlink(big.c_str());
}

// The file is a plain file: a named pipe given as credentials-file held the
// connect loop for ever (here it has a writer, so taking it would load the
// entry), and a device or folder is refused alike.
TEST(CredsContainer, WhatIsNotAPlainFileIsRefused) {
  // Declared before the pipe, so that the feeder is destroyed first and its folder after it.
  testlib::TempDir dir("creds");
  testlib::FifoFeeder pipe(dir.Path("pipe"), "{\"user\": \"u\", \"pass\": \"p\"}");
  ASSERT_TRUE(pipe.made());
  for (const std::string& path : {pipe.path(), std::string("/dev/zero"), dir.path()}) {
    auto l = NewCredsContainer(path);
    ASSERT_FALSE(l.status.ok()) << path;
    EXPECT_TRUE(l.status.error().Is(core::ErrNotPlainFile())) << l.status.error().text();
    EXPECT_EQ(l.container.Len(), 0u) << path;
  }
}

TEST(CredsContainer, FlatFileIsTheCatchAll) {
  auto path = writeTemp("{\"user\": \"mon\", \"pass\": \"s3cr3t-pw\"}\n");
  auto l = NewCredsContainer(path);
  // Removed before the first ASSERT, which would leave the test early and the file behind. The
  // container is already loaded and no longer needs it.
  unlink(path.c_str());
  ASSERT_TRUE(l.status.ok());
  EXPECT_EQ(l.container.Len(), 1u);
  // An address with empty host and port is matched only by a catch-all entry, so a hit here shows
  // how the flat object was stored.
  auto c = l.container.GetCredsForHostPort({"", ""});
  ASSERT_TRUE(c);
  EXPECT_EQ((*c)["user"], "mon");
  EXPECT_TRUE(l.container.GetCredsForHostPort({"10.0.0.5", "5432"}));
  EXPECT_THAT(l.container.String(), Not(HasSubstr(kSecret)));
  EXPECT_THAT(l.container.String(), HasSubstr("****"));
}

// Patterns with '*' wildcards: the fewest wildcards win.
TEST(CredsContainer, PatternsPickTheClosestEntry) {
  auto l = ParseCredsContainer(R"({"10.0.0.5:5432": {"user": "exact"},
                                   "*:5432": {"user": "anyhost"},
                                   "*:*": {"user": "any"},
                                   "[::1]:5433": {"user": "v6"}})");
  ASSERT_TRUE(l.status.ok()) << l.status.error().text();
  EXPECT_EQ(l.container.Len(), 4u);
  struct Case {
    std::string host, port, want;
  } cases[] = {
      {"10.0.0.5", "5432", "exact"}, {"10.0.0.6", "5432", "anyhost"}, {"10.0.0.6", "6432", "any"},
      {"[::1]", "5433", "v6"},       {"", "", "any"},                 {"*", "*", "exact"},  // some 2; exact has 2 too
  };
  for (const auto& c : cases) {
    auto got = l.container.GetCredsForHostPort({c.host, c.port});
    ASSERT_TRUE(got) << c.host << ":" << c.port;
    if (c.host == "*") continue;  // any entry matches "*:*" with 2 wildcards
    EXPECT_EQ((*got)["user"], c.want) << c.host << ":" << c.port;
  }
  // The binding option comes canonical ("::1:5432" is read as "[::1]:5432"):
  // a key written as the option was still finds it.
  auto v6 = ParseCredsContainer(R"({"::1:5432": {"user": "bare"}})");
  ASSERT_TRUE(v6.status.ok()) << v6.status.error().text();
  auto got = v6.container.GetCredsForHostPort({"[::1]", "5432"});
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)["user"], "bare");
  auto only = ParseCredsContainer(R"({"10.0.0.5:5432": {"user": "exact"}})");
  // Without a wildcard entry a miss gives null; the lookup doesn't fall back to the nearest entry.
  EXPECT_FALSE(only.container.GetCredsForHostPort({"10.0.0.6", "5432"}));
  EXPECT_FALSE(only.container.GetCredsForHostPort({"", ""})) << "the empty address wants a catch-all";
}

TEST(CredsContainer, LookupReturnsACopy) {
  auto l = ParseCredsContainer(R"({"*:*": {"user": "u"}})");
  auto a = l.container.GetCredsForHostPort({"h", "1"});
  (*a)["user"] = "changed";
  (*a)["extra"] = "x";
  // Asks for the same address again, to show that neither the overwritten value nor the added key
  // reached the container.
  auto b = l.container.GetCredsForHostPort({"h", "1"});
  EXPECT_EQ((*b)["user"], "u");
  EXPECT_EQ(b->count("extra"), 0u);
}

// Every byte of a valid file replaced by a few others: a clear error or a
// load, never a crash, never a partial container, never the password in an
// error text.
TEST(CredsContainer, CorruptBytes) {
  // Two entries, so that damage in the second would show if the first were kept after an error.
  const std::string good = R"({"10.0.0.5:5432": {"user": "mon", "pass": "s3cr3t-pw"}, "*:*": {"db": "app"}})";
  int errors = 0;
  for (size_t i = 0; i < good.size(); ++i) {
    for (char b : {'\0', '"', '{', '}', ':', ',', '\\', '\xff', 'x', ' '}) {
      std::string text = good;
      text[i] = b;
      auto l = ParseCredsContainer(text);
      // Some replacements leave a valid file: an 'x' over the first letter of "mon" just loads
      // another user name.
      if (l.status.ok()) continue;
      ++errors;
      EXPECT_EQ(l.container.Len(), 0u) << i;
      // Looks for the start of the password only, so a leak is still seen when the replaced byte
      // lies in its "-pw" tail.
      EXPECT_THAT(l.status.error().text(), Not(HasSubstr("s3cr3t"))) << i;
    }
    // The first i bytes, like a file cut short. With i = 0 the text is empty and loads without an
    // error, hence the condition below.
    auto cut = ParseCredsContainer(std::string_view(good).substr(0, i));
    if (!cut.status.ok()) {
      EXPECT_EQ(cut.container.Len(), 0u) << i;
    }
  }
  // The checks on errors run only when a parse fails; without this count a parser that accepted
  // everything would pass.
  EXPECT_GT(errors, 0);
}

// Match returns how many fields matched through a '*', on either side, so lower is closer, and -1
// when a field differs. A mismatch outweighs a wildcard: "*:1" against "h:2" is -1, not 1.
// Brackets are ignored around an IPv6 address but not around a name, so "[h]" differs from "h".
TEST(HostPort, MatchCounts) {
  struct Case {
    HostPort pattern, addr;
    int want;
  } cases[] = {
      {{"h", "1"}, {"h", "1"}, 0},  {{"*", "1"}, {"h", "1"}, 1}, {{"h", "*"}, {"h", "1"}, 1},
      {{"*", "*"}, {"h", "1"}, 2},  {{"h", "1"}, {"*", "1"}, 1}, {{"h", "1"}, {"g", "1"}, -1},
      {{"h", "1"}, {"h", "2"}, -1}, {{"*", "1"}, {"h", "2"}, -1},
      // Addresses match by value, however they are written.
      {{"::1", "1"}, {"[::1]", "1"}, 0},             {{"[::1]", "1"}, {"::1", "1"}, 0},
      {{"0:0:0:0:0:0:0:1", "1"}, {"[::1]", "1"}, 0}, {{"[2001:DB8::9]", "1"}, {"2001:db8::9", "1"}, 0},
      {{"::ffff:10.0.0.5", "1"}, {"10.0.0.5", "1"}, 0}, {{"::1", "1"}, {"[::2]", "1"}, -1},
      {{"::1", "1"}, {"[::1]", "2"}, -1},            {{"[h]", "1"}, {"h", "1"}, -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.pattern.Match(c.addr), c.want) << c.pattern.host << ":" << c.pattern.port;
  }
}

// Splits a binding into host and port, keeping the brackets of an IPv6 host. The errors are bare
// reasons; ParseCredsContainer shows the same ones in parentheses after the key it refuses.
TEST(GetHostPortFromBinding, Table) {
  auto ok = GetHostPortFromBinding("[::1]:5432");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->host, "[::1]");
  EXPECT_EQ(ok->port, "5432");
  auto trimmed = GetHostPortFromBinding(" h : 1 ");
  ASSERT_TRUE(trimmed);
  EXPECT_EQ(trimmed->host, "h");
  EXPECT_EQ(trimmed->port, "1");
  EXPECT_EQ(GetHostPortFromBinding("a:1,b:2").error().text(), "unexpected ','");
  // An empty host, an empty port and a missing colon all give the same message.
  EXPECT_EQ(GetHostPortFromBinding(":5432").error().text(), "expected ':'");
  EXPECT_EQ(GetHostPortFromBinding("h:").error().text(), "expected ':'");
  EXPECT_EQ(GetHostPortFromBinding("nocolon").error().text(), "expected ':'");
  // Blanks around a name are trimmed, as in " h : 1 ", but a host of blanks alone is refused, with
  // a different message from the empty host above.
  EXPECT_EQ(GetHostPortFromBinding(" :5432").error().text(), "extra spaces");
}

}  // namespace
}  // namespace agents::metricagent::credentials
