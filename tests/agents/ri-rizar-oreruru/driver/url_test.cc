// Connection URLs and the pieces of the connection pass that need no server.
#include <gtest/gtest.h>

#include "agents/ri-rizar-oreruru/driver/driver.h"
#include "pq/error.h"
#include "pq/settings.h"

namespace drv = agents::ri_rizar_oreruru::driver;

namespace {

TEST(ConnectionURL, Table) {
  struct Case {
    drv::Creds creds;
    bool bouncer;
    std::string want;
  } cases[] = {
      {{{"user", "bob"}, {"pass", "pw"}, {"host", "db1"}, {"port", "5432"}, {"db", "app"}}, false,
       "postgres://bob:pw@db1:5432/app?sslmode=disable&statement_timeout=10000"},
      {{{"user", "bob"}, {"host", "::1"}, {"port", "5432"}}, false,
       "postgres://bob:@[::1]:5432?sslmode=disable&statement_timeout=10000"},
      {{{"user", "bob"}, {"host", "h"}, {"port", "1"}, {"db", "pgbouncer"}}, true,
       "postgres://bob:@h:1/pgbouncer?sslmode=disable"},
      // TLS only when asked for exactly, with a mode that is not "disable".
      {{{"host", "h"}, {"port", "1"}, {"sslEnabled", "true"}, {"sslMode", "disable"}}, false,
       "postgres://:@h:1?sslmode=disable&statement_timeout=10000"},
      {{{"host", "h"}, {"port", "1"}, {"sslEnabled", "true"}}, false,
       "postgres://:@h:1?sslmode=disable&statement_timeout=10000"},
      {{{"host", "h"}, {"port", "1"}, {"sslEnabled", "yes"}, {"sslMode", "verify-full"}}, false,
       "postgres://:@h:1?sslmode=disable&statement_timeout=10000"},
      {{{"host", "h"}, {"port", "1"}, {"sslEnabled", "true"}, {"sslMode", "verify-full"},
        {"sslCA", "/etc/ca b.pem"}, {"sslCert", ""}, {"sslKey", "/k"}},
       false,
       "postgres://:@h:1?sslkey=%2Fk&sslmode=verify-full&sslrootcert=%2Fetc%2Fca+b.pem&"
       "statement_timeout=10000"},
      {{{"user", "a@b"}, {"pass", "p@:/+% x"}, {"host", "h"}, {"port", "1"}, {"db", "my db/x"}}, false,
       "postgres://a%40b:p%40%3A%2F%2B%25%20x@h:1/my%20db%2Fx?sslmode=disable&statement_timeout=10000"},
      // A socket folder: its slashes must not end the host.
      {{{"user", "bob"}, {"host", "/var/run/postgresql"}, {"port", "5432"}, {"db", "app"}}, false,
       "postgres://bob:@%2Fvar%2Frun%2Fpostgresql:5432/app?sslmode=disable&statement_timeout=10000"},
  };
  for (const auto& c : cases) EXPECT_EQ(drv::ConnectionURL(c.creds, c.bouncer), c.want);
}

// Whatever the bytes, the client's decoder gives back what was put in.
TEST(ConnectionURL, ReadsBackThroughTheClient) {
  const std::vector<std::string> texts = {"p@ss:w/rd+%41", "plain", "  ", "ä€", "a&b=c?d#e", "\\'\""};
  for (const auto& t : texts) {
    drv::Creds c{{"user", t}, {"pass", t}, {"host", "::1"}, {"port", "5432"}, {"db", t},
                 {"sslEnabled", "true"}, {"sslMode", "verify-ca"}, {"sslCA", "/x/" + t}};
    auto kv = pq::ParseURL(drv::ConnectionURL(c, false));
    ASSERT_TRUE(kv.ok()) << t << ": " << kv.error().text();
    pq::Values v;
    ASSERT_TRUE(pq::ParseOpts(*kv, &v).ok()) << *kv;
    EXPECT_EQ(v["user"], t);
    EXPECT_EQ(v["password"], t);
    EXPECT_EQ(v["dbname"], t);
    EXPECT_EQ(v["host"], "::1");
    EXPECT_EQ(v["port"], "5432");
    EXPECT_EQ(v["sslmode"], "verify-ca");
    EXPECT_EQ(v["sslrootcert"], "/x/" + t);
    EXPECT_EQ(v["statement_timeout"], "10000");
  }
}

// Every host form reads back through the client as the host meant, with the
// port and the database where they belong: an IPv6 host bare, already
// bracketed or with a zone ("[::1]" once gave "[[::1]]" and a zone's bare '%'
// an escape error), and a socket folder (its slashes once ended the host, and
// the folder was read as the database).
TEST(ConnectionURL, HostFormsReadBackThroughTheClient) {
  struct Case {
    std::string host, want_host, want_url_host, want_address;
  } cases[] = {
      {"::1", "::1", "[::1]", "[::1]:5433"},
      {"[::1]", "::1", "[::1]", "[::1]:5433"},
      {"[2001:db8::5]", "2001:db8::5", "[2001:db8::5]", "[2001:db8::5]:5433"},
      {"fe80::1%lo", "fe80::1%lo", "[fe80::1%25lo]", "[fe80::1%lo]:5433"},
      {"[fe80::1%eth0]", "fe80::1%eth0", "[fe80::1%25eth0]", "[fe80::1%eth0]:5433"},
      // Already in URL form, zone escaped: escaped once, not twice ("%2525").
      {"[fe80::1%25eth0]", "fe80::1%eth0", "[fe80::1%25eth0]", "[fe80::1%eth0]:5433"},
      {"fe80::1%25eth0", "fe80::1%25eth0", "[fe80::1%2525eth0]", "[fe80::1%25eth0]:5433"},
      {"/var/run/postgresql", "/var/run/postgresql", "%2Fvar%2Frun%2Fpostgresql",
       "/var/run/postgresql/.s.PGSQL.5433"},
      {"/tmp/a b@d%x", "/tmp/a b@d%x", "%2Ftmp%2Fa%20b%40d%25x", "/tmp/a b@d%x/.s.PGSQL.5433"},
      {"/", "/", "%2F", "/.s.PGSQL.5433"},
      // A ':' in the folder belongs to the host, not to the port.
      {"/tmp/a:b", "/tmp/a:b", "%2Ftmp%2Fa%3Ab", "/tmp/a:b/.s.PGSQL.5433"},
      {"/run/pg:5432/x:", "/run/pg:5432/x:", "%2Frun%2Fpg%3A5432%2Fx%3A", "/run/pg:5432/x:/.s.PGSQL.5433"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    drv::Creds creds{{"user", "bob"}, {"host", c.host}, {"port", "5433"}, {"db", "app"}};
    std::string url = drv::ConnectionURL(creds, false);
    EXPECT_NE(url.find("@" + c.want_url_host + ":5433/app?"), std::string::npos) << url;
    auto kv = pq::ParseURL(url);
    ASSERT_TRUE(kv.ok()) << kv.error().text();
    pq::Values v;
    ASSERT_TRUE(pq::ParseOpts(*kv, &v).ok()) << *kv;
    EXPECT_EQ(v["host"], c.want_host);
    EXPECT_EQ(v["port"], "5433");
    EXPECT_EQ(v["dbname"], "app");
    EXPECT_EQ(pq::Network(v).address, c.want_address);
  }
}

// A host or port from the credentials cannot end the URL's authority and so
// bring settings of its own: "db/x?sslmode=disable&a=" once read back with TLS
// switched off and the host cut short. Each value either reads back whole in
// its own place, with the settings the credentials asked for, or the URL is
// refused (a port must be digits).
TEST(ConnectionURL, HostAndPortCannotBringSettings) {
  struct Case {
    std::string host, port;
    bool reads_back;
  } cases[] = {
      {"db.example.com/x?sslmode=disable&a=", "5432", true},
      {"db?sslmode=disable&application_name=x", "5432", true},
      {"db#frag", "5432", true},
      {"evil@db", "5432", true},
      {"[db]/?sslmode=disable&a=", "5432", true},
      {"::1]/?sslmode=disable&x=[", "5432", true},
      {"fe80::1%lo/?sslmode=disable&x=", "5432", true},
      {"db", "5432?sslmode=disable&a=", false},
      {"db", "5432/x?sslmode=disable#", false},
      {"db", "5432@h", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host + " port " + c.port);
    drv::Creds creds{{"user", "bob"},      {"pass", "pw"},          {"host", c.host},
                     {"port", c.port},     {"db", "app"},           {"sslEnabled", "true"},
                     {"sslMode", "verify-full"}, {"sslCA", "/etc/ca.pem"}};
    std::string url = drv::ConnectionURL(creds, false);
    auto kv = pq::ParseURL(url);
    if (!c.reads_back) {
      EXPECT_FALSE(kv.ok()) << url << " -> " << *kv;
      continue;
    }
    ASSERT_TRUE(kv.ok()) << url << ": " << kv.error().text();
    pq::Values v;
    ASSERT_TRUE(pq::ParseOpts(*kv, &v).ok()) << *kv;
    pq::Values want{{"dbname", "app"},      {"host", c.host},        {"password", "pw"},
                    {"port", c.port},       {"sslmode", "verify-full"}, {"sslrootcert", "/etc/ca.pem"},
                    {"statement_timeout", "10000"}, {"user", "bob"}};
    EXPECT_EQ(v, want) << url;
  }
}

// Errors of the connection pass name the password nowhere, yet a short
// password no longer garbles them: replaced inside every word, password "a"
// turned "failed" into "f****iled" in each message, and the replaced letters
// spelt it out.
TEST(MaskPassword, Table) {
  struct Case {
    std::string pass;
    std::string text;
    std::string want;
  } cases[] = {
      {"a", R"(pq: password authentication failed for user "bob")",
       R"(pq: password authentication failed for user "bob")"},
      {"a", R"(parse "postgres://bob:a@h:5432/app": invalid port)",
       R"(parse "postgres://bob:****@h:5432/app": invalid port)"},
      {"a", R"(user "a" with password=a and a)", R"(user "****" with password=**** and ****)"},
      {"pass", "password authentication failed; pass:pass", "password authentication failed; ****:****"},
      {"secret", "secret", "****"},
      {"secret", "no secrets here: topsecret", "no secrets here: topsecret"},
      // Written percent-encoded in the URL, decoded elsewhere.
      {"p@ss:w/rd", R"(postgres://u:p%40ss%3Aw%2Frd@h:1 and "p@ss:w/rd")", R"(postgres://u:****@h:1 and "****")"},
      // A password whose ends are no letters stands on its own anywhere.
      {"!!", "a!!b", "a****b"},
      {"-x-", "a-x-b", "a****b"},
      {"\xc3\xa9", "caf\xc3\xa9 \"\xc3\xa9\"", "caf\xc3\xa9 \"****\""},
      {"", "anything at all", "anything at all"},
  };
  for (const auto& c : cases) {
    drv::Creds creds{{"user", "u"}, {"pass", c.pass}, {"host", "h"}, {"port", "1"}};
    EXPECT_EQ(drv::MaskPassword(c.text, drv::ConnectionURL(creds, false)), c.want) << c.pass << ": " << c.text;
  }
}

TEST(RetryDatabaseNames, Table) {
  using V = std::vector<std::string>;
  EXPECT_EQ(drv::RetryDatabaseNames({{"db", "app"}, {"user", "bob"}}), (V{"", "quorvantide", "test", "postgres"}));
  EXPECT_EQ(drv::RetryDatabaseNames({{"db", "bob"}, {"user", "bob"}}), (V{"quorvantide", "test", "postgres"}));
  EXPECT_EQ(drv::RetryDatabaseNames({{"user", "bob"}}), (V{"quorvantide", "test", "postgres"}));
}

core::Error serverErr(std::string code, std::string msg) {
  auto pe = std::make_shared<pq::Error>();
  pe->Code = pq::ErrorCode(code);
  pe->Message = msg;
  return core::Error::WithPayload("pq: " + msg, pe);
}

// Servers from 14 on say "no encryption" where older ones said "SSL off":
// both must lead to the forced-TLS attempt.
TEST(SslOffRejection, OldAndNewServerTexts) {
  EXPECT_TRUE(drv::IsSslOffRejection(serverErr(
      "28000", R"(pg_hba.conf rejects connection for host "127.0.0.1", user "u", database "d", SSL off)")));
  EXPECT_TRUE(drv::IsSslOffRejection(serverErr(
      "28000", R"(pg_hba.conf rejects connection for host "127.0.0.1", user "u", database "d", no encryption)")));
  EXPECT_FALSE(drv::IsSslOffRejection(serverErr("28000", "password authentication failed for user \"u\"")));
  EXPECT_FALSE(drv::IsSslOffRejection(serverErr("28P01", "no encryption")));
  EXPECT_FALSE(drv::IsSslOffRejection(core::Error("dial tcp: no encryption")));
}

TEST(Verifiers, KnownValues) {
  // "md5" and the md5 of "secret" + "quorvantide".
  EXPECT_EQ(drv::Md5Verifier("secret", "quorvantide"), "md522e44e2628edfaeaefc9191af5e029ea");
  EXPECT_NE(drv::Md5Verifier("secret", "quorvantide"), drv::Md5Verifier("secret", "other"));
  // The example salt of RFC 7677 with password "pencil" and 4096 rounds.
  std::string salt = "\x5b\x6d\x99\x68\x9d\x12\x35\x8e\xec\xa0\x4b\x14\x12\x36\xfa\x81";
  auto v = drv::ScramVerifier("pencil", salt, 4096);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(*v,
            "SCRAM-SHA-256$4096:W22ZaJ0SNY7soEsUEjb6gQ==$WG5d8oPm3OtcPnkdi4Uo7BkeZkBFzpcXkuLmtbsT4qY=:"
            "wfPLwcE6nTWhTAmQ7tl2KeoiWGPlZqQxSrmfPwDl2dU=");
  auto r1 = drv::ScramVerifier("pencil");
  auto r2 = drv::ScramVerifier("pencil");
  ASSERT_TRUE(r1.ok() && r2.ok());
  EXPECT_NE(*r1, *r2) << "a fresh salt each time";
  EXPECT_EQ(r1->find("pencil"), std::string::npos);
}

}  // namespace
