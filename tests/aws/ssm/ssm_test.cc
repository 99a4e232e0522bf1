// ssm_test.cc: `-parameter-store-prefix` end to end against a fake parameter
// store on loopback that verifies every request's signature: sources,
// precedence, paging, AWS error answers and the no-credentials failure.
#include "aws/ssm/ssm.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "config/config.h"
#include "core/json.h"
#include "testlib/fakeaws/fake_aws.h"
#include "testlib/fakeservice/fake_service.h"

namespace aws::ssm {
namespace {

using testlib::fakeservice::Answer;
using testlib::fakeservice::FakeService;
using testlib::fakeservice::Recorded;

constexpr char kKey[] = "AKIDSSMTEST";
constexpr char kSecret[] = "ssm-test-secret/key+0123456789";
constexpr char kRegion[] = "eu-central-1";

// The parameters stored below each path, split into pages by token.
struct StoreData {
  std::mutex mu;
  // path -> token ("" for the first page) -> (parameters, next token)
  std::map<std::string, std::map<std::string, std::pair<core::Json, std::string>>> pages;
  std::vector<std::string> seen;  // "path|token" of every request
};

// The shared fake's check recomputes the signature from what arrived; this
// store also wants the scope of its own region and service.
std::optional<std::string> signatureProblem(const Recorded& r) {
  std::string region, service;
  if (auto bad = testlib::fakeaws::SignatureProblem(r, kKey, kSecret, &region, &service)) return bad;
  if (region != kRegion || service != "ssm") return "wrong scope " + region + "/" + service;
  return std::nullopt;
}

class SsmTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testlib::fakeservice::Options o;
    o.tls = false;
    auto svc = FakeService::Start(o);
    ASSERT_TRUE(svc.ok()) << svc.error().text();
    svc_ = std::move(*svc);
    svc_->SetHandler([this](const Recorded& r) { return answer(r); });
  }

  std::optional<Answer> answer(const Recorded& r) {
    if (auto bad = signatureProblem(r)) {
      return Answer::Json(403, core::DumpJson(core::Json{{"__type", "SignatureDoesNotMatch"},
                                                         {"message", *bad}}));
    }
    if (r.method != "POST" || r.path != "/" ||
        r.Header("X-Amz-Target") != "AmazonSSM.GetParametersByPath" ||
        r.Header("Content-Type") != "application/x-amz-json-1.1") {
      return Answer::Json(400, R"({"__type":"UnknownOperationException"})");
    }
    if (error_) return *error_;
    core::Json in = r.BodyJson();
    std::string path = in.value("Path", "");
    std::string token = in.value("NextToken", "");
    std::lock_guard<std::mutex> lock(data_.mu);
    data_.seen.push_back(path + "|" + token);
    if (in.value("WithDecryption", false) != true || in.value("Recursive", true) != false) {
      return Answer::Json(400, R"({"__type":"ValidationException","message":"flags"})");
    }
    auto& pages = data_.pages[path];
    auto it = pages.find(token);
    if (it == pages.end()) return Answer::Json(200, R"({"Parameters":[]})");
    core::Json out = {{"Parameters", it->second.first}};
    if (!it->second.second.empty()) out["NextToken"] = it->second.second;
    return Answer::Json(200, core::DumpJson(out));
  }

  static core::Json params(std::initializer_list<std::pair<std::string, std::string>> kv) {
    core::Json a = core::Json::array();
    for (const auto& [n, v] : kv) a.push_back({{"Name", n}, {"Value", v}, {"Type", "String"}});
    return a;
  }

  std::map<std::string, std::string> awsEnv(bool with_keys = true) const {
    std::map<std::string, std::string> env = {
        {"AWS_REGION", kRegion},
        {"AWS_ENDPOINT_URL_SSM", "http://" + svc_->HostPort()},
        {"AWS_EC2_METADATA_DISABLED", "true"},
    };
    if (with_keys) {
      env["AWS_ACCESS_KEY_ID"] = kKey;
      env["AWS_SECRET_ACCESS_KEY"] = kSecret;
    }
    return env;
  }

  // An option set like the agent's, reading the store through the real
  // client with the given AWS environment.
  std::unique_ptr<config::Config> newConfig(std::map<std::string, std::string> env) {
    auto cfg = std::make_unique<config::Config>();
    cfg->Name = "agent";
    cfg->EnvPrefix = "QV";
    cfg->Init();
    cfg->Add(&x_, "x", "probe");
    cfg->Add(&y_, "y", "probe");
    cfg->Add(&level_, "log-level", "level");
    cfg->SetEnviron({});
    LoadOptions lo;
    lo.env = Env::Fixed(std::move(env));
    cfg->SetParameterStoreFactory(StoreFactory(lo));
    return cfg;
  }

  std::unique_ptr<FakeService> svc_;
  StoreData data_;
  std::optional<Answer> error_;
  std::string x_ = "dflt", y_ = "dflt";
  int64_t level_ = 4;
};

