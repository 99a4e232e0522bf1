// usage_test.cc: usage text, JSON help document and the current configuration,
// including the masking of secrets.
#include <gtest/gtest.h>

#include "config/config.h"
#include "core/json.h"

namespace config {
namespace {

struct Opts {
  std::string api_token;
  std::string proxy_uri = "socks5://user:pass@proxy:1080";
  std::string secret_key;
  std::string long_list = "alpha,beta,gamma,delta";
  std::string greeting = "héllo wörld";
  bool enabled = false;
  int64_t max_len = 4096;
  core::Duration wait = std::chrono::minutes(5);
  std::string hidden_one = "h";
};

class UsageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg_.Name = "agent";
    cfg_.Version = "1.2.3";
    cfg_.Synopsis = "an agent for tests";
    cfg_.EnvPrefix = "QV";
    cfg_.Init();
    cfg_.Add(&o_.api_token, "api-token", "API token");
    cfg_.Add(&o_.proxy_uri, "proxy-uri", "Proxy URI");
    cfg_.Add(&o_.secret_key, "secret-key", "A key");
    cfg_.Add(&o_.long_list, "very-long-option-name", "Help on the next line");
    cfg_.Add(&o_.greeting, "greet", "Counted in characters");
    cfg_.Add(&o_.enabled, "enabled", "A switch");
    cfg_.Add(&o_.max_len, "max-len", "A length");
    cfg_.Add(&o_.wait, "wait", "A duration");
    cfg_.Add(&o_.hidden_one, "zz-hidden", "Hidden");
    cfg_.Hide({"zz-hidden"});
    cfg_.Sensitive({"api-token"});
    cfg_.SetEnviron({});
  }

  Opts o_;
  Config cfg_;
};

TEST_F(UsageTest, UsageTextExact) {
  ASSERT_TRUE(
      cfg_.Parse({"-api-token=tok", "-secret-key=k3y", "-proxy-uri=http://bob:hunter2@p:3128"}));
  const std::string want =
      "agent is an agent for tests\n"
      "\n"
      "  -api-token=\"\"                API token\n"
      "  -config-file=\"\"              Read configuration from this array of files\n"
      "  -enabled=\"false\"             A switch\n"
      "  -greet=\"héllo wörld\"         Counted in characters\n"
      "  -help=\"false\"                Show this usage message\n"
      "  -help-json=\"false\"           Show this usage message as JSON\n"
      "  -max-len=\"4096\"              A length\n"
      "  -parameter-store-prefix=\"\"   Parameter store prefixes comma separated\n"
      "  -proxy-uri=\"socks5://user:xxxxx@proxy:1080\"\n"
      "                               Proxy URI\n"
      "  -secret-key=\"\"               A key\n"
      "  -version=\"false\"             Show version and exit\n"
      "  -very-long-option-name=\"alpha,beta,gamma,delta\"\n"
      "                               Help on the next line\n"
      "  -wait=\"5m0s\"                 A duration\n"
      "\n"
      "  Flag                         Current value\n"
      "--------------------------------------------\n"
      "  -api-token                   \"<sensitive>\"\n"
      "  -config-file                 \"\"\n"
      "  -enabled                     \"false\"\n"
      "  -greet                       \"héllo wörld\"\n"
      "  -help                        \"false\"\n"
      "  -help-json                   \"false\"\n"
      "  -max-len                     \"4096\"\n"
      "  -parameter-store-prefix      \"\"\n"
      "  -proxy-uri                   \"http://bob:xxxxx@p:3128\"\n"
      "  -secret-key                  \"secret\"\n"
      "  -version                     \"false\"\n"
      "  -very-long-option-name       \"alpha,beta,gamma,delta\"\n"
      "  -wait                        \"5m0s\"\n";
  EXPECT_EQ(cfg_.UsageText(false), want);
}

TEST_F(UsageTest, HiddenOptionsOnlyWhenAskedFor) {
  std::string text = cfg_.UsageText(true);
  for (const char* name : {"  -h=\"false\"", "  -build-version=\"false\"", "  -zz-hidden=\"h\""}) {
    EXPECT_NE(text.find(name), std::string::npos) << name;
  }
  size_t build = text.find("  -build-version="), config = text.find("  -config-file=");
  size_t h = text.find("  -h=\""), help = text.find("  -help=\"");
  EXPECT_LT(build, config) << "listed in name order among the others";
  EXPECT_LT(h, help);
  std::string plain = cfg_.UsageText(false);
  EXPECT_EQ(plain.find("-build-version"), std::string::npos);
  EXPECT_EQ(plain.find("  -h "), std::string::npos);
  EXPECT_EQ(plain.find("zz-hidden"), std::string::npos);
}

TEST_F(UsageTest, QuotingOfDefaultsAndValues) {
  std::string q = "a\"b\\c\nd";
  Config cfg;
  cfg.Name = "q";
  cfg.Init();
  cfg.Add(&q, "quoted", "Q");
  std::string text = cfg.UsageText(false);
  EXPECT_NE(text.find("  -quoted=\"a\\\"b\\\\c\\nd\"" + std::string(9, ' ') + "Q\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("  -quoted" + std::string(22, ' ') + "\"a\\\"b\\\\c\\nd\"\n"),
            std::string::npos);
}

