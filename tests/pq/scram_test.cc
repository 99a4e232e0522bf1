// scram_test.cc: the SCRAM-SHA-256 client against RFC 7677's example and the
// table of refused server messages.
#include "pq/scram/scram.h"

#include <gtest/gtest.h>

#include "core/clock.h"
#include "pq/alloc_track.h"

namespace pq::scram {
namespace {

// The nonce opens with the 20 characters rfcClient() sends, and the count comes last, so later
// tests can cut the text after its final "i=" and append another count.
constexpr const char* kServerFirst =
    "r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096";

// Fixes the nonce so that replies and proofs can be compared byte for byte; a client without
// SetNonce draws its own. It returns a new client for each call, which the tables need because a
// finished client takes no further steps.
Client rfcClient() {
  Client c(Sha256(), "user", "pencil");
  c.SetNonce("rOprNGfwEbeRWgbNEkqO");
  return c;
}

TEST(ScramTest, Rfc7677Vector) {
  Client c = rfcClient();
  EXPECT_FALSE(c.Step({}));
  EXPECT_EQ(c.Out(), "n,,n=user,r=rOprNGfwEbeRWgbNEkqO");
  EXPECT_FALSE(c.Step(kServerFirst));
  ASSERT_EQ(c.Err(), nullptr);
  // "biws" is base64 of "n,,", the header that opened the first message, so the two replies must
  // agree. The proof covers the exact nonce, salt and count of kServerFirst: changing any of them
  // changes it.
  EXPECT_EQ(c.Out(),
            "c=biws,r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,"
            "p=dHzbZapWIk4jUhN+Ute9ytag9zjfMHgsqmmiz7AndVQ=");
  // True marks the end of the exchange, not its success: refused messages return true as well, so
  // Err() has to be read to tell the two apart.
  EXPECT_TRUE(c.Step("v=6rriTRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl95G4="));
  EXPECT_EQ(c.Err(), nullptr);
  EXPECT_TRUE(c.Out().empty());
  // After the third step nothing runs.
  EXPECT_FALSE(c.Step("v=x"));
  EXPECT_TRUE(c.Out().empty());
  EXPECT_EQ(c.Err(), nullptr);
}

TEST(ScramTest, UserNameEscapingAndDrawnNonces) {
  Client a(Sha256(), "a=b,c", "p");
  a.Step({});
  std::string out(a.Out());
  // A comma separates fields and "=" starts an escape, so a=b,c travels as a=3Db=2Cc. The check is
  // fatal because the substr below would throw on a shorter text.
  ASSERT_TRUE(out.starts_with("n,,n=a=3Db=2Cc,r=")) << out;
  std::string nonce = out.substr(std::string("n,,n=a=3Db=2Cc,r=").size());
  // Sixteen bytes in base64 make 24 characters: five full groups of three bytes, then one byte
  // that is written as two characters and "==".
  EXPECT_EQ(nonce.size(), 24u);
  EXPECT_TRUE(nonce.ends_with("=="));
  Client b(Sha256(), "a=b,c", "p");
  b.Step({});
  EXPECT_NE(std::string(b.Out()), out);
}

TEST(ScramTest, ServerNonceEqualToClientNonceIsAccepted) {
  Client c = rfcClient();
  c.Step({});
  // The prefix check takes the client's nonce with nothing added to it.
  c.Step("r=rOprNGfwEbeRWgbNEkqO,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096");
  EXPECT_EQ(c.Err(), nullptr);
}

TEST(ScramTest, RefusedServerFirstMessages) {
  struct Case {
    std::string in;
    std::string err;
  };
  // Each message is meant to get as far as the check it names: "m=ext" still has three fields, so
  // it passes the count and fails as a nonce. "0000" and "40x6" are as long as "4096", so a test
  // of length alone would let them by.
  std::vector<Case> cases = {
      {"r=rOprNGfwEbeRWgbNEkqO,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096,x=1",
       "expected 3 fields in first SCRAM-SHA-256 server message, got 4: "
       "\"r=rOprNGfwEbeRWgbNEkqO,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096,x=1\""},
      {"m=ext,r=rOprNGfwEbeRWgbNEkqO,s=W22ZaJ0SNY7soEsUEjb6gQ==",
       "server sent an invalid SCRAM-SHA-256 nonce: \"m=ext\""},
      {"r=rOprNGfwEbeRWgbNEkqOxyz,s=abc,i=4096", "server sent an invalid SCRAM-SHA-256 salt: \"s=abc\""},
      {"r=rOprNGfwEbeRWgbNEkqOxyz,t=abcd,i=4096", "server sent an invalid SCRAM-SHA-256 salt: \"t=abcd\""},
      {"r=rOprNGfwEbeRWgbNEkqOxyz,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=100",
       "server sent an invalid SCRAM-SHA-256 iteration count: \"i=100\""},
      {"r=someoneelse,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096",
       "server SCRAM-SHA-256 nonce is not prefixed by client nonce: got \"someoneelse\", "
       "want \"rOprNGfwEbeRWgbNEkqO\"+\"...\""},
      {"r=rOprNGfwEbeRWgbNEkqOxyz,s=!!!!,i=4096",
       "cannot decode SCRAM-SHA-256 salt sent by server: \"s=!!!!\""},
      {"r=rOprNGfwEbeRWgbNEkqOxyz,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=40x6",
       "server sent an invalid SCRAM-SHA-256 iteration count: \"i=40x6\""},
      // A count must be positive: 0 and negative counts would skip the
      // password stretching altogether.
      {"r=rOprNGfwEbeRWgbNEkqOxyz,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=0000",
       "server sent an invalid SCRAM-SHA-256 iteration count: \"i=0000\""},
      {"r=rOprNGfwEbeRWgbNEkqOxyz,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=-4096",
       "server sent an invalid SCRAM-SHA-256 iteration count: \"i=-4096\""},
      {"r=rOprNGfwEbeRWgbNEkqOxyz,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=99999999999999999999",
       "server sent an invalid SCRAM-SHA-256 iteration count: \"i=99999999999999999999\""},
  };
  for (auto& c : cases) {
    Client cl = rfcClient();
    cl.Step({});
    EXPECT_TRUE(cl.Step(c.in)) << c.in;
    ASSERT_NE(cl.Err(), nullptr) << c.in;
    EXPECT_EQ(cl.Err()->text(), c.err);
    EXPECT_TRUE(cl.Out().empty());
    // A failed step is final.
    EXPECT_FALSE(cl.Step("v=x"));
    // Still the first failure's text: the later "v=x" neither clears nor replaces it.
    EXPECT_EQ(cl.Err()->text(), c.err);
  }
}

TEST(ScramTest, PositiveIterationCountIsAccepted) {
  Client cl = rfcClient();
  cl.Step({});
  cl.Step("r=rOprNGfwEbeRWgbNEkqOxyz,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=+4096");
  EXPECT_EQ(cl.Err(), nullptr);
}

TEST(ScramTest, RefusedServerFinalMessages) {
  struct Case {
    std::string in;
    std::string err;
  };
  // The signature ending in "5=" differs from the right one only in base64's unused bits: "4" is
  // 111000, "5" is 111001, and 32 bytes leave the last two bits spare. A lenient decoder would
  // yield equal bytes, yet it must be refused.
  std::vector<Case> cases = {
      {"e=invalid-proof", "SCRAM-SHA-256 authentication error: invalid-proof"},
      {"v=6rriTRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl95G4=,x=1",
       "unsupported SCRAM-SHA-256 final message from server: "
       "\"v=6rriTRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl95G4=,x=1\""},
      {"x=1", "unsupported SCRAM-SHA-256 final message from server: \"x=1\""},
      {"v=6rriTRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl95G5=",
       "cannot authenticate SCRAM-SHA-256 server signature: \"6rriTRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl95G5=\""},
      {"v=", "cannot authenticate SCRAM-SHA-256 server signature: \"\""},
  };
  for (auto& c : cases) {
    Client cl = rfcClient();
    cl.Step({});
    // A good server-first message has to be taken before the final one, so that the error can come
    // only from the case's own text.
    cl.Step(kServerFirst);
    ASSERT_EQ(cl.Err(), nullptr);
    EXPECT_TRUE(cl.Step(c.in));
    ASSERT_NE(cl.Err(), nullptr) << c.in;
    EXPECT_EQ(cl.Err()->text(), c.err);
  }
}

}  // namespace
}  // namespace pq::scram