// Two prefixes: options come from both with the source "awsps", the first
// prefix wins a name both hold, a parameter two levels down is not an
// option, pages follow NextToken, and the command line still wins.
TEST_F(SsmTest, PrefixesFillOptions) {
  data_.pages["/p1/"][""] = {params({{"/p1/x", "from-p1"}, {"/p1/deep/y", "no"}}), "t1"};
  data_.pages["/p1/"]["t1"] = {params({{"/p1/log-level", "6"}}), ""};
  data_.pages["/p2/"][""] = {params({{"/p2/x", "from-p2"}, {"/p2/y", "from-p2"}}), ""};
  auto cfg = newConfig(awsEnv());
  auto st = cfg->Parse({"-parameter-store-prefix", "/p1,/p2/"});
  ASSERT_TRUE(st.ok()) << st.error().text();
  EXPECT_EQ(x_, "from-p1");
  EXPECT_EQ(y_, "from-p2");
  EXPECT_EQ(level_, 6);
  EXPECT_EQ(cfg->SourceOf("x"), "awsps");
  EXPECT_EQ(cfg->SourceOf("y"), "awsps");
  EXPECT_EQ(cfg->SourceOf("log-level"), "awsps");
  EXPECT_EQ(data_.seen, (std::vector<std::string>{"/p1/|", "/p1/|t1", "/p2/|"}));

  auto cfg2 = newConfig(awsEnv());
  x_ = "dflt";
  ASSERT_TRUE(cfg2->Parse({"-parameter-store-prefix=/p1", "-x=cmd"}).ok());
  EXPECT_EQ(x_, "cmd");
  EXPECT_EQ(cfg2->SourceOf("x"), "args");
}

// A store that answers the same token again would be asked for ever: the
// repeated token ends that prefix.
TEST_F(SsmTest, RepeatedTokenEndsThePrefix) {
  data_.pages["/p/"][""] = {params({{"/p/x", "1"}}), "same"};
  data_.pages["/p/"]["same"] = {params({{"/p/y", "2"}}), "same"};
  auto cfg = newConfig(awsEnv());
  ASSERT_TRUE(cfg->Parse({"-parameter-store-prefix=/p"}).ok());
  EXPECT_EQ(x_, "1");
  EXPECT_EQ(y_, "2");
  EXPECT_EQ(data_.seen, (std::vector<std::string>{"/p/|", "/p/|same"}));
}

// An AWS error answer fails Parse with a text that names the service, the
// operation and the error code; the code is also there to compare.
TEST_F(SsmTest, ErrorAnswerIsAClearError) {
  error_ = Answer::Json(400, R"({"__type":"com.amazonaws.ssm#AccessDeniedException",)"
                             R"("message":"not authorized to perform ssm:GetParametersByPath"})");
  auto cfg = newConfig(awsEnv());
  auto st = cfg->Parse({"-parameter-store-prefix=/p"});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(),
            "SSM GetParametersByPath: HTTP 400 Bad Request: AccessDeniedException: "
            "not authorized to perform ssm:GetParametersByPath");
  const ApiError* e = st.error().As<ApiError>();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->code, "AccessDeniedException");
  EXPECT_EQ(e->status, 400);
}

// A wrong secret: the fake's own signature check refuses it.
TEST_F(SsmTest, WrongSecretIsRefusedByTheSignatureCheck) {
  auto env = awsEnv();
  env["AWS_SECRET_ACCESS_KEY"] = "not-the-secret";
  auto cfg = newConfig(env);
  auto st = cfg->Parse({"-parameter-store-prefix=/p"});
  ASSERT_FALSE(st.ok());
  ASSERT_NE(st.error().As<ApiError>(), nullptr);
  EXPECT_EQ(st.error().As<ApiError>()->code, "SignatureDoesNotMatch");
}

// No keys anywhere and metadata disabled: a clear error at once, and no
// request leaves the process (the metadata address is never asked).
TEST_F(SsmTest, NoCredentialsFailsFast) {
  auto cfg = newConfig(awsEnv(/*with_keys=*/false));
  auto start = std::chrono::steady_clock::now();
  auto st = cfg->Parse({"-parameter-store-prefix=/p"});
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().Is(ErrNoCredentials())) << st.error().text();
  EXPECT_NE(st.error().text().find("instance metadata: disabled by AWS_EC2_METADATA_DISABLED"),
            std::string::npos)
      << st.error().text();
  EXPECT_LT(took, std::chrono::seconds(2));
  EXPECT_EQ(svc_->RequestCount(), 0u);
}

// Answers the store must not trust: corrupt JSON shapes are errors or
// skipped entries, never a crash.
TEST(SsmDecode, CorruptAnswers) {
  struct Case {
    std::string body;
    bool ok;
    size_t params;
  } cases[] = {
      {R"({})", true, 0},
      {R"({"Parameters":null})", true, 0},
      {R"({"Parameters":[null,{"Name":1},{"Name":"/a","Value":"v"}]})", true, 3},
      {R"({"Parameters":{}})", false, 0},
      {R"([])", false, 0},
      {R"("x")", false, 0},
  };
  for (const auto& c : cases) {
    auto j = core::ParseJson(c.body);
    ASSERT_TRUE(j.ok());
    auto page = DecodePage(*j);
    EXPECT_EQ(page.ok(), c.ok) << c.body;
    if (page.ok()) {
      EXPECT_EQ(page->parameters.size(), c.params) << c.body;
    }
  }
}

}  // namespace
}  // namespace aws::ssm
