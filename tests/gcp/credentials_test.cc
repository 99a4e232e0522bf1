// credentials_test.cc: tokens from a service-account key, a user credentials
// file and the metadata server, against a loopback fake; the token cache;
// the default-credentials search.
#include "gcp/credentials.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "core/readfile.h"
#include "gcp/fake_google.h"
#include "testlib/fifo/fifo_feeder.h"
#include "testlib/tempdir/temp_dir.h"

namespace gcp {
namespace {

using gcp_test::FakeGoogle;

ClientOptions Opts(const FakeGoogle& g, core::Clock* clock = nullptr, bool metadata = false) {
  return ClientOptions{g.Settings(metadata), xnet::DefaultClient(), clock};
}

TEST(Credentials, ServiceAccountKeyGivesTokenForAVerifiedAssertion) {
  FakeGoogle g;
  std::string dir = gcp_test::TempDir("sa");
  auto c = CredentialsFromFile(g.ServiceAccountFile(dir), Opts(g));
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(c->project_id, "proj-1");
  auto t = c->tokens->GetToken(core::Context::Background());
  ASSERT_TRUE(t) << t.error().text() << " / " << g.LastAssertionProblem();
  EXPECT_EQ(t->access_token, "tok-1");
  EXPECT_EQ(g.LastAssertionProblem(), "");
}

// The token endpoint refuses an assertion issued after its own clock's now,
// and a host's clock drifts: one a few seconds ahead would be refused every
// token, and with them every Cloud Monitoring call, until its clock came back.
// The assertion is dated a little in the past, as the platform's client does.
TEST(Credentials, AssertionIsAcceptedFromAHostClockSlightlyAhead) {
  const core::WallTime host_now = core::WallTime(std::chrono::seconds(1700000000));
  for (int ahead : {0, 3, 9, -5, -1800}) {
    SCOPED_TRACE(ahead);
    FakeGoogle g;
    g.SetServerTime(1700000000 - ahead);
    core::FakeClock clock(host_now);
    std::string dir = gcp_test::TempDir("skew");
    auto c = CredentialsFromFile(g.ServiceAccountFile(dir), Opts(g, &clock));
    ASSERT_TRUE(c);
    auto t = c->tokens->GetToken(core::Context::Background());
    EXPECT_TRUE(t) << (t ? "" : t.error().text());
    EXPECT_EQ(g.LastAssertionProblem(), "");
  }
}

TEST(Credentials, TokenIsCachedUntilNearExpiry) {
  FakeGoogle g;
  core::FakeClock clock;
  std::string dir = gcp_test::TempDir("cache");
  auto c = CredentialsFromFile(g.ServiceAccountFile(dir), Opts(g, &clock));
  ASSERT_TRUE(c);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(c->tokens->GetToken(core::Context::Background()));
  EXPECT_EQ(g.TokenRequests(), 1);
  clock.Advance(std::chrono::seconds(3600) - kTokenRenewBefore - std::chrono::seconds(1));
  ASSERT_TRUE(c->tokens->GetToken(core::Context::Background()));
  EXPECT_EQ(g.TokenRequests(), 1);
  clock.Advance(std::chrono::seconds(2));
  auto t = c->tokens->GetToken(core::Context::Background());
  ASSERT_TRUE(t);
  EXPECT_EQ(t->access_token, "tok-2");
}

// A lifetime past the clock's years keeps the token for good, where the sum
// would have wrapped round into the past and asked for a token on every use;
// so does one sent as a string past int64's range.
TEST(Credentials, EndlessTokenLifetimeIsHeldAtTheClocksEnd) {
  for (const std::string text : {"", "99999999999999999999", "9223372036854775807"}) {
    SCOPED_TRACE(text);
    FakeGoogle g;
    g.SetTokenLifetime(INT64_MAX);
    g.SetTokenLifetimeText(text);
    core::FakeClock clock;
    std::string dir = gcp_test::TempDir("endless");
    auto c = CredentialsFromFile(g.ServiceAccountFile(dir), Opts(g, &clock));
    ASSERT_TRUE(c);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(c->tokens->GetToken(core::Context::Background()));
    clock.Advance(std::chrono::hours(24 * 365 * 100));
    ASSERT_TRUE(c->tokens->GetToken(core::Context::Background()));
    EXPECT_EQ(g.TokenRequests(), 1);
  }
}

// A lifetime sent as a string is read as the number it holds.
TEST(Credentials, TokenLifetimeAsTextIsRead) {
  FakeGoogle g;
  g.SetTokenLifetimeText("600");
  core::FakeClock clock;
  std::string dir = gcp_test::TempDir("textlife");
  auto c = CredentialsFromFile(g.ServiceAccountFile(dir), Opts(g, &clock));
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->tokens->GetToken(core::Context::Background()));
  clock.Advance(std::chrono::seconds(600) - kTokenRenewBefore - std::chrono::seconds(1));
  ASSERT_TRUE(c->tokens->GetToken(core::Context::Background()));
  EXPECT_EQ(g.TokenRequests(), 1);
  clock.Advance(std::chrono::seconds(2));
  ASSERT_TRUE(c->tokens->GetToken(core::Context::Background()));
  EXPECT_EQ(g.TokenRequests(), 2);
}

TEST(Credentials, AuthorizedUserRefreshesItsToken) {
  FakeGoogle g;
  std::string dir = gcp_test::TempDir("user");
  auto c = CredentialsFromFile(g.AuthorizedUserFile(dir), Opts(g));
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(c->project_id, "");
  auto t = c->tokens->GetToken(core::Context::Background());
  ASSERT_TRUE(t) << t.error().text();
  EXPECT_EQ(t->access_token, "tok-1");
  // The quota project is not the monitored one; only project_id names it.
  auto q = CredentialsFromJSON(
      R"({"type":"authorized_user","client_id":"a","client_secret":"b","refresh_token":"c","quota_project_id":"q"})", Opts(g));
  ASSERT_TRUE(q);
  EXPECT_EQ(q->project_id, "");
  q = CredentialsFromJSON(
      R"({"type":"authorized_user","client_id":"a","client_secret":"b","refresh_token":"c","project_id":"p"})", Opts(g));
  ASSERT_TRUE(q);
  EXPECT_EQ(q->project_id, "p");
}

TEST(Credentials, RefusedGrantIsAnErrorNamingTheReason) {
  FakeGoogle g;
  auto c = CredentialsFromJSON(
      R"({"type":"authorized_user","client_id":"cid","client_secret":"wrong","refresh_token":"rtoken","token_uri":")" +
          g.TokenUri() + "\"}",
      Opts(g));
  ASSERT_TRUE(c);
  auto t = c->tokens->GetToken(core::Context::Background());
  ASSERT_FALSE(t);
  EXPECT_NE(t.error().text().find("invalid_grant"), std::string::npos) << t.error().text();
  EXPECT_EQ(t.error().text().find("wrong"), std::string::npos);  // no secret in the error
}

