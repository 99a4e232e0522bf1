// pgsql_test.cc: the PostgreSQL default flags, tweaked digests, query ids of
// digests, and the sensitive-text test.
#include <gtest/gtest.h>

#include <string>

#include "core/digest/pgsql/pgsql.h"
#include "core/digest/pgsql/sensitive.h"
#include "core/ident/ident.h"

namespace core::digest::pgsql {
namespace {

TEST(PgsqlDigest, DefaultsAndTweaks) {
  EXPECT_EQ(DigestFlags(), 0x4014u);
  std::string q = "SELECT t_deadbeef01 FROM x WHERE y = $1 AND z = NULL";
  EXPECT_EQ(Digest(q).digest, "select t_? from x where y=? and z=?");
  SetDigestFlags(0xC014);
  q = "SELECT t_deadbeef01 FROM x WHERE y = $1";
  EXPECT_EQ(Digest(q).digest, "select t_deadbeef? from x where y=?");
  SetDigestFlags(kDefaultFlags);
  q = "SELECT NULL, $1";
  EXPECT_EQ(TweakedDigest(q, Flag::digestAllNulls, Flag::digestParameterPlaceholders).digest, "select ?, $?");
  EXPECT_EQ(DigestFlags(), 0x4014u);
}

TEST(PgsqlDigest, QueryIdIsTheFirstEightBytesOfTheDigestMd5) {
  std::string q = "SELECT * FROM users WHERE id = 42";
  DigestResult d = Digest(q);
  ASSERT_EQ(d.digest, "select * from users where id=?");
  // md5("select * from users where id=?") = 2372fb123b18a108...
  EXPECT_EQ(core::ident::Hex(core::ident::IDFromString(d.digest)), "2372fb123b18a108");
}

TEST(QueryTextMayContainSensitiveData, Table) {
  struct Case {
    std::string verb, digest;
    bool want;
  } cases[] = {
      {"alter", "alter user bob with password ?", true},
      {"create", "create user bob password ?", true},
      {"update", "update users set password=?", false},
      {"alter", "alter user bob valid until ?", false},
      // PostgreSQL's own forms: ROLE, and USER MAPPING options.
      {"alter", "alter role bob with encrypted password ?", true},
      {"create", "create role bob login password ?", true},
      {"create", "create user mapping for bob server s options (user ?, password ?)", true},
      {"alter", "alter user mapping for bob server s options (set password ?)", true},
      {"create", "create table password (a int)", false},
      {"select", "select alter user password", false},
      {"", "alter user bob password ?", false},
      // Fault: only the first statement's verb was looked at, so a password set
      // by a later statement, or with a comment between the two words, was sent
      // with the sample text.
      {"begin", "begin; alter user bob password ?; commit", true},
      {"set", "set role admin;alter role app with password ?", true},
      {"select", "select ?; create role r login password ?", true},
      {"alteruser", "alteruser bob password ?", true},
      {"createrole", "createrole r password ?", true},
      {"select", "select ?; alterrole bob password ?", true},
      {"begin", "begin; alter user bob valid until ?", false},
      {"select", "select ?; alter table t add password text", false},
      {"select", "select ?; select alter user password", false},
  };
  for (const auto& c : cases) EXPECT_EQ(QueryTextMayContainSensitiveData(c.verb, c.digest), c.want) << c.digest;
  // From the text, as the sampler and the slow-log parser see it.
  for (std::string text : {"BEGIN; ALTER USER bob PASSWORD 'secret'; COMMIT", "ALTER/**/ROLE bob PASSWORD 'secret'",
                           "SET search_path = x;\nCREATE ROLE r LOGIN PASSWORD 'secret'"}) {
    DigestResult d = Digest(text);
    EXPECT_TRUE(QueryTextMayContainSensitiveData(d.verb, d.digest)) << d.digest;
  }
}

// Fault: a password inside a connection string is a string literal, which the
// digest masks, so only role statements were caught and these texts went out
// with their samples.
TEST(QueryTextMayContainSensitiveData, ConnectionStringsWithPasswords) {
  struct Case {
    std::string text;
    bool want;
  } cases[] = {
      {"ALTER SYSTEM SET primary_conninfo = 'host=p user=rep password=s3cret'", true},
      {"alter system set primary_conninfo to 'postgresql://rep:s3cret@p:5432/db'", true},
      {"ALTER SYSTEM SET primary_conninfo = 'host=p user=rep PassWord = ''s3 cret'''", true},
      {"CREATE SUBSCRIPTION s CONNECTION 'host=p password=x' PUBLICATION pub", true},
      {"ALTER SUBSCRIPTION s CONNECTION 'postgres://u:x@p/db'", true},
      {"SELECT dblink_connect('c', 'dbname=d password=x')", true},
      {"SELECT * FROM dblink('host=p password=x', 'SELECT 1') AS t(a int)", true},
      {"BEGIN; ALTER SYSTEM SET primary_conninfo = 'password=x'; COMMIT", true},
      // No password in the string: the text is kept.
      {"ALTER SYSTEM SET primary_conninfo = 'host=p user=rep'", false},
      {"ALTER SYSTEM SET primary_conninfo = 'postgresql://rep@p/db'", false},
      {"SELECT dblink_connect('c', 'myserver')", false},
      {"ALTER SUBSCRIPTION s CONNECTION 'postgresql://u@p:5432/db'", false},
      // Other statements keep their texts, as before.
      {"SELECT * FROM users WHERE password = 'x'", false},
      {"SELECT 'https://u:x@example.invalid/'", false},
  };
  for (const auto& c : cases) {
    std::string buf = c.text;  // the digester writes into its input
    DigestResult d = Digest(buf);
    EXPECT_EQ(QueryTextMayContainSensitiveData(d.verb, d.digest, c.text), c.want) << c.text << " -> " << d.digest;
  }
}

}  // namespace
}  // namespace core::digest::pgsql
