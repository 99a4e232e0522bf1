// credentials_test.cc: each credential source and the chain, the network
// ones against fake endpoints on loopback (never the real metadata address).
#include "aws/credentials.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "aws/config.h"
#include "aws/imds.h"
#include "core/readfile.h"
#include "testlib/fakeservice/fake_service.h"
#include "testlib/fifo/fifo_feeder.h"

namespace aws {
namespace {

using testlib::fakeservice::Answer;
using testlib::fakeservice::FakeService;
using testlib::fakeservice::Recorded;

const auto bg = core::Context::Background;

class TempDir {
 public:
  TempDir() {
    char t[] = "/tmp/rr-aws-creds-XXXXXX";
    path_ = mkdtemp(t);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string Write(const std::string& name, const std::string& text) {
    std::string p = path_ + "/" + name;
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    std::ofstream(p) << text;
    return p;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::unique_ptr<FakeService> plainService() {
  testlib::fakeservice::Options o;
  o.tls = false;
  auto s = FakeService::Start(o);
  EXPECT_TRUE(s.ok());
  return s.ok() ? std::move(*s) : nullptr;
}

TEST(Credentials, Environment) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string key;    // expected key id; empty: no credentials
    bool not_found;     // the chain may go on
  } cases[] = {
      {{{"AWS_ACCESS_KEY_ID", "AK"}, {"AWS_SECRET_ACCESS_KEY", "S"}, {"AWS_SESSION_TOKEN", "T"}},
       "AK", false},
      {{}, "", true},
      {{{"AWS_ACCESS_KEY_ID", "AK"}}, "", false},  // half a pair is a mistake to report
      {{{"AWS_SECRET_ACCESS_KEY", "S"}}, "", false},
  };
  for (const auto& c : cases) {
    auto r = EnvProvider(Env::Fixed(c.env))->Retrieve(bg());
    EXPECT_EQ(r.ok(), !c.key.empty());
    if (r.ok()) {
      EXPECT_EQ(r->access_key_id, c.key);
      EXPECT_EQ(r->session_token, "T");
      EXPECT_EQ(r->source, "environment");
    } else {
      EXPECT_EQ(r.error().Is(core::ErrNotFound()), c.not_found) << r.error().text();
    }
  }
}

// The profile is looked up in the credentials file, then in the config file
// under "profile NAME"; the region comes from the environment first.
TEST(Credentials, SharedFilesAndRegion) {
  TempDir home;
  home.Write(".aws/credentials", "[default]\naws_access_key_id = DEF\naws_secret_access_key = s1\n");
  home.Write(".aws/config",
             "[default]\nregion = us-east-2\n"
             "[profile dev]\nregion = eu-west-3\naws_access_key_id = DEV\naws_secret_access_key = s2\n"
             "[profile half]\naws_access_key_id = H\n");
  struct Case {
    std::map<std::string, std::string> env;
    std::string key, region, error_part;
  } cases[] = {
      {{}, "DEF", "us-east-2", ""},
      {{{"AWS_PROFILE", "dev"}}, "DEV", "eu-west-3", ""},
      {{{"AWS_PROFILE", "dev"}, {"AWS_REGION", "ap-south-1"}}, "DEV", "ap-south-1", ""},
      {{{"AWS_DEFAULT_REGION", "sa-east-1"}}, "DEF", "sa-east-1", ""},
      {{{"AWS_PROFILE", "none"}}, "", "", "no keys for profile \"none\""},
      {{{"AWS_PROFILE", "half"}}, "", "", "only half a key pair"},
  };
  for (const auto& c : cases) {
    Env env = Env::Fixed(c.env, home.path());
    auto r = SharedFilesProvider(env)->Retrieve(bg());
    if (c.error_part.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().text();
      EXPECT_EQ(r->access_key_id, c.key);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_NE(r.error().text().find(c.error_part), std::string::npos) << r.error().text();
    }
    auto region = ResolveRegion(env);
    ASSERT_TRUE(region.ok());
    EXPECT_EQ(*region, c.region);
  }
  // The file variables override the home folder.
  std::string other = home.Write("elsewhere", "[default]\naws_access_key_id = OTH\naws_secret_access_key = s\n");
  auto r = SharedFilesProvider(Env::Fixed({{"AWS_SHARED_CREDENTIALS_FILE", other}}, home.path()))
               ->Retrieve(bg());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->access_key_id, "OTH");
  // A malformed file is an error, not a silent fall-through.
  home.Write("bad", "[default\n");
  r = SharedFilesProvider(Env::Fixed({{"AWS_SHARED_CREDENTIALS_FILE", home.path() + "/bad"}}))
          ->Retrieve(bg());
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(r.error().Is(core::ErrNotFound()));
}

TEST(Credentials, ContainerEndpoint) {
  auto svc = plainService();
  ASSERT_NE(svc, nullptr);
  svc->Route("GET", "/creds", Answer::Json(200, R"({"AccessKeyId":"CK","SecretAccessKey":"CS",)"
                                                R"("Token":"CT","Expiration":"2030-01-02T03:04:05Z"})"));
  Env env = Env::Fixed({{"AWS_CONTAINER_CREDENTIALS_FULL_URI", "http://" + svc->HostPort() + "/creds"},
                        {"AWS_CONTAINER_AUTHORIZATION_TOKEN", "secret-auth"}});
  auto r = ContainerProvider(env, xnet::Client{})->Retrieve(bg());
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->access_key_id, "CK");
  EXPECT_EQ(r->session_token, "CT");
  ASSERT_TRUE(r->expires.has_value());
  EXPECT_EQ(std::chrono::system_clock::to_time_t(*r->expires), 1893553445);
  EXPECT_EQ(svc->Requests().at(0).Header("Authorization"), "secret-auth");
  // An expiry past the clock's years is held at its end: never, in effect.
  svc->Route("GET", "/creds", Answer::Json(200, R"({"AccessKeyId":"CK","SecretAccessKey":"CS",)"
                                                R"("Token":"CT","Expiration":"9999-12-31T23:59:59Z"})"));
  r = ContainerProvider(env, xnet::Client{})->Retrieve(bg());
  ASSERT_TRUE(r.ok()) << r.error().text();
  ASSERT_TRUE(r->expires.has_value());
  EXPECT_EQ(*r->expires, core::WallTime::max());

