// The common options and the start-up's computed steps: query ids as users
// write them, the allow-list, the clamps, the query prefix, placeholders,
// object names, the option table and the configuration report.
#include "agents/metricagent/options.h"

#include <gtest/gtest.h>

#include "agents/dbagent/options.h"
#include "agents/dbagent/query_tags.h"
#include "agents/metricagent/framework.h"
#include "agents/metricagent/startup.h"
#include "agents/features/features.h"

#include <limits>
#include <map>
#include <set>

namespace agents::metricagent {
namespace {

TEST(ParseQueryID, Table) {
  struct Case {
    std::string text;
    bool ok;
    uint64_t id;
  };
  for (const Case& c : std::vector<Case>{
           {"0000000000000010", true, 16},          // 16 characters: hexadecimal
           {"10", true, 10},                        // decimal
           {"0", true, 0},                          // decimal 0 goes on to hexadecimal
           {"12345678901234567", true, 12345678901234567ull},  // 17 decimal digits
           {"1234567890123456", true, 0x1234567890123456ull},  // 16 digits: hexadecimal
           {"abc", true, 2748},
           {"xyz", false, 0},
           {"", false, 0},
           {" 10", false, 0},  // no trimming
           {"ffffffffffffffff", true, UINT64_MAX},
           {"18446744073709551616", false, 0},  // beyond 64 bits either way
       }) {
    auto got = ParseQueryID(c.text);
    ASSERT_EQ(got.ok(), c.ok) << "\"" << c.text << "\"";
    if (c.ok) {
      EXPECT_EQ(*got, c.id) << c.text;
    }
  }
}

TEST(SampleTextWhitelist, CommaBlankSplitsAndTheFirstBadPieceStops) {
  SampleTextWhitelist a;
  EXPECT_TRUE(FillSampleTextWhitelist("1234567890123456, 42", a).ok());
  EXPECT_TRUE(a.Get(0x1234567890123456ull));
  EXPECT_TRUE(a.Get(42));
  EXPECT_FALSE(a.Get(7));
  SampleTextWhitelist b;
  EXPECT_FALSE(FillSampleTextWhitelist("41,42", b).ok()) << "a comma alone does not split";
  EXPECT_FALSE(b.Get(41));
  SampleTextWhitelist c;
  EXPECT_FALSE(FillSampleTextWhitelist("5, xyz, 6", c).ok());
  EXPECT_TRUE(c.Get(5)) << "ids before the bad piece stay";
  EXPECT_FALSE(c.Get(6));
}

TEST(Startup, SampleLengthCorrection) {
  struct Case {
    int64_t max, important, want_max, want_important;
  };
  for (const Case& c : std::vector<Case>{{0, 16384, 63488, 63488},
                                         {4096, 100, 4096, 4096},
                                         {70000, 16384, 63488, 63488},
                                         {4096, 16384, 4096, 16384},
                                         {4096, -1, 4096, 63488}}) {
    int64_t m = c.max, i = c.important;
    ClampSampleLengths(m, i);
    EXPECT_EQ(m, c.want_max) << c.max << "/" << c.important;
    EXPECT_EQ(i, c.want_important) << c.max << "/" << c.important;
  }
}

TEST(Startup, DigestLengthClamp) {
  EXPECT_EQ(ClampDigestLength(-1), 65000) << "not unlimited";
  EXPECT_EQ(ClampDigestLength(0), 65000);
  EXPECT_EQ(ClampDigestLength(2048), 2048);
  EXPECT_EQ(ClampDigestLength(65001), 65000);
}

TEST(Startup, LogMaxBytesNeverWraps) {
  const int64_t max = std::numeric_limits<int64_t>::max();
  struct Case {
    int64_t mb, want;
  };
  for (const Case& c : std::vector<Case>{{50, 50'000'000},
                                         {0, 0},
                                         {-1, 0},
                                         {max / 1'000'000, max / 1'000'000 * 1'000'000},
                                         // Would wrap to 448,384 bytes: a rotation every few lines.
                                         {18'446'744'073'710, max},
                                         {max, max},
                                         {std::numeric_limits<int64_t>::min(), 0}}) {
    EXPECT_EQ(LogMaxBytes(c.mb), c.want) << c.mb;
  }
}

TEST(Startup, QueryPrefixFollowsTheTagDelimiter) {
  EXPECT_EQ(MakeQueryPrefix('='), "/*qvopts=sampleexplain*/ ");
  EXPECT_EQ(MakeQueryPrefix(':'), "/*qvopts:sampleexplain*/ ");
}

TEST(Startup, CredentialsFilePlaceholders) {
  EXPECT_EQ(ExpandCredentialsFile("/etc/qv/%t-%h.json", 7, "pgsql"), "/etc/qv/pgsql-7.json");
  EXPECT_EQ(ExpandCredentialsFile("/a/%h/%h", 12, "pgsql"), "/a/12/12");
  EXPECT_EQ(ExpandCredentialsFile("/etc/qv/creds.json", 7, "pgsql"), "/etc/qv/creds.json");
}

// Step 30 fills the name sets that the query-tag uploader filters by. They
// used to be filled only into the start-up's own copy, so the uploader's sets
// stayed empty: a tag named in tag-denylist, or missing from a non-empty
// tag-allowlist (the user name, the client address), went to the service
// all the same.
TEST(Startup, TagListsReachTheTagUploader) {
  struct Upload final : queries::ApiClient {
    api_client::Reply BulkCreate(const std::vector<api_client::Query>& q) override {
      for (const auto& r : q) {
        for (const auto& [key, values] : *r.Tags) keys.insert(key);
      }
      api_client::Reply reply;
      reply.response.emplace();
      reply.response->status_code = 200;
      return reply;
    }
    std::set<std::string> keys;
  };
  struct Case {
    std::vector<std::string> allow, deny;
    std::set<std::string> uploaded;
    bool db_off, user_off, origin_off;
  } cases[] = {
      {{}, {"uuid"}, {"app", "db", "user", "origin"}, true, true, true},
      {{}, {"user", "origin"}, {"app", "db", "uuid"}, true, true, true},
      {{"db", "user"}, {}, {"db", "user"}, false, false, true},
      // A non-empty allow list alone decides what is uploaded; the deny list
      // still switches the metrics.
      {{"db", "user"}, {"user"}, {"db", "user"}, false, true, true},
  };
  for (const auto& c : cases) {
    dbagent::QaOptions qa;
    qa.tag_allowlist.values = c.allow;
    qa.tag_denylist.values = c.deny;
    ApplyQueryTagNames(qa);
    EXPECT_EQ(qa.disable_db_metrics, c.db_off);
    EXPECT_EQ(qa.disable_user_metrics, c.user_off);
    EXPECT_EQ(qa.disable_caller_metrics, c.origin_off);

    core::FakeClock clock(core::WallTime(std::chrono::seconds(1'700'000'000)));
    auto upload = std::make_shared<Upload>();
    dbagent::ProcessTagsInputs in;  // names: the process-wide sets
    in.api = upload;
    in.max_tag_slots = 1000;
    in.clock = &clock;
    in.random = [] { return 0.5; };
    in.run_upload = [](std::function<void()> fn) { fn(); };
    dbagent::TagProcessor p(std::move(in));
    for (const char* key : {"app", "db", "user", "origin", "uuid"}) p.OnTag({7, key, "v"});
    clock.SetWall(p.NextUpload() + std::chrono::seconds(1));
    p.OnTick(clock.Now());
    EXPECT_EQ(upload->keys, c.uploaded) << "allow " << c.allow.size() << " deny " << c.deny.size();
  }
  dbagent::SetQueryTagSets({}, {});  // as the process started
}

TEST(ObjectNames, AsMetricComponents) {
  EXPECT_EQ(ObjectNameToMetricComponent("  Orders_2024 ", /*digest_metrics=*/true), "orders_?");
  EXPECT_EQ(ObjectNameToMetricComponent("  Orders_2024 ", /*digest_metrics=*/false), "orders_2024");
  EXPECT_EQ(ObjectNameToMetricComponent("   ", true), "_");
  EXPECT_EQ(ObjectNameToMetricComponent("public.t1", true), "public_t?");
}

// The table is declared whole, hidden names included, and the report
// carries every option with its source; secrets never travel.
// Fault guarded: robust-rate=nan (or inf) was taken, and a NaN limit is never
// exceeded, so the panic-tolerant runner never gave up; a negative limit is
// exceeded by any panic. Such values are refused like any bad value, naming
// the option; every finite rate from zero up is taken as before.
TEST(Options, RobustRateTakesOnlyFiniteRatesOfAtLeastZero) {
  struct Case {
    const char* text;
    double want;  // the value after the text; 1 (the default) when refused
    bool refused;
  } cases[] = {
      {"2.5", 2.5, false},   {"0", 0, false},       {"1e6", 1e6, false},
      {"0x1p-2", 0.25, false}, {"-0", 0, false},    {"nan", 1, true},
      {"NaN", 1, true},      {"inf", 1, true},      {"-inf", 1, true},
      {"1e400", 1, true},    {"-1", 1, true},       {"-0.001", 1, true},
      {"x", 1, true},
  };
  for (const auto& c : cases) {
    config::Config cfg;
    cfg.Name = "t";
    cfg.SetEnviron({});
    cfg.Init();
    CommonOptions o;
    Declare(cfg, o, cfg.Name);
    EXPECT_EQ(cfg.Lookup("robust-rate")->def_value, "1");
    auto st = cfg.Parse({std::string("-robust-rate=") + c.text});
    EXPECT_EQ(!st, c.refused) << c.text;
    if (!st) {
      EXPECT_NE(st.error().text().find("invalid value \"" + std::string(c.text) +
                                       "\" for flag -robust-rate"),
                std::string::npos)
          << st.error().text();
    }
    EXPECT_EQ(o.robust_rate, c.want) << c.text;
  }
}

TEST(Options, TableAndConfigurationReport) {
  config::Config cfg;
  cfg.Name = "ri-rizar-oreruru";
  cfg.Init();
  cfg.Hide(HiddenOptions());
  CommonOptions o;
  o.api_uri = "https://api.example/api";
  Declare(cfg, o, cfg.Name);
  dbagent::QaOptions qa;
  dbagent::Declare(cfg, qa);
  ASSERT_TRUE(cfg.Parse({"-api-token", "s3cret", "-host-id", "7",
                         "-proxy-uri", "http://user:pw@127.0.0.1:3128"}).ok());
  EXPECT_EQ(HiddenOptions().size(), 14u);
  size_t common = 0;
  for (const char* n : {"credentials-file", "aggr-bin-proto", "sample-batch-size", "fault-duration",
                        "fault-interlude", "robust-rate", "robust-timeout", "aggr-uri", "binding",
                        "proxy-uri", "api-uri", "override-os-certs", "skip-certs", "api-token",
                        "query-obfuscation", "max-digest-length", "log-dir", "log-type",
                        "log-max-size", "log-max-backups", "profiling", "fetch-config", "lock-dir",
                        "pid-dir", "run-dir", "event-resend-period", "max-query-slots",
                        "strip-columns-regexp", "strip-columns-regexp-insert",
                        "strip-columns-regexp-select", "strip-columns-regexp-update",
                        "digest-protect-regexp", "top-table-limit", "top-schema-limit",
                        "disable-sampling", "dyn-sample-text", "query-whitelist-pattern",
                        "query-blacklist-pattern", "disable-sampling-text", "security-gateway",
                        "query-comment-pattern", "sample-text-whitelist", "host-tags",
                        "tags-sync-mode"}) {
    EXPECT_NE(cfg.Lookup(n), nullptr) << n;
    ++common;
  }
  EXPECT_EQ(common, 44u);
  EXPECT_EQ(o.aggr_uri.String(), "{RUNDIR}/vi-rovureriza/vi-rovureriza.sock,127.0.0.1:8034");

  api_client::ConfigData report = ConfigReport(cfg);
  ASSERT_TRUE(report.Elems);
  const auto& e = *report.Elems;
  ASSERT_TRUE(e.count("api-token"));
  EXPECT_FALSE(e.at("api-token").Value.has_value()) << "a sensitive option goes without its value";
  EXPECT_TRUE(e.at("api-token").Sensitive);
  EXPECT_EQ(e.at("api-token").Source, "args");
  ASSERT_TRUE(e.at("proxy-uri").Value.has_value());
  EXPECT_EQ(e.at("proxy-uri").Value->find("pw"), std::string::npos)
      << "the proxy password must be masked: " << *e.at("proxy-uri").Value;
  EXPECT_EQ(e.at("host-id").Value, "7");
  EXPECT_EQ(e.at("log-type").Source, "") << "left at its default";
  EXPECT_EQ(e.size(), cfg.CurrentConfig().size()) << "every option is reported";
}

}  // namespace
}  // namespace agents::metricagent

namespace agents::metricagent {
namespace {

std::map<std::string, api_client::AgentFeature> featureRecords() {
  std::map<std::string, api_client::AgentFeature> out;
  for (auto& f : features::Default().Records()) out[f.Name] = f;
  return out;
}

// Without a ticker the features are registered with their first states and
// attributes, and nothing is published.
TEST(InitFeatures, FirstStatesAndSamplingAttributes) {
  struct Case {
    bool disable_sampling, disable_text;
    std::string state, mode;
  };
  for (const Case& c : std::vector<Case>{{true, true, "Disabled", "disabled"},
                                         {false, true, "Initializing", "metadata"},
                                         {false, false, "Initializing", "enabled"}}) {
    Common().disable_sampling = c.disable_sampling;
    Common().disable_sampling_text = c.disable_text;
    InitFeatures(std::nullopt);
    auto recs = featureRecords();
    ASSERT_TRUE(recs.count("DB Connection"));
    EXPECT_EQ(recs["DB Connection"].State, "Initializing");
    auto& qs = recs["Query Samples"];
    EXPECT_EQ(qs.Description, "Query samples");
    EXPECT_EQ(qs.State, c.state);
    ASSERT_TRUE(qs.Attributes);
    EXPECT_EQ(qs.Attributes->at("default"), c.mode);
    EXPECT_EQ(qs.Attributes->at("dyn"), "forbidden");
    EXPECT_EQ(qs.Attributes->at("sdv"), "off") << "no security gateway";
    EXPECT_EQ(DBConnectionFeature() != nullptr, true);
  }
  Common().disable_sampling = Common().disable_sampling_text = false;
}

}  // namespace
}  // namespace agents::metricagent