TEST_F(UsageTest, JsonHelpDocument) {
  cfg_.Synopsis = "";
  std::string doc = cfg_.MarshalJSON();
  ASSERT_FALSE(doc.empty());
  EXPECT_EQ(doc.back(), '\n');
  EXPECT_EQ(doc.find('\n'), doc.size() - 1) << "one line";
  auto parsed = core::ParseOrderedJson(doc);
  ASSERT_TRUE(parsed);
  std::vector<std::string> keys;
  for (const auto& [k, v] : parsed->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "version", "buildVersion", "options"}))
      << "synopsis left out when empty; buildVersion present when empty";
  const auto& options = (*parsed)["options"];
  ASSERT_EQ(options.size(), 16u) << "with scopes every option is listed";
  std::vector<std::string> member_order;
  for (const auto& [k, v] : options[0].items()) member_order.push_back(k);
  EXPECT_EQ(member_order, (std::vector<std::string>{"name", "description", "default", "scope"}));
  EXPECT_EQ(options[0]["name"], "api-token");
  EXPECT_EQ(options[1]["name"], "build-version");
  EXPECT_EQ(options[1]["scope"], "hidden");
  EXPECT_EQ(options[0]["scope"], "public");

  // As -help-json prints it: without scopes and without hidden options.
  cfg_.Synopsis = "s <&>";
  testing::internal::CaptureStdout();
  cfg_.UsageJSON(/*with_scopes=*/false, /*indented=*/false);
  std::string out = testing::internal::GetCapturedStdout();
  const std::string want_start =
      R"({"name":"agent","version":"1.2.3","synopsis":"s <&>","buildVersion":"",)"
      R"("options":[{"name":"api-token","description":"API token","default":""},)"
      R"({"name":"config-file","description":)"
      R"("Read configuration from this array of files","default":""},)";
  EXPECT_EQ(out.rfind(want_start, 0), 0u) << out;
  EXPECT_EQ(out.find("scope"), std::string::npos);
  EXPECT_EQ(out.find("zz-hidden"), std::string::npos);
  EXPECT_NE(out.find(R"({"name":"proxy-uri","description":"Proxy URI",)"
                     R"("default":"socks5://user:xxxxx@proxy:1080"})"),
            std::string::npos);
  EXPECT_EQ(out.find('\n'), out.size() - 1);

  testing::internal::CaptureStdout();
  cfg_.UsageJSON(/*with_scopes=*/true, /*indented=*/true);
  std::string indented = testing::internal::GetCapturedStdout();
  EXPECT_EQ(indented.rfind("{\n  \"name\": \"agent\",\n  \"version\": \"1.2.3\",\n", 0), 0u)
      << indented;
  EXPECT_EQ(indented.back(), '\n');
}

TEST_F(UsageTest, CurrentConfigReportsValuesSourcesAndSecrets) {
  ASSERT_TRUE(cfg_.Parse({"-api-token=tok", "-proxy-uri=socks5://u:pw@h:1080", "-max-len=9"}));
  o_.max_len = 5;  // adjusted by start-up code after Parse
  cfg_.SetMultipleWithSource("api", {{"wait", "1m"}});
  CurrentOptions cur = cfg_.CurrentConfig();
  EXPECT_EQ(cur.size(), 16u) << "every option, hidden ones included";
  EXPECT_EQ(cur["api-token"].Value, "tok") << "the report itself drops sensitive values";
  EXPECT_TRUE(cur["api-token"].Sensitive);
  EXPECT_EQ(cur["api-token"].Source, "args");
  EXPECT_EQ(cur["proxy-uri"].Value, "socks5://u:xxxxx@h:1080");
  EXPECT_FALSE(cur["proxy-uri"].Sensitive);
  EXPECT_EQ(cur["max-len"].Value, "5");
  EXPECT_EQ(cur["max-len"].Source, "args");
  EXPECT_EQ(cur["wait"].Value, "1m0s");
  EXPECT_EQ(cur["wait"].Source, "api");
  EXPECT_EQ(cur["enabled"].Source, "");
  EXPECT_EQ(cur["zz-hidden"].Value, "h");
}

TEST_F(UsageTest, SecretDefaultsAreMaskedToo) {
  std::string token = "built-in";
  std::string secret = "s3cr3t";
  Config cfg;
  cfg.Name = "s";
  cfg.Init();
  cfg.Add(&token, "token", "T");
  cfg.Add(&secret, "secret-pass", "P");
  cfg.Sensitive({"token"});
  std::string text = cfg.UsageText(false);
  EXPECT_EQ(text.find("built-in"), std::string::npos) << text;
  EXPECT_EQ(text.find("s3cr3t"), std::string::npos) << text;
  EXPECT_EQ(cfg.MarshalJSON().find("s3cr3t"), std::string::npos);
}

}  // namespace
}  // namespace config
