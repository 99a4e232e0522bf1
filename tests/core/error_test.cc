// Error values: wrapping, sentinels, payloads; JSON helpers; process exits.
#include "core/error.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/exit.h"
#include "core/json.h"
#include "core/panic.h"
#include "core/result.h"
#include "core/task.h"
#include "testlib/tempdir/temp_dir.h"

namespace core {
namespace {

struct SqlPayload : ErrorPayload {
  std::string sqlstate;
};

TEST(Error, WrapKeepsIdentityAndPayload) {
  Error base = ErrClosed();
  Error wrapped = base.Wrap("read metrics").Wrap("poller");
  EXPECT_EQ(wrapped.text(), "poller: read metrics: closed");
  EXPECT_TRUE(wrapped.Is(ErrClosed()));
  EXPECT_FALSE(wrapped.Is(ErrTimeout()));
  EXPECT_FALSE(Error("closed").Is(ErrClosed())) << "same text is not the same sentinel";

  auto p = std::make_shared<SqlPayload>();
  p->sqlstate = "42P01";
  Error e = Error::WithPayload("relation missing", p, "42P01").Wrap("query");
  ASSERT_NE(e.As<SqlPayload>(), nullptr);
  EXPECT_EQ(e.As<SqlPayload>()->sqlstate, "42P01");
  EXPECT_EQ(e.code(), "42P01");
}

// Errors are equal when they are the same error, never because they read alike.
TEST(Error, EqualityIsIdentityNotText) {
  Error a("boom");
  Error copy = a;
  EXPECT_TRUE(a == copy);
  EXPECT_FALSE(a == Error("boom")) << "same text, different failure";
  EXPECT_TRUE(ErrClosed() == ErrClosed());
  EXPECT_FALSE(Error("closed") == ErrClosed());
  EXPECT_FALSE(ErrClosed().Wrap("x") == ErrClosed()) << "a wrap is a new error; use Is";
}

// value() on an error was only an assert: release builds read garbage.
TEST(ResultDeathTest, ValueOfAnErrorAbortsInEveryBuild) {
  Result<int> r = Error("odd");
  EXPECT_DEATH((void)r.value(), "value\\(\\) of an error: odd");
  Status s = Ok();
  EXPECT_DEATH((void)s.error(), "error\\(\\) of a success");
}

TEST(Error, ErrnoText) {
  Error e = ErrnoError("open /x", ENOENT);
  EXPECT_EQ(e.text(), "open /x: No such file or directory");
  EXPECT_EQ(e.code(), "ENOENT");
}

// A passing shortage is told from a lasting error by its code, also when it
// comes as a thread that could not start.
TEST(Error, ResourceShortageByCode) {
  struct Case {
    int errnum;
    bool shortage;
  };
  for (Case c : {Case{EMFILE, true}, Case{ENFILE, true}, Case{ENOMEM, true}, Case{EAGAIN, true},
                 Case{EACCES, false}, Case{ENOENT, false}, Case{EIO, false}, Case{0, false}}) {
    SCOPED_TRACE(c.errnum);
    EXPECT_EQ(IsResourceShortage(c.errnum), c.shortage);
    EXPECT_EQ(IsResourceShortage(ErrnoError("read /x", c.errnum)), c.shortage);
  }
  EXPECT_FALSE(IsResourceShortage(Error("Resource temporarily unavailable")));

  Error started = StartTaskError(std::system_error(EAGAIN, std::generic_category()));
  EXPECT_EQ(started.text(), "start task: Resource temporarily unavailable");
  EXPECT_TRUE(IsResourceShortage(started));
}

Result<int> half(int v) {
  if (v % 2) return Error("odd");
  return v / 2;
}

TEST(Result, ValueOrError) {
  auto a = half(4);
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, 2);
  auto b = half(3);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().text(), "odd");
  Status s = Ok();
  EXPECT_TRUE(s);
}

TEST(Json, ParseNeverThrowsAndTrailingIsChosen) {
  EXPECT_FALSE(ParseJson("{bad"));
  EXPECT_FALSE(ParseJson("{} trailing"));
  auto v = ParseJson(R"({"a":1} trailing)", /*allow_trailing=*/true);
  ASSERT_TRUE(v) << v.error().text();
  EXPECT_EQ((*v)["a"], 1);
}

// A syntax error says where and why, never what was read: the documents read
// include configuration files with the API token and key files, and the error
// text goes into log lines.
TEST(Json, SyntaxErrorsDoNotQuoteTheInput) {
  const std::string inputs[] = {
      R"({"api-token": "s3cr3t-tok)",                 // unfinished string
      "{\"api-token\": \"s3cr3t-tok\n\"}",             // raw control character
      R"({"private_key": "s3cr3t-tok\q"})",            // bad escape
      R"({"pass": s3cr3t-tok})",                      // bare word
      R"({"pass": "s3cr3t-tok" "user": "u"})",        // missing separator
  };
  for (const std::string& in : inputs) {
    for (bool trailing : {false, true}) {
      auto plain = ParseJson(in, trailing);
      ASSERT_FALSE(plain) << in;
      EXPECT_EQ(plain.error().text().find("s3cr3t"), std::string::npos) << plain.error().text();
      EXPECT_NE(plain.error().text().find("parse error"), std::string::npos) << plain.error().text();
      auto ordered = ParseOrderedJson(in, trailing);
      ASSERT_FALSE(ordered) << in;
      EXPECT_EQ(ordered.error().text().find("s3cr3t"), std::string::npos) << ordered.error().text();
      EXPECT_NE(ordered.error().text().find("parse error"), std::string::npos) << ordered.error().text();
    }
  }
}

