// settings_test.cc: defaults, the PG* environment, connection strings, URLs,
// the password file and the injection cases of settings from outside.
#include "pq/settings.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace pq {
namespace {

const std::vector<std::string> kNoEnv;

core::Result<Values> resolve(std::string_view dsn, const std::vector<std::string>& env = kNoEnv) {
  auto c = NewConnectorWithEnv(dsn, env);
  if (!c) return c.error();
  return c->opts;
}

std::string get(const Values& v, const std::string& k) {
  auto it = v.find(k);
  return it == v.end() ? "<absent>" : it->second;
}

TEST(SettingsTest, Defaults) {
  PgBouncerMode = false;
  auto v = resolve("user=bob");
  ASSERT_TRUE(v.ok()) << v.error().text();
  EXPECT_EQ(get(*v, "host"), "localhost");
  EXPECT_EQ(get(*v, "port"), "5432");
  EXPECT_EQ(get(*v, "extra_float_digits"), "2");
  EXPECT_EQ(get(*v, "client_encoding"), "UTF8");
  EXPECT_EQ(get(*v, "datestyle"), "ISO, MDY");
  EXPECT_EQ(get(*v, "sslmode"), "<absent>");
  EXPECT_EQ(get(*v, "user"), "bob");
  EXPECT_EQ(get(*v, "password"), "<absent>");

  auto u = resolve("");
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(get(*u, "user"), *UserCurrent());
}

// Also guards the two-exchange parameterised statement that a transaction
// pool could split across server sessions: one exchange by default there.
TEST(SettingsTest, PgBouncerModeDefaults) {
  PgBouncerMode = true;
  auto v = resolve("user=bob");
  auto w = resolve("user=bob extra_float_digits=3 binary_parameters=no");
  PgBouncerMode = false;
  auto off = resolve("user=bob");
  ASSERT_TRUE(v.ok() && w.ok() && off.ok());
  EXPECT_EQ(get(*v, "extra_float_digits"), "<absent>");
  EXPECT_EQ(get(*v, "binary_parameters"), "yes");
  EXPECT_EQ(get(*w, "extra_float_digits"), "3");
  EXPECT_EQ(get(*w, "binary_parameters"), "no");
  EXPECT_EQ(get(*off, "extra_float_digits"), "2");
  EXPECT_EQ(get(*off, "binary_parameters"), "<absent>");
}

TEST(SettingsTest, Environment) {
  std::vector<std::string> env = {"PGHOST=envhost", "PGPORT=6000",    "PGUSER=envuser",
                                  "PGAPPNAME=app",   "pghost=ignored", "PGTZ=UTC",
                                  "PGCONNECT_TIMEOUT=7", "HOME=/nowhere", "PGGEQO=on"};
  auto v = resolve("user=strong", env);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(get(*v, "host"), "envhost");
  EXPECT_EQ(get(*v, "port"), "6000");
  EXPECT_EQ(get(*v, "user"), "strong");
  EXPECT_EQ(get(*v, "application_name"), "app");
  EXPECT_EQ(get(*v, "timezone"), "UTC");
  EXPECT_EQ(get(*v, "connect_timeout"), "7");
  EXPECT_EQ(get(*v, "geqo"), "on");

  for (std::string var : {"PGHOSTADDR", "PGSERVICE", "PGSERVICEFILE", "PGREALM", "PGREQUIRESSL",
                          "PGSSLCRL", "PGREQUIREPEER", "PGKRBSRVNAME", "PGGSSLIB", "PGSYSCONFDIR",
                          "PGLOCALEDIR"}) {
    auto r = resolve("user=x", {"PGHOST=h", var + "=1"});
    ASSERT_FALSE(r.ok()) << var;
    EXPECT_EQ(r.error().text(), "setting " + var + " not supported");
  }
}

TEST(SettingsTest, ConnectionStrings) {
  struct Case {
    std::string dsn;
    std::vector<std::pair<std::string, std::string>> want;
    std::string err;
  };
  std::vector<Case> cases = {
      {R"(application_name='a b\'c')", {{"application_name", "a b'c"}}, ""},
      {R"(application_name=a\ b)", {{"application_name", "a b"}}, ""},
      {R"(password='x\\y' user=u)", {{"password", R"(x\y)"}}, ""},
      {"password= user=u", {{"password", "user=u"}}, ""},
      {"password='' user=u", {{"password", ""}, {"user", "u"}}, ""},
      {"host = db port=5432", {{"host", "db"}, {"port", "5432"}}, ""},
      {"host db", {}, "missing \"=\" after \"host\" in connection info string\""},
      {"host", {}, "missing \"=\" after \"host\" in connection info string\""},
      {"dbname='abc", {}, "unterminated quoted string literal in connection string"},
      {R"(dbname='abc\)", {}, "unterminated quoted string literal in connection string"},
      {R"(dbname=abc\)", {}, "missing character after backslash"},
      {"dbname=", {{"dbname", ""}}, ""},
      {"dbname='a'port=1", {{"dbname", "a"}, {"port", "1"}}, ""},
      {"dbname=it's", {{"dbname", "it's"}}, ""},
      {"=x", {{"", "x"}}, ""},
      {"dbname=a dbname=b", {{"dbname", "b"}}, ""},
      {"dbname=a\u00a0port=7", {{"dbname", "a"}, {"port", "7"}}, ""},
      {"\u3000dbname=a\u2003", {{"dbname", "a"}}, ""},
      {"application_name=fallback fallback_application_name=x", {{"application_name", "fallback"}}, ""},
      {"fallback_application_name=fb", {{"application_name", "fb"}}, ""},
      {"client_encoding=utf-8", {{"client_encoding", "UTF8"}}, ""},
      {"client_encoding=UNICODE", {{"client_encoding", "UTF8"}}, ""},
      {"client_encoding=Utf_8", {{"client_encoding", "UTF8"}}, ""},
      {"client_encoding=latin1", {}, "client_encoding must be absent or 'UTF8'"},
      {"datestyle='ISO, MDY'", {{"datestyle", "ISO, MDY"}}, ""},
      {"datestyle=ISO,MDY", {}, "setting datestyle must be absent or ISO, MDY; got ISO,MDY"},
      {"host=/tmp port=5433 sslmode=require", {{"sslmode", "disable"}}, ""},
      {"postgresql://h/d?application_name=&sslmode=verify-full",
       {{"dbname", "d"}, {"host", "h"}, {"sslmode", "verify-full"}, {"application_name", "<absent>"}},
       ""},
      {"postgres:///d", {{"host", "localhost"}, {"dbname", "d"}}, ""},
      {"mysql://h/d", {}, "missing \"=\" after \"mysql://h/d\" in connection info string\""},
      {"POSTGRES://h/d", {}, "missing \"=\" after \"POSTGRES://h/d\" in connection info string\""},
  };
  for (auto& c : cases) {
    bool url = c.dsn.starts_with("postgres");
    auto v = resolve(url ? c.dsn : "user=u " + c.dsn);
    if (!c.err.empty()) {
      ASSERT_FALSE(v.ok()) << c.dsn;
      EXPECT_EQ(v.error().text(), c.err) << c.dsn;
      continue;
    }
    ASSERT_TRUE(v.ok()) << c.dsn << ": " << v.error().text();
    for (auto& [k, want] : c.want) EXPECT_EQ(get(*v, k), want) << c.dsn << " key " << k;
  }
}

TEST(SettingsTest, URLs) {
  struct Case {
    std::string url;
    std::string want;
  };
  std::vector<Case> cases = {
      {"postgres://dbhost:6432/app?application_name=my%20app&sslmode=disable",
       R"(application_name=my\ app dbname=app host=dbhost port=6432 sslmode=disable)"},
      {"postgres://us%20er:p%27w%5Cd@h/d", R"(dbname=d host=h password=p\'w\\d user=us\ er)"},
      {"postgres://u:@h/d", "dbname=d host=h user=u"},
      {"postgresql://h/d?application_name=&sslmode=verify-full", "dbname=d host=h sslmode=verify-full"},
      {"postgres://[::1]:5432/d", "dbname=d host=::1 port=5432"},
      // A bracketed IPv6 host without a port loses its brackets once.
      {"postgres://[::1]/d", "dbname=d host=::1"},
      {"postgres://[fe80::1%25eth0]/d", "dbname=d host=fe80::1%eth0"},
      {"postgres://h/d?a=1&a=2&b=x+y", R"(a=1 b=x\ y dbname=d host=h)"},
      {"postgres:///d", "dbname=d"},
      // An escaped ':' is part of the host; the port starts at the written one.
      {"postgres://%2Ftmp%2Fa%3Ab:5433/d", "dbname=d host=/tmp/a:b port=5433"},
      {"postgres://%2Ftmp%2Fa%3A:5433/d", "dbname=d host=/tmp/a: port=5433"},
  };
  for (auto& c : cases) {
    auto got = ParseURL(c.url);
    ASSERT_TRUE(got.ok()) << c.url << ": " << got.error().text();
    EXPECT_EQ(*got, c.want) << c.url;
  }
  auto bad = ParseURL("mysql://h/d");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(), "invalid connection protocol: mysql");
  EXPECT_FALSE(ParseURL("postgres://h/%zz").ok());
  EXPECT_FALSE(ParseURL("postgres://h:port/d").ok());