TEST(Credentials, BadFilesAreRefused) {
  FakeGoogle g;
  for (const char* bad : {"", "[]", "{}", R"({"type":"external_account"})",
                          R"({"type":"service_account","client_email":"a@b","private_key":"nope"})",
                          R"({"type":"authorized_user","client_id":"x"})",
                          R"({"type":"service_account","client_email":7,"private_key":"k"})"}) {
    EXPECT_FALSE(CredentialsFromJSON(bad, Opts(g))) << bad;
  }
}

TEST(DefaultCredentials, NothingFoundWithMetadataSkipped) {
  FakeGoogle g;
  ClientOptions o = Opts(g);
  o.settings.well_known_file = gcp_test::TempDir("none") + "/absent.json";
  auto c = FindDefaultCredentials(core::Context::Background(), o);
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().Is(ErrNoCredentials()));
  EXPECT_NE(c.error().text().find("NO_GCE_CHECK=true"), std::string::npos) << c.error().text();
  EXPECT_EQ(g.service().RequestCount(), 0u);
}

TEST(DefaultCredentials, SearchOrder) {
  FakeGoogle g;
  std::string dir = gcp_test::TempDir("order");
  std::string sa = g.ServiceAccountFile(dir);
  std::string user = g.AuthorizedUserFile(dir);

  // The variable wins over the well-known file.
  ClientOptions o = Opts(g);
  o.settings.credentials_file = sa;
  o.settings.well_known_file = user;
  auto c = FindDefaultCredentials(core::Context::Background(), o);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->source, "service account file");

  // Without it, the well-known file.
  o.settings.credentials_file.clear();
  c = FindDefaultCredentials(core::Context::Background(), o);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->source, "user credentials file");

  // Without both, the metadata server at GCE_METADATA_HOST.
  o = Opts(g, nullptr, /*metadata=*/true);
  o.settings.well_known_file = dir + "/absent.json";
  c = FindDefaultCredentials(core::Context::Background(), o);
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(c->source, "metadata server");
  EXPECT_EQ(c->project_id, "meta-proj");
  auto t = c->tokens->GetToken(core::Context::Background());
  ASSERT_TRUE(t) << t.error().text();
  for (const auto& r : g.service().Requests()) EXPECT_EQ(r.Header("Metadata-Flavor"), "Google") << r.path;

  // A variable naming a missing file is an error, not a fall-through.
  o.settings.credentials_file = dir + "/missing.json";
  c = FindDefaultCredentials(core::Context::Background(), o);
  ASSERT_FALSE(c);
  EXPECT_FALSE(c.error().Is(ErrNoCredentials()));
}