  // Clear-text credentials from an arbitrary host are refused before any
  // connection is made.
  auto far = ContainerProvider(Env::Fixed({{"AWS_CONTAINER_CREDENTIALS_FULL_URI", "http://example.com/x"}}),
                               xnet::Client{})
                 ->Retrieve(bg());
  ASSERT_FALSE(far.ok());
  EXPECT_FALSE(far.error().Is(core::ErrNotFound()));
  // A broken answer is an error of the configured source.
  svc->Route("GET", "/creds", Answer::Json(200, R"({"AccessKeyId":"CK"})"));
  EXPECT_FALSE(ContainerProvider(env, xnet::Client{})->Retrieve(bg()).ok());
}

// The container token file is a plain file read whole. A named pipe there
// held the retrieval for ever (here it has a writer, so taking it would
// succeed), and a file past the bound had its head sent as the token.
TEST(Credentials, ContainerTokenFileIsAPlainFileReadWhole) {
  auto svc = plainService();
  ASSERT_NE(svc, nullptr);
  svc->Route("GET", "/creds", Answer::Json(200, R"({"AccessKeyId":"CK","SecretAccessKey":"CS",)"
                                                R"("Token":"CT","Expiration":"2030-01-02T03:04:05Z"})"));
  TempDir dir;
  testlib::FifoFeeder pipe(dir.path() + "/pipe", "piped-token\n");
  ASSERT_TRUE(pipe.made());
  const std::string big(16 << 10, 'a');
  struct Case {
    std::string name, path, header;  // header empty: the retrieval fails
  } cases[] = {
      {"plain", dir.Write("token", "file-token\n"), "file-token"},
      {"at the bound", dir.Write("full", big), big},
      {"past the bound", dir.Write("long", big + "b"), ""},
      {"named pipe", pipe.path(), ""},
      {"folder", dir.path(), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    size_t before = svc->Requests().size();
    Env env = Env::Fixed({{"AWS_CONTAINER_CREDENTIALS_FULL_URI", "http://" + svc->HostPort() + "/creds"},
                          {"AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE", c.path}});
    auto r = ContainerProvider(env, xnet::Client{})->Retrieve(bg());
    EXPECT_EQ(r.ok(), !c.header.empty()) << (r.ok() ? "" : r.error().text());
    auto reqs = svc->Requests();
    ASSERT_EQ(reqs.size(), before + (c.header.empty() ? 0 : 1));
    if (!c.header.empty()) {
      EXPECT_EQ(reqs.back().Header("Authorization"), c.header);
    }
  }
}

// The null device as a shared file is the usual way to keep it out: it reads
// as a file without profiles, so the chain goes on to its next source and the
// region is left unset, rather than failing as a device that is not a file.
TEST(Credentials, SharedFilesAtTheNullDeviceHoldNothing) {
  TempDir home;
  Env env = Env::Fixed({{"AWS_SHARED_CREDENTIALS_FILE", "/dev/null"}, {"AWS_CONFIG_FILE", "/dev/null"}},
                       home.path());
  auto r = SharedFilesProvider(env)->Retrieve(bg());
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(core::ErrNotFound())) << r.error().text();
  auto region = ResolveRegion(env);
  ASSERT_TRUE(region.ok()) << region.error().text();
  EXPECT_EQ(*region, "");
}

// The shared credentials file is a plain file: a named pipe named by
// AWS_SHARED_CREDENTIALS_FILE held the chain for ever.
TEST(Credentials, SharedFileThatIsAPipeIsRefused) {
  TempDir home;
  testlib::FifoFeeder pipe(home.path() + "/pipe",
                           "[default]\naws_access_key_id = P\naws_secret_access_key = s\n");
  ASSERT_TRUE(pipe.made());
  auto r = SharedFilesProvider(Env::Fixed({{"AWS_SHARED_CREDENTIALS_FILE", pipe.path()}}, home.path()))
               ->Retrieve(bg());
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(core::ErrNotPlainFile())) << r.error().text();
}