  auto v = resolve("postgres://[::1]/d?sslmode=disable");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(Network(*v).address, "[::1]:5432");
}

// A URL that does not read (a port with a stray blank from a credentials
// file, a bracket left open) is named in the error, which reaches the log:
// never with its password.
TEST(SettingsTest, URLErrorsHideThePassword) {
  for (const char* url : {"postgres://bob:hunter2@h:5432%20/d", "postgres://bob:hunter2@[::1:5432/d",
                          "postgres://bob:hunter2@[::1]x:5432/d", "postgres://bob:hunter2@h:54x/d",
                          "postgres://bob:hunter2@h/%zz", "postgres://bob:hunter2%zz@h/d"}) {
    auto got = ParseURL(url);
    ASSERT_FALSE(got.ok()) << url;
    EXPECT_EQ(got.error().text().find("hunter2"), std::string::npos) << got.error().text();
    EXPECT_NE(got.error().text().find("bob:"), std::string::npos) << got.error().text();
  }
  // Nor one given in the query, as the client also takes it.
  for (const char* url : {"postgres://bob@h:54x/d?password=hunter2", "postgres://bob@h:54x/d?sslmode=disable&password=hunter2",
                          "postgres://h/%zz?pass%77ord=hunter2&x=1", "postgres://h:x/d?password=hunter2#f"}) {
    auto got = ParseURL(url);
    ASSERT_FALSE(got.ok()) << url;
    EXPECT_EQ(got.error().text().find("hunter2"), std::string::npos) << got.error().text();
  }
  // Nor one in the query that holds an '@' (with a ':' before it in the URL,
  // its last '@' was taken for the user information's end and the rest past
  // it left in view), a '#' (its rest reads as the fragment) or a '?' (after
  // one in a query value or the user information's password).
  for (const char* url : {"postgres://h:x/d?password=hun@ter2", "postgres://bob:pw@h:x/d?password=hun@ter2",
                          "postgres://h/%zz?password=hun#ter2", "postgres://h:x?a=b/d?password=hunter2",
                          "postgres://bob:hun?t@er2@h:x/d?password=hun?t@er2"}) {
    auto got = ParseURL(url);
    ASSERT_FALSE(got.ok()) << url;
    for (const char* piece : {"hun", "er2"}) {
      EXPECT_EQ(got.error().text().find(piece), std::string::npos) << got.error().text();
    }
  }
  // Nor the part of it before a '/', '?' or '#' written unescaped, which
  // ends the host part early and so reads as a bad port.
  for (const char* url : {"postgres://bob:s3cr/et@h/d", "postgres://bob:s3cr?et@h/d", "postgres://bob:s3cr#et@h/d",
                          "postgres://bob:[s3cr]x/et@h/d"}) {
    auto got = ParseURL(url);
    ASSERT_FALSE(got.ok()) << url;
    EXPECT_EQ(got.error().text().find("s3cr"), std::string::npos) << got.error().text();
  }
  // Nor its rest after a '?' (empty or digits before it make a good port),
  // which reads as a query key that cannot be one, or after a '/', which
  // reads as the path and has its bad escape quoted ("%s3"); also when a
  // later '#' in the password puts its '@' in the fragment.
  for (const char* url : {"postgres://bob:?my+s3cr@h/d", "postgres://bob:12?my%20s3cr@h/d", "postgres://bob:12/p%s3cr@h/d",
                          "postgres://us/er:p%s3cr@h/d", "postgres://bob:12?my+s3cr#x@h/d",
                          "postgres://bob:12/p%s3cr#x@h/d", "postgres://bob:12/p%s3cr?x@h/d",
                          // Its bad escape read as the host's: an empty port
                          // after a ':' in it, or an '@' in it before a '/'.
                          "postgres://bob:%s3:?@h/d", "postgres://bob:p@%s3/q@h/d"}) {
    auto got = ParseURL(url);
    ASSERT_FALSE(got.ok()) << url;
    EXPECT_EQ(got.error().text().find("s3"), std::string::npos) << got.error().text();
  }
  // A bad key or escape where no password can be is still named.
  auto key = ParseURL("postgres://bob:pw@h/d?bad+key=1");
  ASSERT_FALSE(key.ok());
  EXPECT_NE(key.error().text().find("\"bad key\""), std::string::npos) << key.error().text();
  auto path = ParseURL("postgres://bob:pw@h/d%zq");
  ASSERT_FALSE(path.ok());
  EXPECT_NE(path.error().text().find("\"%zq\""), std::string::npos) << path.error().text();
  auto host = ParseURL("postgres://bob:pw@h%zq/d");
  ASSERT_FALSE(host.ok());
  EXPECT_NE(host.error().text().find("\"%zq\""), std::string::npos) << host.error().text();
  // Nor a piece of it quoted as the bad escape.
  auto esc = ParseURL("postgres://bob:pw%zz@h/d");
  ASSERT_FALSE(esc.ok());
  EXPECT_EQ(esc.error().text().find("zz"), std::string::npos) << esc.error().text();
}

