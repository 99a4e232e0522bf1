// error_test.cc: the server error record, SQLSTATE names (checked against the
// server's own errcodes.txt) and the recovery rule.
#include "pq/error.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "pq/fakebackend.h"
#include "sql/driver.h"

namespace pq {
namespace {

TEST(ErrorTest, ParseKeepsKnownFieldsAndDropsOthers) {
  // The builder returns a whole message, so substr(5) cuts off the type byte and the four length
  // bytes. ParseError takes only the fields and their closing zero byte.
  std::string body = pqtest::ErrorResponse({{'S', "ERROR"},
                                            {'V', "ERROR"},
                                            {'C', "42P01"},
                                            {'M', "relation \"x\" does not exist"},
                                            {'P', "15"},
                                            {'Z', "future field"},
                                            {'R', "parserOpenTable"}})
                         .substr(5);
  Error e = ParseError(body);
  EXPECT_EQ(e.Text(), "pq: relation \"x\" does not exist");
  EXPECT_EQ(e.Get('C'), "42P01");
  // V was sent with a value, yet it reads back empty like the unknown Z: Get answers an empty
  // string for a field that was not kept.
  EXPECT_EQ(e.Get('V'), "");
  EXPECT_EQ(e.Get('Z'), "");
  EXPECT_EQ(e.Get('P'), "15");
  EXPECT_EQ(e.Routine, "parserOpenTable");
  EXPECT_EQ(e.Code.Name(), "undefined_table");

  core::Error err = e.ToError();
  EXPECT_EQ(err.text(), "pq: relation \"x\" does not exist");
  EXPECT_EQ(err.code(), "42P01");
  ASSERT_NE(err.As<Error>(), nullptr);
  // Wrapping adds context but must keep the typed Error reachable, so callers further up can still
  // read its fields.
  EXPECT_EQ(err.Wrap("read").As<Error>()->Message, "relation \"x\" does not exist");
}

// Fault guarded: a body cut inside a field must be refused, never read past.
TEST(ErrorTest, TruncatedBodiesAreViolations) {
  std::string full = pqtest::ErrorResponse({{'S', "ERROR"}, {'M', "boom"}}).substr(5);
  // The body is 14 bytes: S and ERROR with its zero take 7, M and boom with its zero take 6, and
  // the last zero ends the list. The cuts run from 0 to 12 bytes. Cut at 7, the first field is
  // whole but the list has no end, and that must be refused too.
  for (size_t n = 0; n + 1 < full.size(); ++n) {
    try {
      (void)ParseError(std::string_view(full).substr(0, n));
      ADD_FAILURE() << "accepted a body cut at " << n;
    } catch (const Failure& f) {
      EXPECT_EQ(f.kind(), Failure::Kind::kViolation) << n;
    }
  }
}

TEST(ErrorTest, FatalOnlyForFatal) {
  // The comparison is exact: PANIC does not count as fatal, and neither does the lower-case
  // spelling.
  for (auto [sev, fatal] : std::vector<std::pair<std::string, bool>>{
           {"FATAL", true}, {"PANIC", false}, {"ERROR", false}, {"fatal", false}}) {
    Error e;
    e.Severity = sev;
    EXPECT_EQ(e.Fatal(), fatal) << sev;
  }
}

TEST(ErrorTest, NamesAndClasses) {
  EXPECT_EQ(ErrorCode("53300").Name(), "too_many_connections");
  EXPECT_EQ(ErrorCode("42703").Name(), "undefined_column");
  EXPECT_EQ(ErrorCode("42883").Name(), "undefined_function");
  // A code that the table does not list has an empty name; it is not an error to ask.
  EXPECT_EQ(ErrorCode("25P03").Name(), "");
  EXPECT_EQ(ErrorCode("42883").Class().str(), "42");
  EXPECT_EQ(ErrorCode("42883").Class().Name(), "syntax_error_or_access_rule_violation");
  EXPECT_EQ(ErrorClass("3D").Name(), "invalid_catalog_name");
  // A code shorter than two characters is its own class, so taking the class must not assume that
  // two characters are there.
  EXPECT_EQ(ErrorCode("4").Class().str(), "4");
  EXPECT_EQ(ErrorClass("4").Name(), "");
}

// Every code and name of the table agrees with PostgreSQL 15's errcodes.txt
// for the codes both have, and every class has its "000" entry.
TEST(ErrorTest, TableAgreesWithServerErrcodes) {
  std::ifstream in("/usr/share/postgresql/15/errcodes.txt");
  if (!in) GTEST_SKIP() << "errcodes.txt of PostgreSQL 15 not installed";
  std::map<std::string, std::string> server;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::string code, kind, macro, name;
    // Fewer than four words means no condition name to compare, so such lines are passed over; the
    // next check drops comments and headings that happen to have four.
    if (!(ls >> code >> kind >> macro >> name)) continue;
    if (code.size() != 5 || (kind != "E" && kind != "W" && kind != "S")) continue;
    server[code] = name;
  }
  // Without this floor, a file whose lines no longer parse would leave the map nearly empty and
  // the comparison would have little to check.
  ASSERT_GT(server.size(), 200u);
  // The callback captures nothing, so everything it reads or gathers travels through its void
  // pointer argument.
  struct Acc {
    std::map<std::string, std::string>* server;
    int compared = 0;
    std::vector<std::string> mismatches;
    std::map<std::string, bool> classes;
  } acc{&server};
  ForEachConditionName(
      [](std::string_view code, std::string_view name, void* arg) {
        auto* a = static_cast<Acc*>(arg);
        // The first code of a class creates its entry as false, and the OR keeps a true once seen.
        // 42P01 alone leaves class 42 false; 42000 turns it true, in whatever order they come.
        a->classes[std::string(code.substr(0, 2))] |= code.substr(2) == "000";
        auto it = a->server->find(std::string(code));
        // Codes absent from the server's file are not mismatches, but their class was already
        // noted above.
        if (it == a->server->end()) return;
        ++a->compared;
        if (it->second != name) a->mismatches.push_back(std::string(code) + " " + std::string(name) + " vs " + it->second);
      },
      &acc);
  EXPECT_TRUE(acc.mismatches.empty()) << ::testing::PrintToString(acc.mismatches);
  EXPECT_GT(acc.compared, 220);
  EXPECT_EQ(acc.classes.size(), 42u);
  for (auto& [cls, has000] : acc.classes) EXPECT_TRUE(has000) << cls;
}

// Shows that the flag and the text are decided separately. A network failure or a violation marks
// the connection bad yet keeps its own text, while a fatal server error, an end of stream and a
// refused handshake are also replaced by the driver's bad connection error.
TEST(ErrorTest, RecoveryRule) {
  Error fatal;
  fatal.Severity = "FATAL";
  fatal.Code = ErrorCode("57P01");
  fatal.Message = "terminating connection due to administrator command";
  Error plain;
  plain.Severity = "ERROR";
  plain.Code = ErrorCode("42P01");
  plain.Message = "nope";

  struct Case {
    const char* name;
    Failure failure;
    bool want_bad;
    std::string want_text;
  };
  std::vector<Case> cases = {
      {"fatal server error", Failure(Failure::Kind::kServer, fatal.ToError()), true,
       "driver: bad connection"},
      {"server error", Failure(Failure::Kind::kServer, plain.ToError()), false, "pq: nope"},
      {"network", Failure(Failure::Kind::kNetwork, core::Error("read: reset")), true, "read: reset"},
      {"end of stream", Failure(Failure::Kind::kEOF, core::ErrEOF()), true, "driver: bad connection"},
      {"violation", Failure(Failure::Kind::kViolation, core::Error("pq: short")), true, "pq: short"},
      {"errorf", Failure(Failure::Kind::kPlain, Fmterrorf("x %d", 1)), false, "pq: x 1"},
      {"handshake", Failure(Failure::Kind::kPlain, ErrTLSHandshakeRefused().WrapAs("tls: handshake: x")), true,
       "driver: bad connection"},
      // Known by identity: the same words from elsewhere are a plain error.
      {"handshake text only", Failure(Failure::Kind::kPlain, core::Error("remote error: handshake failure")),
       false, "remote error: handshake failure"},
  };
  for (auto& c : cases) {
    // Starts false for each case, so a true left by the case before cannot pass for this one's
    // result.
    bool bad = false;
    core::Error e = RecoverFailure(c.failure, &bad);
    EXPECT_EQ(bad, c.want_bad) << c.name;
    EXPECT_EQ(e.text(), c.want_text) << c.name;
    if (c.want_text == "driver: bad connection") {
      EXPECT_TRUE(e.Is(sql::ErrBadConn())) << c.name;
    }
  }
}

TEST(ErrorTest, RecoverPassesResultsAndMarksProgramFaults) {
  bool bad = false;
  core::Result<int> ok = Recover(&bad, [] { return core::Result<int>(7); });
  EXPECT_EQ(*ok, 7);
  // The lambda has no return statement, so its result type must be written out for Recover to know
  // what to give back.
  core::Result<int> raised = Recover(&bad, []() -> core::Result<int> { RaiseErrorf("bad %s", "thing"); });
  EXPECT_EQ(raised.error().text(), "pq: bad thing");
  EXPECT_FALSE(bad);
  // An exception that is not a Failure passes through Recover unchanged, but the flag is set on
  // the way. The check before this one shows that neither a result nor a raised plain error had
  // set it.
  EXPECT_THROW(Recover(&bad, []() -> core::Status { throw std::out_of_range("x"); }), std::out_of_range);
  EXPECT_TRUE(bad);
}

TEST(ErrorTest, FixedErrorsAreOneValueEach) {
  EXPECT_EQ(ErrCopyInProgress().text(), "pq: COPY in progress");
  // A copy still matches the fixed error, while an error built from the same words does not: Is
  // goes by identity, not by text.
  EXPECT_TRUE(core::Error(ErrCopyInProgress()).Is(ErrCopyInProgress()));
  EXPECT_FALSE(core::Error("pq: COPY in progress").Is(ErrCopyInProgress()));
  EXPECT_EQ(ErrCouldNotDetectUsername().text(),
            "pq: Could not detect default username. Please provide one explicitly");
}

}  // namespace
}  // namespace pq