// The expiry of temporary credentials is read with its zone; one that cannot
// be read does not make them last for ever: the chain asks again at the next
// call instead of signing with them after they have lapsed.
TEST(Credentials, ExpirationZonesAndUnreadableTimes) {
  auto svc = plainService();
  ASSERT_NE(svc, nullptr);
  Env env = Env::Fixed({{"AWS_CONTAINER_CREDENTIALS_FULL_URI", "http://" + svc->HostPort() + "/creds"}});
  auto answer = [](const std::string& exp) {
    return Answer::Json(200, R"({"AccessKeyId":"CK","SecretAccessKey":"CS","Token":"CT","Expiration":")" + exp +
                                 R"("})");
  };
  const int64_t k = 1893553445;  // 2030-01-02T03:04:05Z
  struct Case {
    const char* expiration;
    int64_t want;  // Unix seconds; 0: not kept (due at once)
  } cases[] = {
      {"2030-01-02T03:04:05Z", k},          {"2030-01-02T03:04:05.250Z", k},
      {"2030-01-02T05:04:05+02:00", k},     {"2030-01-02T01:34:05-01:30", k},
      {"2030-01-02T03:04:05+00:00", k},     {"2030-01-02T03:04:05", 0},
      {"2030-01-02 03:04:05Z", 0},          {"2030-01-02T03:04:05 UTC", 0},
      {"2030-01-02T03:04:05+2", 0},         {"2030-13-02T03:04:05Z", 0},
      {"soon", 0},
  };
  for (const auto& c : cases) {
    svc->Route("GET", "/creds", answer(c.expiration));
    auto r = ContainerProvider(env, xnet::Client{})->Retrieve(bg());
    ASSERT_TRUE(r.ok()) << c.expiration << ": " << r.error().text();
    ASSERT_TRUE(r->expires.has_value()) << c.expiration;
    EXPECT_EQ(std::chrono::system_clock::to_time_t(*r->expires), c.want) << c.expiration;
  }

  core::FakeClock clock(core::WallTime(std::chrono::seconds(k - 3600)));
  svc->Reset();
  svc->Route("GET", "/creds", answer("in an hour"));
  auto chain = ChainProvider({ContainerProvider(env, xnet::Client{})}, &clock);
  ASSERT_TRUE(chain->Retrieve(bg()).ok());
  ASSERT_TRUE(chain->Retrieve(bg()).ok());
  EXPECT_EQ(svc->RequestCount(), 2u);
  // A readable expiry is kept until five minutes before it.
  svc->Route("GET", "/creds", answer("2030-01-02T03:04:05Z"));
  ASSERT_TRUE(chain->Retrieve(bg()).ok());
  ASSERT_TRUE(chain->Retrieve(bg()).ok());
  EXPECT_EQ(svc->RequestCount(), 3u);
}