// Fault guarded: nothing from outside (a URL, credentials from a file or the
// service put into one) may turn into another setting.
TEST(SettingsTest, URLValuesCannotInjectSettings) {
  struct Case {
    std::string password;  // as it reaches the URL, percent-encoded
    std::string want;      // decoded
  };
  std::vector<Case> cases = {
      {"x%20sslmode=disable", "x sslmode=disable"},
      {"x%09sslmode=disable", "x\tsslmode=disable"},
      {"x%0Asslmode=disable", "x\nsslmode=disable"},
      {"x%0Dsslmode=disable", "x\rsslmode=disable"},
      {"x%0Bsslmode=disable", "x\vsslmode=disable"},
      {"x%0Csslmode=disable", "x\fsslmode=disable"},
      {"x%C2%A0sslmode=disable", "x\u00a0sslmode=disable"},
      {"x%C2%85sslmode=disable", "x\u0085sslmode=disable"},
      {"x%E3%80%80sslmode=disable", "x\u3000sslmode=disable"},
      {"x%E2%80%A8sslmode=disable", "x\u2028sslmode=disable"},
      {"%27%20sslmode=disable%20%27", "' sslmode=disable '"},
      {"x%5C%20sslmode=disable", "x\\ sslmode=disable"},
      {"x%5C", "x\\"},
      // Bytes that are not UTF-8 pass through unchanged.
      {"a%FFb%C3%20c", "a\xff" "b\xc3 c"},
      {"%E3%80", "\xe3\x80"},
  };
  for (auto& c : cases) {
    std::string url = "postgres://u:" + c.password + "@h/d?sslmode=verify-full";
    auto v = resolve(url);
    ASSERT_TRUE(v.ok()) << url << ": " << v.error().text();
    EXPECT_EQ(get(*v, "password"), c.want) << url;
    EXPECT_EQ(get(*v, "sslmode"), "verify-full") << url;
    EXPECT_EQ(get(*v, "user"), "u") << url;
    EXPECT_EQ(v->size(), resolve("postgres://u:p@h/d?sslmode=verify-full")->size()) << url;
  }
  // The same through the user name and the database name.
  auto v = resolve("postgres://a%0Asslmode=disable:p@h/b%E2%80%83host=evil?sslmode=verify-full");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(get(*v, "user"), "a\nsslmode=disable");
  EXPECT_EQ(get(*v, "dbname"), "b\u2003host=evil");
  EXPECT_EQ(get(*v, "host"), "h");
  EXPECT_EQ(get(*v, "sslmode"), "verify-full");
  // A query key that could not be read back as one key is refused.
  auto k = ParseURL("postgres://h/d?sslmode%3Ddisable%20x=1");
  ASSERT_FALSE(k.ok());
  EXPECT_FALSE(ParseURL("postgres://h/d?a%0Ab=1").ok());
}