namespace pq::scram {
namespace {

// A hostile server's iteration count pins a processor for as long as it
// likes unless a ceiling refuses it before any work.
TEST(ScramTest, IterationCountAboveTheCeilingIsRefused) {
  // The first count is one above the ceiling of 1000000. The last is the largest signed 64-bit
  // value: it still reads as a number and gets the ceiling's error, while the twenty nines in the
  // earlier table are refused as an invalid count.
  for (std::string count : {"1000001", "2147483647", "9223372036854775807"}) {
    Client c = rfcClient();
    c.Step({});
    std::string first = std::string(kServerFirst);
    first = first.substr(0, first.rfind("i=") + 2) + count;
    EXPECT_TRUE(c.Step(first)) << count;
    ASSERT_NE(c.Err(), nullptr) << count;
    EXPECT_EQ(c.Err()->text(), "server asked for " + count +
                                   " SCRAM-SHA-256 iterations; more than 1000000 are refused");
  }
}

// The connect limit bounds the computation too, read from the clock given.
TEST(ScramTest, DeadlineStopsTheSaltingWork) {
  core::FakeClock clock;
  Client c = rfcClient();
  // The deadline is the clock's present reading, so it has already come when the salting starts.
  // The clock is declared before the client and therefore outlives it.
  c.SetDeadline(clock.Steady(), clock);
  c.Step({});
  std::string first = std::string(kServerFirst);
  // 100000 lies under the ceiling of 1000000, so the refusal must come from the deadline.
  first = first.substr(0, first.rfind("i=") + 2) + "100000";
  EXPECT_TRUE(c.Step(first));
  ASSERT_NE(c.Err(), nullptr);
  EXPECT_TRUE(c.Err()->Is(core::ErrTimeout())) << c.Err()->text();
}

// A server-first message of megabytes must not come back whole in the error.
TEST(ScramTest, EchoedServerTextIsClipped) {
  Client c = rfcClient();
  c.Step({});
  // Three fields pass the count, and the nonce then fails the prefix check, whose error quotes it.
  // Its length is 1 + 2097152 = 2097153 bytes, the figure expected below.
  std::string huge = "r=x" + std::string(2 << 20, 'a') + ",s=abcd,i=4096";
  EXPECT_TRUE(c.Step(huge));
  ASSERT_NE(c.Err(), nullptr);
  EXPECT_LT(c.Err()->text().size(), 2048u);
  EXPECT_NE(c.Err()->text().find("... (2097153 bytes)"), std::string::npos);
}

// A server message of nothing but separators is refused for its field count
// without costing a view per field: the messages may be up to a gigabyte.
TEST(ScramTest, SeparatorFloodCostsNoMoreThanItsSize) {
  // 1048576 commas separate 1048577 empty fields, the number the first case expects in its error.
  const std::string flood(1 << 20, ',');
  struct Case {
    const char* name;
    int step;  // the step given the flood
    std::string in;
    std::string err_prefix;
  };
  std::vector<Case> cases = {
      {"server-first", 2, flood, "expected 3 fields in first SCRAM-SHA-256 server message, got 1048577: "},
      {"server-final", 3, "v=" + flood, "unsupported SCRAM-SHA-256 final message from server: "},
      {"server-final error", 3, "e=x" + flood, "unsupported SCRAM-SHA-256 final message from server: "},
  };
  for (auto& c : cases) {
    Client cl = rfcClient();
    cl.Step({});
    if (c.step == 3) {
      cl.Step(kServerFirst);
      ASSERT_EQ(cl.Err(), nullptr) << c.name;
    }
    // Reset directly before the measured step, so that building the megabyte message and the
    // earlier steps don't count.
    pqtest::ResetLargestAllocation();
    EXPECT_TRUE(cl.Step(c.in)) << c.name;
    // The message's own copy in the AuthMessage is the largest allowed.
    EXPECT_LE(pqtest::LargestAllocation(), c.in.size() + 4096) << c.name;
    ASSERT_NE(cl.Err(), nullptr) << c.name;
    EXPECT_TRUE(cl.Err()->text().starts_with(c.err_prefix)) << c.name << ": " << cl.Err()->text();
  }
}

}  // namespace
}  // namespace pq::scram