// IMDSv2: a PUT for the session token, then the role list and the role's
// credentials, each carrying the token.
TEST(Credentials, InstanceMetadata) {
  auto svc = plainService();
  ASSERT_NE(svc, nullptr);
  svc->Route("PUT", "/latest/api/token", Answer::Json(200, "TOKEN-1"));
  svc->Route("GET", "/latest/meta-data/iam/security-credentials/", Answer::Json(200, "role1\n"));
  svc->Route("GET", "/latest/meta-data/iam/security-credentials/role1",
             Answer::Json(200, R"({"Code":"Success","AccessKeyId":"IK","SecretAccessKey":"IS","Token":"IT"})"));
  Env env = Env::Fixed({{"AWS_EC2_METADATA_SERVICE_ENDPOINT", "http://" + svc->HostPort() + "/"}});
  auto r = ImdsProvider(env, xnet::Client{})->Retrieve(bg());
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->access_key_id, "IK");
  auto reqs = svc->Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].method, "PUT");
  EXPECT_EQ(reqs[0].Header("X-Aws-Ec2-Metadata-Token-Ttl-Seconds"), "21600");
  EXPECT_EQ(reqs[1].Header("X-Aws-Ec2-Metadata-Token"), "TOKEN-1");
  EXPECT_EQ(reqs[2].Header("X-Aws-Ec2-Metadata-Token"), "TOKEN-1");

  // Disabled: nothing is asked.
  svc->Reset();
  env = Env::Fixed({{"AWS_EC2_METADATA_SERVICE_ENDPOINT", "http://" + svc->HostPort()},
                    {"AWS_EC2_METADATA_DISABLED", "TRUE"}});
  r = ImdsProvider(env, xnet::Client{})->Retrieve(bg());
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(core::ErrNotFound()));
  EXPECT_EQ(svc->RequestCount(), 0u);

  // No role: not found, so the chain reports "no credentials".
  svc->Route("PUT", "/latest/api/token", Answer::Json(200, "T"));
  svc->Route("GET", "/latest/meta-data/iam/security-credentials/", Answer::Status(404));
  env = Env::Fixed({{"AWS_EC2_METADATA_SERVICE_ENDPOINT", "http://" + svc->HostPort()}});
  r = ImdsProvider(env, xnet::Client{})->Retrieve(bg());
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(core::ErrNotFound()));
}