TEST(SettingsTest, NetworkAddress) {
  EXPECT_EQ(Network({{"host", "/var/run/postgresql"}, {"port", "5432"}}).address,
            "/var/run/postgresql/.s.PGSQL.5432");
  EXPECT_EQ(Network({{"host", "/tmp/"}, {"port", "5433"}}).network, "unix");
  EXPECT_EQ(Network({{"host", "/tmp//a/./b/.."}, {"port", "5433"}}).address, "/tmp/a/.s.PGSQL.5433");
  EXPECT_EQ(Network({{"host", "::1"}, {"port", "5432"}}).address, "[::1]:5432");
  EXPECT_EQ(Network({{"host", "db"}, {"port", "5432"}}).address, "db:5432");
  EXPECT_EQ(Network({{"host", "db"}, {"port", "5432"}}).network, "tcp");
}

class PgpassTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("pgpass-test-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    file_ = (dir_ / "pgpass").string();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  void write(const std::string& text, mode_t mode) {
    std::ofstream(file_, std::ios::trunc) << text;
    ::chmod(file_.c_str(), mode);
  }
  std::string lookup(Values o) {
    HandlePgpass(&o, {"PGPASSFILE=" + file_});
    return get(o, "password");
  }

  std::filesystem::path dir_;
  std::string file_;
};

