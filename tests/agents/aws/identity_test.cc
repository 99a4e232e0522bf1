// identity_test.cc: the EC2 instance identity against a loopback IMDSv2:
// session before any read, region fallback, blank id, a silent endpoint and
// the disabled service.
#include <gtest/gtest.h>

#include <chrono>

#include "agents/aws/aws.h"
#include "testlib/fakeaws/fake_imds.h"
#include "testlib/logcapture/log_capture.h"

namespace agents::aws {
namespace {

using testlib::fakeaws::FakeImds;
using testlib::fakeaws::SilentListener;

// The region here, eu-west-1, differs from the eu-west-3 that SetUp serves as placement, so a test
// can tell from the result which source was used.
constexpr char kDocument[] = R"({
  "accountId" : "123456789012", "architecture" : "x86_64", "availabilityZone" : "eu-west-1b",
  "imageId" : "ami-0abc", "instanceId" : "i-0123456789abcdef0", "instanceType" : "t3.micro",
  "pendingTime" : "2024-01-01T00:00:00Z", "privateIp" : "10.0.0.5",
  "region" : "eu-west-1", "version" : "2017-09-30", "kernelId" : null, "ramdiskId" : null })";

// Gives each test a loopback metadata service with an instance id, a placement region and IAM
// info, but no identity document: a test that wants one sets it before calling
// GetInstanceIdentity.
class IdentityTest : public ::testing::Test {
 protected:
  // Failures also calls this by hand, once per case, so it must work repeatedly: the assignment to
  // imds_ drops the former fake with the answers set on it.
  void SetUp() override {
    auto f = FakeImds::Start();
    ASSERT_TRUE(f.ok()) << f.error().text();
    imds_ = std::move(*f);
    imds_->Set("meta-data/instance-id", "i-0123456789abcdef0");
    imds_->Set("meta-data/placement/region", "eu-west-3");
    imds_->Set("meta-data/iam/info",
               R"({"Code":"Success","LastUpdated":"2024-01-01T00:00:00Z",)"
               R"("InstanceProfileArn":"arn:aws:iam::123456789012:instance-profile/agent",)"
               R"("InstanceProfileId":"AIPAEXAMPLE"})");
  }
  ::aws::Env env(std::map<std::string, std::string> extra = {}) const {
    std::map<std::string, std::string> vars = {{"AWS_EC2_METADATA_SERVICE_ENDPOINT", imds_->Url()}};
    // Extras are written last, so they win over the default endpoint when the key is the same.
    for (auto& [k, v] : extra) vars[k] = v;
    return ::aws::Env::Fixed(vars);
  }
  std::unique_ptr<FakeImds> imds_;
};

TEST_F(IdentityTest, DocumentAndSessionOrder) {
  imds_->Set("dynamic/instance-identity/document", kDocument);
  testlib::LogCapture log(6);
  ::aws::InstanceIdentityDocument doc;
  auto st = GetInstanceIdentity(&doc, env());
  ASSERT_TRUE(st.ok()) << st.error().text();
  EXPECT_EQ(doc.Region, "eu-west-1");
  EXPECT_EQ(doc.InstanceID, "i-0123456789abcdef0");
  EXPECT_EQ(doc.AccountID, "123456789012");
  // The session token comes first, with its lifetime; every read carries it.
  auto calls = imds_->Log();
  // At least three: the token PUT, then the reads of the identity document and of the IAM info.
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(calls[0], "PUT api/token ttl=21600");
  for (size_t i = 1; i < calls.size(); ++i) {
    // rfind with position 0 can match only at the start, so 0 means the entry begins with "GET ".
    EXPECT_EQ(calls[i].rfind("GET ", 0), 0u) << calls[i];
    EXPECT_EQ(calls[i].find("no token"), std::string::npos) << calls[i];
  }
  // The document already names a region, so the placement fallback must not be asked.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "GET meta-data/placement/region"), 0);
  EXPECT_EQ(log.Grep("EC2 IAMinfo: aws.IamInfo{Code:\"Success\"").size(), 1u);
}

TEST_F(IdentityTest, RegionFromPlacement) {
  // The region is present but empty, which has to count as missing: the result is then the
  // eu-west-3 from SetUp.
  imds_->Set("dynamic/instance-identity/document", R"({"instanceId":"i-1","region":""})");
  ::aws::InstanceIdentityDocument doc;
  ASSERT_TRUE(GetInstanceIdentity(&doc, env()).ok());
  EXPECT_EQ(doc.Region, "eu-west-3");
}