// One session token serves many reads until it is refused; an identity read
// sends the token it got.
TEST(Imds, TokenIsReusedAndRenewedWhenRefused) {
  auto svc = plainService();
  ASSERT_NE(svc, nullptr);
  svc->Route("PUT", "/latest/api/token", Answer::Json(200, "TOK"));
  svc->Route("GET", "/latest/meta-data/placement/region", Answer::Json(200, "eu-north-1"));
  Imds imds(Env::Fixed({{"AWS_EC2_METADATA_SERVICE_ENDPOINT", "http://" + svc->HostPort()}}),
            xnet::Client{});
  EXPECT_EQ(*imds.Get(bg(), "meta-data/placement/region"), "eu-north-1");
  EXPECT_EQ(*imds.Get(bg(), "meta-data/placement/region"), "eu-north-1");
  EXPECT_EQ(svc->RequestCount(), 3u);  // one PUT, two GETs
  svc->Enqueue(Answer::Status(401));
  EXPECT_FALSE(imds.Get(bg(), "meta-data/placement/region").ok());
  EXPECT_EQ(*imds.Get(bg(), "meta-data/placement/region"), "eu-north-1");
  auto reqs = svc->Requests();
  ASSERT_EQ(reqs.size(), 6u);
  EXPECT_EQ(reqs[4].method, "PUT");  // a new session after the refusal
  svc->Route("GET", "/latest/meta-data/none", Answer::Status(404));
  auto missing = imds.Get(bg(), "meta-data/none");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().Is(core::ErrNotFound()));
}

class CountingProvider : public CredentialsProvider {
 public:
  explicit CountingProvider(core::Clock* clock) : clock_(clock) {}
  std::string Name() const override { return "counting"; }
  core::Result<Credentials> Retrieve(const core::Context&) override {
    ++calls;
    Credentials c{"K" + std::to_string(calls), "S", "", clock_->Now() + std::chrono::minutes(15), "counting"};
    return c;
  }
  int calls = 0;

 private:
  core::Clock* clock_;
};

// The chain keeps credentials until five minutes before they expire, and a
// configured source's failure stops it instead of falling through.
TEST(Credentials, ChainCachesAndStopsOnFailure) {
  core::FakeClock clock;
  auto counting = std::make_shared<CountingProvider>(&clock);
  auto chain = ChainProvider({EnvProvider(Env::Fixed({})), counting}, &clock);
  EXPECT_EQ(chain->Retrieve(bg())->access_key_id, "K1");
  clock.Advance(std::chrono::minutes(9));
  EXPECT_EQ(chain->Retrieve(bg())->access_key_id, "K1");
  clock.Advance(std::chrono::minutes(2));  // 4 minutes left
  EXPECT_EQ(chain->Retrieve(bg())->access_key_id, "K2");

  auto stops = ChainProvider({EnvProvider(Env::Fixed({{"AWS_ACCESS_KEY_ID", "A"}})), counting}, &clock);
  auto r = stops->Retrieve(bg());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "environment: AWS_SECRET_ACCESS_KEY not set");
  EXPECT_EQ(counting->calls, 2);

  auto none = DefaultChain(Env::Fixed({{"AWS_EC2_METADATA_DISABLED", "true"}}), xnet::Client{}, &clock);
  r = none->Retrieve(bg());
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(ErrNoCredentials()));
  EXPECT_EQ(r.error().text(),
            "no AWS credentials found: environment: AWS_ACCESS_KEY_ID not set; shared files: no "
            "keys for profile \"default\"; container endpoint: AWS_CONTAINER_CREDENTIALS_RELATIVE_URI "
            "and _FULL_URI not set; instance metadata: disabled by AWS_EC2_METADATA_DISABLED");
}

// A refusal forgets the keys it names and nothing newer: a call that was
// refused with the old keys must not make a fresh retrieval go to waste.
TEST(Credentials, ChainForgetsOnlyTheRefusedKeys) {
  core::FakeClock clock;
  auto counting = std::make_shared<CountingProvider>(&clock);
  auto chain = ChainProvider({counting}, &clock);
  auto k1 = chain->Retrieve(bg());
  ASSERT_TRUE(k1.ok());
  chain->Refused(*k1);
  auto k2 = chain->Retrieve(bg());
  ASSERT_TRUE(k2.ok());
  EXPECT_EQ(k2->access_key_id, "K2");
  chain->Refused(*k1);  // a late refusal of the old keys
  EXPECT_EQ(chain->Retrieve(bg())->access_key_id, "K2");
  EXPECT_EQ(counting->calls, 2);
}

}  // namespace
}  // namespace aws
