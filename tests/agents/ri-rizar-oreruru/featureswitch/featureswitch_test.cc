// The agent's own features: names, descriptions and the initial state each
// option case gives, as the service receives them.
#include "agents/ri-rizar-oreruru/featureswitch/featureswitch.h"

#include <gtest/gtest.h>

#include <map>

#include "agents/ri-rizar-oreruru/options/options.h"

namespace fs = agents::ri_rizar_oreruru::featureswitch;
namespace features = agents::features;

namespace {

// The service's view: name -> state text, for one registry.
std::map<std::string, std::string> published(const features::Registry& r) {
  // Keyed by name, so the result doesn't depend on the order of registration, and two records with
  // the same name would collapse into the later one.
  std::map<std::string, std::string> out;
  for (const auto& f : r.Records()) out[f.Name] = f.State;
  return out;
}

// Each case registers the switches from one set of inputs and compares all the published states at
// once, so a case also shows which features its option must leave alone.
TEST(FeatureSwitch, InitialStatesByOptions) {
  struct Case {
    const char* what;
    fs::Inputs in;
    // Expected state texts, filled by position: a row must list them in this order, which is also
    // the order they are read in when the wanted map is built.
    const char *query_metrics, *explain, *processlist, *cloudwatch, *gcp;
  };
  // Fields a row doesn't name keep the defaults of Inputs. Without requested statements Query
  // Metrics is Disabled and CloudWatch stays Unsupported even when set to "true"; GCP is
  // Unsupported too, unless "false" makes it Disabled. With statements requested, "false" disables
  // just its own feature: enable_cloudwatch "false" gives CloudWatch Disabled while GCP is
  // Initializing.
  const std::vector<Case> cases = {
      {"defaults", {}, "Disabled", "Initializing", "Initializing", "Unsupported", "Unsupported"},
      {"enable-stat-stmts", {.stat_stmts_requested = true},
       "Initializing", "Initializing", "Initializing", "Initializing", "Initializing"},
      {"enable-explains false", {.enable_explains = "false"},
       "Disabled", "Disabled", "Initializing", "Unsupported", "Unsupported"},
      {"enable-explains true", {.enable_explains = "true"},
       "Disabled", "Initializing", "Initializing", "Unsupported", "Unsupported"},
      {"get-pg-stat-activity 0", {.get_pg_stat_activity = 0},
       "Disabled", "Initializing", "Disabled", "Unsupported", "Unsupported"},
      {"get-pg-stat-activity 5 is still on", {.get_pg_stat_activity = 5},
       "Disabled", "Initializing", "Initializing", "Unsupported", "Unsupported"},
      {"enable-cloudwatch false with statements", {.stat_stmts_requested = true, .enable_cloudwatch = "false"},
       "Initializing", "Initializing", "Initializing", "Disabled", "Initializing"},
      {"enable-cloudwatch true alone (slow-log mode): still Unsupported", {.enable_cloudwatch = "true"},
       "Disabled", "Initializing", "Initializing", "Unsupported", "Unsupported"},
      {"enable-gcp false", {.enable_gcp = "false"},
       "Disabled", "Initializing", "Initializing", "Unsupported", "Disabled"},
      {"enable-gcp false with statements", {.stat_stmts_requested = true, .enable_gcp = "false"},
       "Initializing", "Initializing", "Initializing", "Initializing", "Disabled"},
  };
  for (const auto& c : cases) {
    // A new registry for each case, so no state carries over from the row before.
    features::Registry registry;
    auto sw = fs::Switches::Register(registry, c.in);
    const std::map<std::string, std::string> want = {
        {"Query Metrics", c.query_metrics},   {"Explain Query Samples", c.explain},
        {"DB Processlist", c.processlist},    {"CloudWatch Metrics", c.cloudwatch},
        {"GCP Metrics", c.gcp}};
    // Comparing whole maps also fails on a missing or an additional feature, not just on a wrong
    // state.
    EXPECT_EQ(published(registry), want) << c.what;
    // Every initial state carries its default severity and no text.
    for (const auto& f : registry.Records()) {
      EXPECT_EQ(f.Severity, "info") << c.what << ": " << f.Name;
      EXPECT_EQ(f.StateExtra, "") << c.what << ": " << f.Name;
    }
    EXPECT_NE(sw.QueryMetrics(), nullptr);
  }
}

TEST(FeatureSwitch, NamesAndDescriptions) {
  features::Registry registry;
  // The returned handles are dropped here; the names and descriptions are read from the registry
  // alone.
  fs::Switches::Register(registry, {});
  std::map<std::string, std::string> got;
  for (const auto& f : registry.Records()) got[f.Name] = f.Description;
  const std::map<std::string, std::string> want = {{"Query Metrics", "Off-host query metrics"},
                                                   {"Explain Query Samples", "Explain query samples"},
                                                   {"DB Processlist", "Processlist"},
                                                   {"CloudWatch Metrics", "CloudWatch metrics"},
                                                   {"GCP Metrics", "GCP metrics"}};
  EXPECT_EQ(got, want);
}

// The handles are the registered features: a later change reaches the service.
TEST(FeatureSwitch, HandlesMoveTheirFeature) {
  features::Registry registry;
  // With "false" GCP starts as Disabled, so the Unsupported expected below can come only from the
  // SetState call and not from the initial state.
  auto sw = fs::Switches::Register(registry, {.enable_gcp = "false"});
  sw.GCP()->SetState(features::kUnsupported);
  // Sets state, severity and text in one call; the initial values were "info" and an empty text,
  // so all three checks below see a change.
  sw.Explain()->SetStateExtra(features::kSetupRequired, features::kSeverityWarn,
                              "EXPLAIN requires superuser or rds_superuser privileges");
  for (const auto& f : registry.Records()) {
    if (f.Name == "GCP Metrics") {
      EXPECT_EQ(f.State, "Unsupported");
    }
    if (f.Name == "Explain Query Samples") {
      EXPECT_EQ(f.State, "SetupRequired");
      EXPECT_EQ(f.Severity, "warn");
      EXPECT_EQ(f.StateExtra, "EXPLAIN requires superuser or rds_superuser privileges");
    }
  }
}

// The option defaults are the defaults case above.
TEST(FeatureSwitch, InputsOfDefaultOptions) {
  agents::ri_rizar_oreruru::options::AgentOptions o;
  auto in = fs::InputsOf(o);
  EXPECT_FALSE(in.stat_stmts_requested);
  // The tri-state options are passed on as text, and "auto" is distinct from the "true" and
  // "false" used in the cases above.
  EXPECT_EQ(in.enable_explains, "auto");
  EXPECT_EQ(in.get_pg_stat_activity, 1);
  EXPECT_EQ(in.enable_cloudwatch, "auto");
  EXPECT_EQ(in.enable_gcp, "auto");
}

}  // namespace