TEST_F(PgpassTest, HonouredOnlyAtPrivateModes) {
  std::string text = "# comment\n\nh:5432:db:u:secret\n";
  Values o = {{"host", "h"}, {"port", "5432"}, {"dbname", "db"}, {"user", "u"}};
  write(text, 0600);
  EXPECT_EQ(lookup(o), "secret");
  write(text, 0400);
  EXPECT_EQ(lookup(o), "secret");
  for (mode_t m : {0640, 0604, 0660, 0644, 0610, 0601}) {
    write(text, m);
    EXPECT_EQ(lookup(o), "<absent>") << std::oct << m;
  }
}

TEST_F(PgpassTest, Matching) {
  write(
      "other:*:*:*:no\n"
      "h:*:*:u:first\\:half\\\\x\n"
      "h:*:*:*:second\n",
      0600);
  EXPECT_EQ(lookup({{"host", "h"}, {"port", "1"}, {"user", "u"}}), "first:half\\x");
  EXPECT_EQ(lookup({{"host", "h"}, {"port", "1"}, {"user", "v"}}), "second");
  EXPECT_EQ(lookup({{"host", "x"}, {"port", "1"}, {"user", "v"}}), "<absent>");
  // An existing password, even empty, keeps the file out.
  EXPECT_EQ(lookup({{"host", "h"}, {"user", "u"}, {"password", ""}}), "");

  write("localhost:5432:*:*:local\r\nbad:line\n*:*:*:*:any\n", 0600);
  EXPECT_EQ(lookup({{"host", "localhost"}, {"port", "5432"}, {"user", "u"}}), "local");
  EXPECT_EQ(lookup({{"host", ""}, {"port", "5432"}, {"user", "u"}}), "local");
  EXPECT_EQ(lookup({{"host", "/run/pg"}, {"port", "5432"}, {"user", "u"}}), "local");
  EXPECT_EQ(lookup({{"host", "127.0.0.1"}, {"port", "5432"}, {"user", "u"}}), "any");
}

TEST_F(PgpassTest, OverlongLineEndsTheReading) {
  write(std::string(70000, 'x') + "\n*:*:*:*:after\n", 0600);
  EXPECT_EQ(lookup({{"host", "h"}}), "<absent>");
}

// Only a plain file is read: opening a named pipe (or a terminal) waits for a
// writer that may never come, before any connect limit is in force, and the
// connection attempt would hang. The pipe here has a writer with a matching
// line ready, so that a reader that takes it does not hang the test.
TEST_F(PgpassTest, OnlyAPlainFileIsRead) {
  const std::string fifo = (dir_ / "pipe").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  int fd = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const std::string line = "*:*:*:*:frompipe\n";
  ASSERT_EQ(::write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  Values o = {{"host", "h"}, {"user", "u"}};
  HandlePgpass(&o, {"PGPASSFILE=" + fifo});
  ::close(fd);
  EXPECT_EQ(get(o, "password"), "<absent>");
  // A folder is no password file either.
  ::chmod(dir_.c_str(), 0700);
  Values d = {{"host", "h"}, {"user", "u"}};
  HandlePgpass(&d, {"PGPASSFILE=" + dir_.string()});
  EXPECT_EQ(get(d, "password"), "<absent>");
}

TEST_F(PgpassTest, HomeFolderFile) {
  std::ofstream(dir_ / ".pgpass") << "*:*:*:*:fromhome\n";
  ::chmod((dir_ / ".pgpass").c_str(), 0600);
  Values o = {{"host", "h"}};
  HandlePgpass(&o, {"HOME=" + dir_.string()});
  EXPECT_EQ(get(o, "password"), "fromhome");
}

}  // namespace
}  // namespace pq