// Ordered reading keeps members in their order, a repeated key in its first
// place with its last value, and refuses what the plain reading refuses.
TEST(Json, OrderedParseKeepsOrderAndRules) {
  const struct {
    std::string in;
    bool trailing;
    std::string out;  // empty: refused
  } cases[] = {
      {R"({"z":1,"a":[true,null,{"y":"t","b":2.5}],"m":{}})", false,
       R"({"z":1,"a":[true,null,{"y":"t","b":2.5}],"m":{}})"},
      {R"({"k":1,"j":2,"k":3})", false, R"({"k":3,"j":2})"},
      {R"([{"a":{"a":{"a":[]}}},-7,18446744073709551615])", false,
       R"([{"a":{"a":{"a":[]}}},-7,18446744073709551615])"},
      {R"( "s" )", false, R"("s")"},
      {R"({"a":1} trailing)", true, R"({"a":1})"},
      {R"({"a":1} trailing)", false, ""},
      {R"({"a":1,})", false, ""},
      {R"({"a" 1})", true, ""},
      {"", true, ""},
  };
  for (const auto& c : cases) {
    auto v = ParseOrderedJson(c.in, c.trailing);
    if (c.out.empty()) {
      EXPECT_FALSE(v) << c.in;
    } else {
      ASSERT_TRUE(v) << c.in << ": " << v.error().text();
      EXPECT_EQ(DumpJson(*v), c.out) << c.in;
    }
  }
}

// Each member of an object used to be found by walking the members before
// it, so an object of n members took n*n/2 key comparisons: this one, of the
// size a client may read, ran for tens of minutes.
TEST(Json, OrderedParseOfAnObjectWithManyMembers) {
  constexpr int kMembers = 500'000;
  std::string text = "{";
  for (int i = 0; i < kMembers; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  text += "\"k0\":-1}";
  auto v = ParseOrderedJson(text);
  ASSERT_TRUE(v) << v.error().text();
  ASSERT_EQ(v->size(), static_cast<size_t>(kMembers));
  EXPECT_EQ(v->begin().key(), "k0");
  EXPECT_EQ(v->begin().value(), -1);
  EXPECT_EQ(std::prev(v->end()).key(), "k" + std::to_string(kMembers - 1));
}

TEST(Json, InvalidUtf8IsReplaced) {
  OrderedJson j;
  j["z"] = std::string("a\xff" "b");
  j["a"] = 1;
  EXPECT_EQ(DumpJson(j), "{\"z\":\"a\xEF\xBF\xBD" "b\",\"a\":1}");
}

TEST(ExitDeathTest, ExceptionEscapingATaskEndsWith125) {
  EXPECT_EXIT(
      {
        auto t = StartTask("boom", [] { throw std::runtime_error("kaboom"); });
        t.Join();
      },
      ::testing::ExitedWithCode(125), "PANIC: kaboom");
}

TEST(ExitDeathTest, PanicCarriesText) {
  EXPECT_EXIT(
      {
        auto t = StartTask("boom", [] { Panic("invalid state"); });
        t.Join();
      },
      ::testing::ExitedWithCode(125), "PANIC: invalid state");
}

TEST(ExitDeathTest, ExitFlushesAndUsesStatus) {
  EXPECT_EXIT(
      {
        std::fputs("buffered line", stderr);
        Exit(3);
      },
      ::testing::ExitedWithCode(3), "buffered line");
}

TEST(ExitDeathTest, WatchdogForcesStatus) {
  EXPECT_EXIT(
      {
        ArmWatchdog(7, std::chrono::milliseconds(50));
        for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
      },
      ::testing::ExitedWithCode(7), "");
}

// A write past the file-size limit fails with EFBIG instead of killing the
// process with SIGXFSZ; the bytes up to the limit are written.
TEST(ExitDeathTest, WritePastFileSizeLimitIsAnError) {
  testlib::TempDir dir("fsize-test");  // not a fixed name in the shared /tmp
  std::string path = dir.Path("fsize_limit.bin");
  EXPECT_EXIT(
      {
        InitProcess();
        rlimit lim{};
        ::getrlimit(RLIMIT_FSIZE, &lim);
        lim.rlim_cur = 8;
        if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) std::_Exit(2);
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) std::_Exit(3);
        if (::write(fd, "0123456789", 10) != 8) std::_Exit(4);
        if (::write(fd, "89", 2) != -1 || errno != EFBIG) std::_Exit(5);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  ::unlink(path.c_str());
}

// Started with some of standard input, output and error closed, the process
// gets them back on /dev/null before anything else opens: a pipe or socket
// made afterwards never takes those numbers, so lines written to standard
// error cannot land in it.
TEST(ExitDeathTest, ClosedStandardDescriptorsAreHeldByDevNull) {
  const std::vector<std::vector<int>> cases = {{0}, {2}, {1, 2}, {0, 1, 2}, {0, 2}};
  for (const auto& closed : cases) {
    SCOPED_TRACE(::testing::PrintToString(closed));
    EXPECT_EXIT(
        {
          for (int fd : closed) ::close(fd);
          InitProcess();
          struct stat null_st {};
          if (::stat("/dev/null", &null_st) != 0) std::_Exit(2);
          for (int fd = 0; fd <= 2; ++fd) {
            struct stat st {};
            if (::fstat(fd, &st) != 0) std::_Exit(10 + fd);
            bool was_closed = std::find(closed.begin(), closed.end(), fd) != closed.end();
            if (was_closed && st.st_rdev != null_st.st_rdev) std::_Exit(20 + fd);
          }
          int p[2];
          if (::pipe2(p, O_CLOEXEC) != 0) std::_Exit(3);
          if (p[0] <= 2 || p[1] <= 2) std::_Exit(4);
          std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

}  // namespace
}  // namespace core
