// candidates_test.cc: candidate variations, ranking, pruning after failures, masking.
#include "agents/common/candidates/candidates.h"

#include <cerrno>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agents/common/candidates/neterr.h"
#include "testlib/logcapture/log_capture.h"

namespace agents::common::candidates {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;

// This one value serves two checks: describe() prints it as "given", and LogLines searches the
// captured log for it, so it must not occur by chance in other text of a log line.
const char* kSecret = "s3cr3t-pw";

// "host/user/pass" of each entry ("-" for a pruned one), the password shown
// as "given" or "empty" so the table reads like the cases it checks.
std::vector<std::string> describe(const Candidates& list) {
  // The result keeps one string per entry, pruned ones included, so positions in it match
  // positions in the list.
  std::vector<std::string> out;
  for (const auto& c : list) {
    if (!c) {
      out.push_back("-");
      continue;
    }
    // A key the map lacks reads as an empty string, so credentials without host and port print as
    // ":/u/empty", and a missing password looks the same as an empty one.
    auto pass = (*c)["pass"];
    out.push_back((*c)["host"] + ":" + (*c)["port"] + "/" + (*c)["user"] + "/" +
                  (pass.empty() ? "empty" : pass == kSecret ? "given" : pass));
  }
  return out;
}

TEST(HostVariations, LocalNamesAndWildcards) {
  struct Case {
    std::string host;
    std::vector<std::string> want;
  } cases[] = {
      {"", {}},
      {"db.example", {"db.example"}},
      {"localhost", {"localhost", "127.0.0.1", "::1"}},
      {"::1", {"::1", "127.0.0.1", "localhost"}},
      {"127.0.0.1", {"127.0.0.1", "::1", "localhost"}},
      {"0.0.0.0", {"127.0.0.1", "::1", "localhost"}},
      {"%", {"127.0.0.1", "::1", "localhost"}},
      {"'%'", {"127.0.0.1", "::1", "localhost"}},
      {"[::]", {"127.0.0.1", "::1", "localhost"}},
      {"[::1]", {"127.0.0.1", "::1", "localhost"}},
      {"::", {"127.0.0.1", "::1", "localhost"}},
      {"0", {"127.0.0.1", "::1", "localhost"}},
  };
  for (const auto& c : cases) EXPECT_EQ(HostVariations(c.host), c.want) << c.host;
}

TEST(ParseBindings, LastDigitRunAfterColon) {
  // Five items go in and three come out: "nohost" has no colon and "h:x" has no digits after it,
  // so both are dropped. Hosts are taken verbatim, which is why the third keeps its leading space
  // and the second its brackets.
  EXPECT_THAT(ParseBindings("127.0.0.1:5432,[::1]:6432, 10.0.0.1:7,nohost,h:x"),
              ElementsAre(HostPort{"127.0.0.1", "5432"}, HostPort{"[::1]", "6432"},
                          HostPort{" 10.0.0.1", "7"}));
  // The host runs up to the last colon, so earlier colons stay part of it.
  EXPECT_THAT(ParseBindings("a:1:2"), ElementsAre(HostPort{"a:1", "2"}));
  // The digit run ends at the first other character, and the rest of the item is dropped without
  // rejecting it.
  EXPECT_THAT(ParseBindings("h:54x"), ElementsAre(HostPort{"h", "54"}));
  EXPECT_TRUE(ParseBindings("").empty());
}

// Each call builds a new map, so a test that compares pointers has to hold on to the one it passed
// in. The source text is what varies between tests, because it selects how the candidates are
// ranked.
CredsPtr bob(std::string source) {
  return std::make_shared<Creds>(Creds{{"host", "localhost"}, {"port", "5432"}, {"user", "bob"},
                                       {"pass", kSecret}, {"source", source}, {"db", "app"}});
}

// The worked ranking of service credentials with extra users and passwords.
TEST(PrioritizedEndpointVariations, ServiceCredentialsRankByCloseness) {
  auto creds = bob("api");
  // Three hosts times two users times two passwords give the twelve candidates below. An extra
  // user ranks higher with the empty password than with the given one, since the given password
  // belongs to bob.
  auto list = PrioritizedEndpointVariations(creds, "127.0.0.1:5432", {"postgres"}, {""});
  EXPECT_THAT(describe(list),
              ElementsAre("localhost:5432/bob/given", "127.0.0.1:5432/bob/given", "::1:5432/bob/given",
                          "localhost:5432/bob/empty", "127.0.0.1:5432/bob/empty", "::1:5432/bob/empty",
                          "localhost:5432/postgres/empty", "127.0.0.1:5432/postgres/empty",
                          "::1:5432/postgres/empty", "localhost:5432/postgres/given",
                          "127.0.0.1:5432/postgres/given", "::1:5432/postgres/given"));
  // The closeness scores of the case, in generation order.
  auto eps = EndpointVariations(creds, "127.0.0.1:5432");
  ASSERT_EQ(eps.size(), 3u);
  // Pointers are compared on purpose: an equal copy would pass a comparison of contents but fail
  // this one.
  EXPECT_EQ(eps[0].get(), creds.get()) << "the first entry is the caller's own map";
  std::vector<uint32_t> scores;
  for (auto& ep : eps) {
    // Scoring is done against the original credentials, not against the endpoint being varied, so
    // a changed host lowers the score.
    for (auto& cv : CredentialVariations(*ep, {"postgres"}, {""})) scores.push_back(EndpointScoreAPI(*creds, *cv));
  }
  EXPECT_THAT(scores, ElementsAre(57, 41, 9, 25, 51, 35, 3, 19, 49, 33, 1, 17));
}

TEST(PrioritizedEndpointVariations, FileCredentialsRankByBinding) {
  auto creds = bob("file");
  EXPECT_EQ(EndpointScoreBinding("127.0.0.1:5432", {{"host", "localhost"}, {"port", "5432"}}), 37u);
  EXPECT_EQ(EndpointScoreBinding("127.0.0.1:5432", {{"host", "127.0.0.1"}, {"port", "5432"}}), 49u);
  EXPECT_EQ(EndpointScoreBinding("127.0.0.1:5432", {{"host", "::1"}, {"port", "5432"}}), 41u);
  // The extra user and password are passed in but leave no trace in the result: for this source
  // only the hosts vary, in the order of the scores 49, 41 and 37.
  auto list = PrioritizedEndpointVariations(creds, "127.0.0.1:5432", {"postgres"}, {""});
  EXPECT_THAT(describe(list), ElementsAre("127.0.0.1:5432/bob/given", "::1:5432/bob/given",
                                          "localhost:5432/bob/given"));
  // The caller's own map is among them, not a copy.
  EXPECT_EQ(list[2].get(), creds.get());
}

// The binding's own IPv6 address ranks first, as an IPv4 one does: its
// candidate carries the item's bracketed host.
TEST(PrioritizedEndpointVariations, IPv6BindingRanksLikeIPv4) {
  for (const std::string binding : {"10.0.0.9:5432", "[2001:db8::9]:5432"}) {
    // Names the binding in any failure message, as both rounds run the same checks.
    SCOPED_TRACE(binding);
    auto list = PrioritizedEndpointVariations(bob("file"), binding, {}, {});
    // Must stop the test here, since the next check dereferences the first entry.
    ASSERT_FALSE(list.empty());
    // Cutting at the last colon keeps the brackets, so the second round expects "[2001:db8::9]"
    // and not the bare address.
    EXPECT_EQ(Get(*list[0], "host"), binding.substr(0, binding.rfind(':')));
  }
}

TEST(PrioritizedEndpointVariations, EnvironmentSourceAddsBindingScore) {
  auto creds = bob("environment");
  auto list = PrioritizedEndpointVariations(creds, "127.0.0.1:5432", {}, {});
  EXPECT_THAT(describe(list), ElementsAre("127.0.0.1:5432/bob/given", "::1:5432/bob/given",
                                          "localhost:5432/bob/given"));
  // Without a binding text the closeness alone ranks.
  list = PrioritizedEndpointVariations(creds, "", {}, {});
  // An empty binding also contributes no endpoints, so the caller's own host and port are all that
  // is left.
  EXPECT_THAT(describe(list), ElementsAre("localhost:5432/bob/given"));
}

TEST(PrioritizedEndpointVariations, EmptyCredentialsKeepGenerationOrder) {
  // With no host or port given, the endpoints come from the binding alone, in the order
  // HostVariations gives for 127.0.0.1. The user and password can only come from the extra lists.
  auto list = PrioritizedEndpointVariations(std::make_shared<Creds>(), "127.0.0.1:5432", {"postgres"}, {""});
  EXPECT_THAT(describe(list), ElementsAre("127.0.0.1:5432/postgres/empty", "::1:5432/postgres/empty",
                                          "localhost:5432/postgres/empty"));
}

TEST(EndpointVariations, EdgeCases) {
  // No port and no binding: nothing to try.
  EXPECT_TRUE(EndpointVariations(std::make_shared<Creds>(Creds{{"host", "h"}}), "").empty());
  // Host and port without a binding: the map alone.
  EXPECT_EQ(EndpointVariations(std::make_shared<Creds>(Creds{{"host", "h"}, {"port", "1"}}), "").size(), 1u);
  // Dereferences every entry unchecked, so it suits freshly generated lists but not pruned ones,
  // which hold nulls.
  auto hp = [](const Candidates& l) {
    std::vector<std::string> out;
    for (auto& c : l) out.push_back((*c)["host"] + ":" + (*c)["port"]);
    return out;
  };
  auto creds = std::make_shared<Creds>(Creds{{"host", "10.0.0.9"}, {"port", "5432"}});
  // The replication port item is ignored when another item exists ...
  EXPECT_THAT(hp(EndpointVariations(creds, "10.0.0.9:5432,10.0.0.9:4567")), ElementsAre("10.0.0.9:5432"));
  // ... and used when it is the only one.
  EXPECT_THAT(hp(EndpointVariations(creds, "10.0.0.9:4567")), ElementsAre("10.0.0.9:5432", "10.0.0.9:4567"));
  // Two items with the same other port give the port-only variation twice.
  EXPECT_THAT(hp(EndpointVariations(creds, "10.0.0.1:6000,10.0.0.2:6000")),
              ElementsAre("10.0.0.9:5432", "10.0.0.9:6000", "10.0.0.1:5432", "10.0.0.1:6000", "10.0.0.9:6000",
                          "10.0.0.2:5432", "10.0.0.2:6000"));
}

TEST(CredentialVariations, GivenFirstAndDuplicatesDropped) {
  // The password varies fastest within each user. The extra "u" and "" repeat the given pair, so
  // two users and two passwords remain, making four entries.
  auto l = CredentialVariations({{"user", "u"}, {"pass", ""}}, {"u", "postgres"}, {"", "x"});
  EXPECT_THAT(describe(l), ElementsAre(":/u/empty", ":/u/x", ":/postgres/empty", ":/postgres/x"));
  // Without a given user or password every extra entry is used, empty ones too.
  l = CredentialVariations({}, {"", "postgres"}, {""});
  // The adjacent literals join to "://empty", which is how describe() prints an entry with no
  // host, port or user.
  EXPECT_THAT(describe(l), ElementsAre(":/" "/empty", ":/postgres/empty"));
}

TEST(DatabaseVariations, EachNewNameOnce) {
  // The result holds only alternatives: the current name "a" is left out, and the second "b" is
  // dropped as a repeat. The other keys are carried over to each entry.
  auto l = DatabaseVariations({{"db", "a"}, {"user", "u"}}, {"a", "b", "postgres", "b"});
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ((*l[0])["db"], "b");
  EXPECT_EQ((*l[1])["db"], "postgres");
  EXPECT_EQ((*l[1])["user"], "u");
}

TEST(HostPortMatchesBinding, Flags) {
  struct Case {
    std::string bindings, host, port;
    bool h, p, both;
  } cases[] = {
      {"127.0.0.1:5432", "localhost", "5432", true, true, true},
      {"0.0.0.0:5432", "127.0.0.1", "5432", true, true, true},
      {" [::1]:5432 ,", "::1", "5432", true, true, true},  // trimmed; empty item skipped
      {"10.0.0.1:5432,127.0.0.1:6000", "127.0.0.1", "5432", true, true, false},
      {"10.0.0.1:5432", "127.0.0.1", "5432", false, true, false},
      {"127.0.0.1:5432", "127.0.0.1", "0", true, false, false},      // port not valid
      {"127.0.0.1:5432", "127.0.0.1", "70000", true, false, false},  // out of range
      {"db.example:5432", "db.example", "5432", false, false, false},  // names are not addresses
      // An address host compares in the binding items' canonical form: the
      // bracketed host a binding item gives, an address written in full.
      {"[2001:db8::9]:5432", "[2001:db8::9]", "5432", true, true, true},
      {"[2001:db8::9]:5432", "2001:DB8:0:0:0:0:0:9", "5432", true, true, true},
      {"[2001:db8::9]:5432", "[2001:db8::8]", "5432", false, true, false},
      {"[::1]:5432", "0:0:0:0:0:0:0:1", "5432", true, true, true},
      {"10.0.0.1:5432", "::ffff:10.0.0.1", "5432", true, true, true},
  };
  for (const auto& c : cases) {
    auto m = HostPortMatchesBinding(c.bindings, c.host, c.port);
    EXPECT_EQ(m.host, c.h) << c.bindings << " " << c.host << ":" << c.port;
    EXPECT_EQ(m.port, c.p) << c.bindings << " " << c.host << ":" << c.port;
    EXPECT_EQ(m.both, c.both) << c.bindings << " " << c.host << ":" << c.port;
  }
  // An ordinary address earns 2 for the host, where the loopback forms above earn 4, 8 or 16. The
  // 32 is added only when one item matches in both parts, and a matching port alone leaves 1.
  EXPECT_EQ(EndpointScoreBinding("10.0.0.1:5432", {{"host", "10.0.0.1"}, {"port", "5432"}}), 1u + 2u + 32u);
  EXPECT_EQ(EndpointScoreBinding("10.0.0.1:5432", {{"host", "10.0.0.2"}, {"port", "5432"}}), 1u);
  EXPECT_EQ(EndpointScoreBinding("10.0.0.1:5432", {{"host", "10.0.0.2"}, {"port", "1"}}), 0u);
}

TEST(EndpointScoreAPI, HostParts) {
  // A base host outside the wildcard set weighs 256.
  Creds base{{"host", "db1"}, {"port", "5432"}, {"user", "u"}, {"pass", "p"}};
  // The full match is 256 for the host, 1 for the port, and 48 made up of 32 for the user and 16
  // for the password.
  EXPECT_EQ(EndpointScoreAPI(base, base), 256u + 1 + 48);
  // The other host still earns 192, and the differing port loses the 1.
  EXPECT_EQ(EndpointScoreAPI(base, {{"host", "db2"}, {"port", "1"}, {"user", "u"}, {"pass", "p"}}), 192u + 48);
  // A different user without a password keeps the 16, the same rule that lifts postgres with an
  // empty password above.
  EXPECT_EQ(EndpointScoreAPI(base, {{"host", "a.b"}, {"port", "5432"}, {"user", "x"}}), 64u + 1 + 16);
  // Here a loopback address earns nothing for the host, and another user with another password
  // earns nothing either, so only the port counts.
  EXPECT_EQ(EndpointScoreAPI(base, {{"host", "::1"}, {"port", "5432"}, {"user", "x"}, {"pass", "q"}}), 1u);
}

TEST(PruneEndpoints, DnsAndRefused) {
  auto mk = [](std::string h, std::string p) { return std::make_shared<Creds>(Creds{{"host", h}, {"port", p}}); };
  auto fresh = [&] {
    return Candidates{mk("dbhost", "5432"), mk("127.0.0.1", "5433"), mk("dbhost", "6432"), mk("127.0.0.1", "5433"),
                      mk("localhost", "5433"), mk("127.0.0.1", "5432"), nullptr, mk("dbhost", "5432")};
  };
  auto refused = core::ErrnoError("dial tcp 127.0.0.1:5433: connect", ECONNREFUSED);
  struct Case {
    std::string name;
    // Position of the candidate that failed. That entry itself stays in the list, and only entries
    // after it are removed.
    size_t index;
    core::Error err;
    std::vector<std::string> want;
  } cases[] = {
      {"dns at 0 removes every later dbhost", 0,
       MakeNetOpError("dial", "dbhost:5432", MakeDnsError("dbhost", "no such host")),
       {"dbhost:5432", "127.0.0.1:5433", "-", "127.0.0.1:5433", "localhost:5433", "127.0.0.1:5432", "-", "-"}},
      {"refused removes the same host and port only", 1, FromDialError(refused, "127.0.0.1:5433"),
       {"dbhost:5432", "127.0.0.1:5433", "dbhost:6432", "-", "localhost:5433", "127.0.0.1:5432", "-",
        "dbhost:5432"}},
      {"refused behind a URL request", 1, MakeUrlError("GET", "http://127.0.0.1:5433/", refused),
       {"dbhost:5432", "127.0.0.1:5433", "dbhost:6432", "-", "localhost:5433", "127.0.0.1:5432", "-",
        "dbhost:5432"}},
      {"an operation error without a cause removes nothing", 1, MakeNetOpError("dial", "x", std::nullopt),
       {"dbhost:5432", "127.0.0.1:5433", "dbhost:6432", "127.0.0.1:5433", "localhost:5433", "127.0.0.1:5432",
        "-", "dbhost:5432"}},
      {"a timeout removes nothing", 1,
       FromDialError(core::Error("dial tcp 127.0.0.1:5433: i/o timeout"), "127.0.0.1:5433"),
       {"dbhost:5432", "127.0.0.1:5433", "dbhost:6432", "127.0.0.1:5433", "localhost:5433", "127.0.0.1:5432",
        "-", "dbhost:5432"}},
      {"a server's refusal (not a network error) removes nothing", 1,
       core::Error("connection refused by pg_hba.conf", "28000"),
       {"dbhost:5432", "127.0.0.1:5433", "dbhost:6432", "127.0.0.1:5433", "localhost:5433", "127.0.0.1:5432",
        "-", "dbhost:5432"}},
  };
  for (auto& c : cases) {
    auto list = fresh();
    PruneEndpoints(list, c.index, c.err);
    std::vector<std::string> got;
    // The null check must come first, since index 6 is null in every case even when nothing is
    // pruned.
    for (auto& e : list) got.push_back(e ? (*e)["host"] + ":" + (*e)["port"] : "-");
    EXPECT_THAT(got, ElementsAreArray(c.want)) << c.name;
  }
}

TEST(FromDialError, LookupCodeBecomesDnsError) {
  // The error code selects the lookup case, and the DNS error is nested as the cause of a network
  // operation error, the shape PruneEndpoints is given in its DNS case.
  auto err = FromDialError(core::Error("dial tcp: lookup nohost.invalid: no such host", "EAI_NONAME"),
                           "nohost.invalid:5432");
  const auto* op = err.As<NetOpError>();
  ASSERT_NE(op, nullptr);
  // Both this check and the next must abort on failure, because the lines after them dereference
  // the cause and its DNS part.
  ASSERT_TRUE(op->cause.has_value());
  ASSERT_NE(op->cause->As<DnsError>(), nullptr);
  // The name carries no port, so it can be compared with a candidate's host.
  EXPECT_EQ(op->cause->As<DnsError>()->name, "nohost.invalid");
  // The type name is that of the outer error, and wrapping leaves the original text unchanged.
  EXPECT_EQ(ErrorTypeName(err), "NetOpError");
  EXPECT_EQ(err.text(), "dial tcp: lookup nohost.invalid: no such host");
}

TEST(Masking, PasswordsNeverShown) {
  // Three asterisks stand for a missing or empty password and four for a non-empty one, so a log
  // reader can tell the two apart without seeing the value.
  EXPECT_EQ(LoggingDSN({{"user", "u"}, {"host", "h"}, {"port", "5432"}, {"db", "d"}}, true), "u:***@h:5432/d");
  EXPECT_EQ(LoggingDSN({{"user", "u"}, {"pass", kSecret}, {"host", "h"}}, true), "u:****@h:/");
  // With the flag off the password appears in clear, so text built this way must stay out of the
  // logs.
  EXPECT_EQ(LoggingDSN({{"user", "u"}, {"pass", kSecret}}, false), std::string("u:") + kSecret + "@:/");
  EXPECT_EQ(LoggingDSN({}, true), ":***@:/");
  EXPECT_EQ(MaskPass({{"pass", ""}, {"user", "u"}}), (Creds{{"pass", "***"}, {"user", "u"}}));
  EXPECT_EQ(MaskPass({{"pass", "x"}}), (Creds{{"pass", "****"}}));
  // Masking adds no password key where there was none, unlike LoggingDSN, which prints "***" in
  // that case.
  EXPECT_EQ(MaskPass({{"user", "u"}}), (Creds{{"user", "u"}}));
  // Keys come out sorted whatever order they were given in, and no values are included.
  EXPECT_EQ(KeySummary({{"user", "u"}, {"port", "1"}, {"pass", ""}, {"host", "h"}, {"db", "d"}}),
            "(db,host,pass*,port,user)");
  EXPECT_EQ(KeySummary({}), "()");
}

TEST(LogLines, SuccessAndFailure) {
  // Has to exist before the first logging call, or that call's line would not be captured.
  testlib::LogCapture log(6);
  Creds c{{"user", "u"}, {"pass", kSecret}, {"host", "h"}, {"port", "1"}, {"db", "postgres"}};
  // Variation 0 with an unchanged database name is the plain case: neither the variation number
  // nor the original database is mentioned.
  LogConnSuccess(c, 0, "postgres", "");
  LogConnSuccess(c, 3, "app", " forcing SSL");
  // An empty original name differs from "postgres", so it is reported, spelled "<empty>" to remain
  // visible.
  LogConnSuccess(c, 1, "", "");
  // The first text goes before the masked credentials and the second after the error, with the
  // error's type name and message in between.
  LogConnFailure("connection failed for ", "; will try up to 2 variations to find usable connection parameters", c,
                 FromDialError(core::ErrnoError("dial tcp h:1: connect", ECONNREFUSED), "h:1"));
  auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_THAT(lines[0], HasSubstr("authenticated with creds u:****@h:1/postgres"));
  EXPECT_THAT(lines[0], Not(HasSubstr("variation")));
  EXPECT_THAT(lines[1], HasSubstr("(variation 3) authenticated with creds u:****@h:1/postgres (original db was app) forcing SSL"));
  EXPECT_THAT(lines[2], HasSubstr("(original db was <empty>)"));
  EXPECT_THAT(lines[3], HasSubstr("connection failed for u:****@h:1/postgres with NetOpError: dial tcp h:1: connect: "
                                  "Connection refused; will try up to 2 variations"));
  // Covers the failure line as well as the successes, since both kinds print credentials.
  for (auto& l : lines) EXPECT_THAT(l, Not(HasSubstr(kSecret)));
}

}  // namespace
}  // namespace agents::common::candidates