// A key file named by the variable or found at the well-known place is a
// plain file: a named pipe there held the start-up for ever (here it has a
// writer, so taking it would give working credentials).
TEST(DefaultCredentials, KeyFileThatIsAPipeIsRefused) {
  FakeGoogle g;
  std::string dir = gcp_test::TempDir("pipe");
  const std::string key = testlib::ReadFile(g.ServiceAccountFile(dir));
  ASSERT_FALSE(key.empty());
  // The folder is the process's: the pipes of an earlier run of this test
  // are still there.
  const std::string idle = dir + "/idle.json";
  std::filesystem::remove(dir + "/pipe.json");
  std::filesystem::remove(idle);
  testlib::FifoFeeder pipe(dir + "/pipe.json", key);
  ASSERT_TRUE(pipe.made());
  for (bool variable : {true, false}) {
    SCOPED_TRACE(variable ? "GOOGLE_APPLICATION_CREDENTIALS" : "well-known file");
    ClientOptions o = Opts(g);
    (variable ? o.settings.credentials_file : o.settings.well_known_file) = pipe.path();
    auto c = FindDefaultCredentials(core::Context::Background(), o);
    ASSERT_FALSE(c);
    EXPECT_TRUE(c.error().Is(core::ErrNotPlainFile())) << c.error().text();
  }
  // A pipe without a writer at the well-known place: looking for the file
  // by opening it waited there for ever, before any read could refuse it.
  ASSERT_EQ(::mkfifo(idle.c_str(), 0600), 0);
  ClientOptions o = Opts(g);
  o.settings.well_known_file = idle;
  auto c = FindDefaultCredentials(core::Context::Background(), o);
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().Is(core::ErrNotPlainFile())) << c.error().text();
}

TEST(Settings, FromEnvironment) {
  const char* had = std::getenv("NO_GCE_CHECK");
  std::string saved = had != nullptr ? had : "";
  setenv("GOOGLE_APPLICATION_CREDENTIALS", "/x/key.json", 1);
  setenv("GCE_METADATA_HOST", "127.0.0.1:9", 1);
  setenv("NO_GCE_CHECK", "True", 1);
  setenv("GCP_MONITORING_ENDPOINT", "http://127.0.0.1:8/", 1);
  setenv("CLOUDSDK_CONFIG", "/cfg", 1);
  Settings s = Settings::FromEnvironment();
  EXPECT_EQ(s.credentials_file, "/x/key.json");
  EXPECT_EQ(s.metadata_host, "127.0.0.1:9");
  EXPECT_TRUE(s.skip_metadata);
  EXPECT_EQ(s.monitoring_endpoint, "http://127.0.0.1:8");
  EXPECT_EQ(s.well_known_file, "/cfg/application_default_credentials.json");
  for (const char* v : {"GOOGLE_APPLICATION_CREDENTIALS", "GCE_METADATA_HOST", "NO_GCE_CHECK",
                        "GCP_MONITORING_ENDPOINT", "CLOUDSDK_CONFIG"}) {
    unsetenv(v);
  }
  Settings d = Settings::FromEnvironment();
  EXPECT_EQ(d.metadata_host, "169.254.169.254");
  EXPECT_EQ(d.monitoring_endpoint, "https://monitoring.googleapis.com");
  EXPECT_FALSE(d.skip_metadata);
  if (had != nullptr) setenv("NO_GCE_CHECK", saved.c_str(), 1);
}

}  // namespace
}  // namespace gcp
