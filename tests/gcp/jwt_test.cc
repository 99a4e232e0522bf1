// jwt_test.cc: RS256 assertions checked by `openssl dgst -verify`.
#include "gcp/jwt.h"

#include <gtest/gtest.h>

#include "core/json.h"
#include "gcp/test_key.h"

namespace gcp {
namespace {

using gcp_test::FromBase64Url;
using gcp_test::TestKey;

TEST(Jwt, AssertionVerifiesWithOpensslAndCarriesTheClaims) {
  const auto& key = TestKey::Get();
  // A fixed issue time makes the times exact: 1700000000 plus 3600 seconds is the expected exp of
  // 1700003600.
  AssertionClaims c{"agent@p.iam.gserviceaccount.com", "https://www.googleapis.com/auth/monitoring.read",
                    "http://127.0.0.1:1/token", "kid-1", core::WallTime(std::chrono::seconds(1700000000))};
  auto jwt = MakeAssertion(c, key.pem);
  ASSERT_TRUE(jwt) << jwt.error().text();
  EXPECT_TRUE(gcp_test::OpensslVerifies(*jwt, key.pub_file));

  size_t a = jwt->find('.'), b = jwt->rfind('.');
  auto header = core::Json::parse(FromBase64Url(jwt->substr(0, a)));
  auto claims = core::Json::parse(FromBase64Url(jwt->substr(a + 1, b - a - 1)));
  EXPECT_EQ(header["alg"], "RS256");
  EXPECT_EQ(header["typ"], "JWT");
  EXPECT_EQ(header["kid"], "kid-1");
  EXPECT_EQ(claims["iss"], c.issuer);
  EXPECT_EQ(claims["aud"], c.audience);
  EXPECT_EQ(claims["scope"], c.scope);
  EXPECT_EQ(claims["iat"], 1700000000);
  EXPECT_EQ(claims["exp"], 1700003600);
  EXPECT_EQ(jwt->find('='), std::string::npos);  // no padding in any part
}

// Guards against a signature that verifies whatever was signed.
TEST(Jwt, TamperedAssertionFailsVerification) {
  const auto& key = TestKey::Get();
  auto jwt = MakeAssertion({"x@y", "s", "aud", "", core::WallTime()}, key.pem);
  ASSERT_TRUE(jwt);
  std::string bad = *jwt;
  // Flips the low bit of the second character of the claims part. The length and the dots stay the
  // same, so only the signed content differs.
  bad[bad.find('.') + 2] ^= 1;
  EXPECT_FALSE(gcp_test::OpensslVerifies(bad, key.pub_file));
}

TEST(Jwt, KeysThatAreNotRsaPemAreRefused) {
  EXPECT_FALSE(SignRS256("not a key", "x"));
  EXPECT_FALSE(SignRS256("", "x"));
  std::string dir = gcp_test::TempDir("ec");
  // An EC key is well-formed PEM, so it gets past the cases above and tests the key type; the
  // exact error text below confirms that reason. The assertion stops the test if openssl wrote no
  // key, since a missing file would prove nothing about EC keys.
  ASSERT_EQ(std::system(("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " + dir +
                         "/ec.pem 2>/dev/null").c_str()),
            0);
  auto r = SignRS256(gcp_test::ReadFileText(dir + "/ec.pem"), "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "private key: not an RSA key");
}

TEST(Jwt, Base64UrlAlphabet) {
  // The bits of fb ff split into 62, 63 and 60, which are '-', '_' and '8'. Standard base64 would
  // give "+/8=", so this covers both replaced characters and the dropped padding.
  EXPECT_EQ(Base64Url("\xfb\xff"), "-_8");
  EXPECT_EQ(Base64Url(""), "");
}

}  // namespace
}  // namespace gcp