TEST_F(IdentityTest, Failures) {
  struct Case {
    std::string document;  // "" : not served
    std::string region;    // placement answer; "-" : not served
    // Null when the case has no fixed error to compare with; only the failure itself is then
    // checked.
    const core::Error* sentinel;
    // Empty when the case makes no claim about the log.
    std::string log_line;
  } cases[] = {
      {R"({"instanceId":"","region":"eu-west-1"})", "eu-west-3", &ErrBlankInstanceID(), "EC2 blank InstanceID"},
      {R"({"instanceId":"i-1"})", "-", nullptr, "EC2 GetRegion failed: EC2 metadata region"},
      // An empty region is no region: reported, not passed on as success.
      {R"({"instanceId":"i-1"})", "", &ErrBlankRegion(), "EC2 GetRegion failed:"},
      {R"({"instanceId":7})", "eu-west-3", nullptr, "EC2 identity: {"},
      {"not json", "eu-west-3", nullptr, ""},
      {"", "eu-west-3", nullptr, ""},
  };
  for (const auto& c : cases) {
    // A fresh fake for each case: without it the last case, which serves no document, would still
    // get "not json" from the one before.
    SetUp();
    if (!c.document.empty()) imds_->Set("dynamic/instance-identity/document", c.document);
    if (c.region == "-") {
      imds_->Unset("meta-data/placement/region");
    } else {
      // An empty region is served as an empty answer, which is a different case from "-", where
      // the path is not served.
      imds_->Set("meta-data/placement/region", c.region);
    }
    // Made anew in each round, so the count of one below cannot include lines from earlier cases.
    testlib::LogCapture log(6);
    ::aws::InstanceIdentityDocument doc;
    auto st = GetInstanceIdentity(&doc, env());
    ASSERT_FALSE(st.ok()) << c.document;
    if (c.sentinel != nullptr) {
      EXPECT_TRUE(st.error().Is(*c.sentinel)) << st.error().text();
      // Equal text, on top of Is, shows that the sentinel comes back without added context.
      EXPECT_EQ(st.error().text(), c.sentinel->text());
    }
    if (!c.log_line.empty()) {
      EXPECT_EQ(log.Grep(c.log_line).size(), 1u) << c.document;
    }
  }
}

// Off an instance, nothing answers: the start-up waits about 5 s, no more.
TEST(Identity, SilentEndpointFailsWithinTheRequestLimit) {
  auto silent = SilentListener::Start();
  ASSERT_TRUE(silent.ok());
  auto start = std::chrono::steady_clock::now();
  ::aws::InstanceIdentityDocument doc;
  auto st = GetInstanceIdentity(
      &doc, ::aws::Env::Fixed({{"AWS_EC2_METADATA_SERVICE_ENDPOINT", (*silent)->Url()}}));
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().Is(ErrMetadataUnavailable()));
  EXPECT_LT(took, std::chrono::seconds(8));
  // The lower bound shows that the call really waited on the silent endpoint; an immediate
  // failure, such as a refused connection, would pass the upper bound alone.
  EXPECT_GE(took, std::chrono::seconds(4));
}

// Disabled: the answer is immediate, nothing is sent, nothing is logged.
TEST_F(IdentityTest, DisabledSendsNothing) {
  testlib::LogCapture log(6);
  ::aws::InstanceIdentityDocument doc;
  // The endpoint still points at the running fake, so its empty request log proves that the
  // disabling variable stopped the requests.
  auto st = GetInstanceIdentity(&doc, env({{"AWS_EC2_METADATA_DISABLED", "true"}}));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), "EC2 metadata not available or agent not running within an EC2 instance");
  EXPECT_TRUE(imds_->Log().empty());
  EXPECT_TRUE(log.Lines().empty());
}

}  // namespace
}  // namespace agents::aws

namespace agents::aws {
namespace {

// Metadata and tag answers come from the network: every single corrupted
// byte of a good answer gives a value or an error, never a crash.
TEST(Decoders, CorruptBytes) {
  const std::string doc = kDocument;
  const std::string iam = R"({"Code":"Success","LastUpdated":"x","InstanceProfileArn":"a","InstanceProfileId":"b"})";
  ASSERT_TRUE(::aws::DecodeInstanceIdentityDocument(doc).ok());
  ASSERT_TRUE(::aws::DecodeIamInfo(iam).ok());
  // Both decoders get both texts, so each also meets corrupted input of the other's shape.
  for (const std::string* good : {&doc, &iam}) {
    for (size_t i = 0; i < good->size(); ++i) {
      for (char c : {'\0', '"', '{', '\xff', '7'}) {
        std::string bad = *good;
        // Results are discarded because some changes leave a valid document: the first digit of
        // the account id turned from 1 into 7 still decodes.
        bad[i] = c;
        (void)::aws::DecodeInstanceIdentityDocument(bad);
        (void)::aws::DecodeIamInfo(bad);
      }
    }
  }
  // Well-formed JSON of the wrong shape must be an error too: an array in place of the object,
  // then a number in place of the region string.
  EXPECT_FALSE(::aws::DecodeInstanceIdentityDocument("[]").ok());
  EXPECT_FALSE(::aws::DecodeInstanceIdentityDocument(R"({"region":1})").ok());
  EXPECT_FALSE(::aws::DecodeIamInfo(R"({"Code":"Failure"})").ok());
}

}  // namespace
}  // namespace agents::aws
