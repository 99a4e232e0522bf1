// The query-analytics options: the declared table, parsing rules, help-secret,
// the required host id and the start-up checks of sketch sizes.
#include "agents/dbagent/options.h"

#include <gtest/gtest.h>

#include "core/digest/settings.h"
#include "core/stats/sketch/lastseen/rows.h"
#include "log/log.h"

namespace agents::dbagent {
namespace {

// One expected row of the option table. The default is held as text because it is compared with
// the option's def_value string, so a number is written as it would be typed, such as "7500".
struct Want {
  const char* name;
  const char* def;
  bool hidden;
  const char* usage;
};

// A fresh option set with the table declared on it, reading no environment.
void declareFresh(config::Config& cfg, QaOptions& o) {
  // The environment is emptied before Init, so variables of the machine running the tests cannot
  // change a parsed value.
  cfg.Name = "t";
  cfg.SetEnviron({});
  cfg.Init();
  // Declare ties the configuration to the fields of o: a later Parse or SetMultipleWithSource on
  // cfg shows up in o. The option set therefore has to outlive the work done with cfg.
  Declare(cfg, o);
}

// Every option of the query-analytics table, in declaration order.
const Want kTable[] = {
    {"license", "false", true, "Print the usage terms of this program"},
    {"help-secret", "false", true, "Print all configuration options"},
    {"log-level", "4", false, "Logging level (DISABLED, FATAL, ... DEBUG)"},
    {"disable-tagging", "false", true, "Disable query comment tagging feature"},
    {"disable-db-metrics", "false", true, "Disable per-DB metrics for queries"},
    {"disable-user-metrics", "false", true, "Disable per-user metrics for queries"},
    {"disable-caller-metrics", "false", true, "Disable per-host metrics for queries"},
    {"host-id", "0", false, "Perform work related to this host ID"},
    {"digest-metrics", "true", false,
     "Digest numbers in database/schema/keyspace/table/collection/column/index names"},
    {"digest-hex-in-object-names", "true", false,
     "Digest hex values in object names (disabling only supported in SQL dbs)"},
    {"digest-stopwords", "", true, "List of comma separated words that trigger digest truncation"},
    {"max-sample-slots", "7500", false,
     "Max number of families to simultaneously keep sample data for"},
    {"tag-delimiters", "= ", false,
     "A 2-character string representing the delimiters between name-value pairs and tags, "
     "respectively"},
    {"max-tag-slots", "1000000", false,
     "Max number of query tags to remember in order to avoid sending duplicates"},
    {"tag-denylist", "uuid", false, "List of comma separated tags to be ignored"},
    {"tag-blacklist", "uuid", true, "DEPRECATED"},
    {"tag-allowlist", "", false, "List of comma separated tags to be allowed"},
    {"enable-query-tags", "true", false, "Enable collecting and sending query tags to the API"},
    {"dry-run", "false", true, "If enabled, writes to the API are muted"},
    {"max-avg-digest-rate", "10", false, "Maximum number of digests to send on average"},
    {"enable-cardinality-metrics", "false", true, "DEPRECATED"},
    {"max-cardinality-slots", "0", true, "DEPRECATED"},
    {"sample-interval", "360", false, "Number of seconds between mandatory sampling (per family)"},
    {"sample-min-family-time", "1", false,
     "Minimum total family time in seconds to consider for sampling"},
    {"sample-rate-limit", "120", false, "Minimum seconds between samples"},
    {"max-sample-length", "4096", false, "Max length [truncation] for queries to be sampled"},
    {"max-important-sample-length", "16384", false,
     "Max length [truncation] for important queries to be sampled"},
    {"query-log", "", false,
     "CSV file to log queries as they are first seen. Logging is disabled if this parameter is "
     "empty."},
};

// Holds one configuration and the option set tied to it. SetUp leaves the table undeclared, so a
// test either calls init(), which declares it, or calls Declare itself. Log level and tag
// delimiters belong to the process and not to the fixture, so they are restored around the tests.
class OptionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg_.Name = "test-agent";
    cfg_.SetEnviron({});
    cfg_.Init();
    logging::SetLevel(4);
  }
  // A test may leave ": " as delimiters or kDebug as level. Both go back to the table's defaults
  // here, or the next test in the process would start from the changed values.
  void TearDown() override {
    (void)core::digest::TagDelimiters().Set("= ");
    logging::SetLevel(4);
  }
  core::Result<InitOutcome> init(std::vector<std::string> args) {
    Declare(cfg_, o_);
    // A parse error returns before finish(), so the log level stays as it was and the caller sees
    // the parser's own message.
    if (auto st = cfg_.Parse(std::move(args)); !st) return st.error();
    return finish();
  }
  core::Result<InitOutcome> finish();

  config::Config cfg_;
  QaOptions o_;
};

// The steps of ConfigInit after its parse. ConfigInit itself reads the
// process's command line (the test runner's here); the agent binary runs it
// in main_options_test.cc.
core::Result<InitOutcome> OptionsTest::finish() {
  // This comes before the host id check, so asking for help or the usage terms works without
  // naming a host.
  if (o_.help_secret || o_.license) return InitOutcome::kExit;
  logging::SetLevel(o_.log_level);
  // Zero is the declared default and stands for "not given", so an explicit -host-id=0 is refused
  // in the same way.
  if (o_.host_id == 0) return core::Error("host-id flag required.");
  if (auto st = Validate(o_); !st) return st.error();
  return InitOutcome::kRun;
}

// Rows are looked up by name, so the order of declaration is not tested. A new option needs a row
// in kTable and a new total below, and a hidden one also changes the count of HiddenOptions().
TEST_F(OptionsTest, DeclaresTheTable) {
  Declare(cfg_, o_);
  for (const auto& w : kTable) {
    auto* f = cfg_.Lookup(w.name);
    // Stops the test on an unknown name, since the following lines read through f.
    ASSERT_NE(f, nullptr) << w.name;
    EXPECT_EQ(f->def_value, w.def) << w.name;
    EXPECT_EQ(f->usage, w.usage) << w.name;
    bool hidden = std::find(cfg_.hidden().begin(), cfg_.hidden().end(), w.name) != cfg_.hidden().end();
    EXPECT_EQ(hidden, w.hidden) << w.name;
  }
  EXPECT_EQ(HiddenOptions().size(), 11u);
  EXPECT_EQ(std::size(kTable), 28u);
}

TEST_F(OptionsTest, HelpSecretWorksWithoutHostId) {
  config::Config cfg2;
  cfg2.Name = "t";
  cfg2.SetEnviron({});
  cfg2.Init();
  QaOptions o2;
  Declare(cfg2, o2);
  // Parsing succeeds with no host id because that requirement is checked after the parse, not by
  // it.
  ASSERT_TRUE(cfg2.Parse({"-help-secret"}));
  EXPECT_TRUE(o2.help_secret);
  std::string all = cfg2.UsageText(/*show_hidden=*/true);
  std::string pub = cfg2.UsageText(/*show_hidden=*/false);
  for (const auto& h : HiddenOptions()) {
    EXPECT_NE(all.find("-" + h), std::string::npos) << h;
    // A name counts as listed only if a space or line end follows it, so a longer public option
    // that merely begins with a hidden name would not fail the test.
    EXPECT_EQ(pub.find("-" + h + " "), std::string::npos) << h;
    EXPECT_EQ(pub.find("-" + h + "\n"), std::string::npos) << h;
  }
}

TEST_F(OptionsTest, HostIdRequired) {
  auto r = init({});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "host-id flag required.");
  QaOptions o;
  // A second configuration is needed because init() has already declared and parsed the fixture's
  // own. This one also covers the value given as a separate argument instead of after an equals
  // sign.
  config::Config cfg;
  declareFresh(cfg, o);
  ASSERT_TRUE(cfg.Parse({"-host-id", "7"}));
  EXPECT_EQ(o.host_id, 7u);
}

// The old name's list takes the place of the new one's and is not merged with it: a,b and c give
// just c.
TEST_F(OptionsTest, BlacklistReplacesDenylist) {
  ASSERT_TRUE(init({"-host-id=1", "-tag-denylist=a,b", "-tag-blacklist=c"}));
  EXPECT_EQ(o_.tag_denylist.values, (std::vector<std::string>{"c"}));
}

// Covers errors from both stages, the parse and Validate. The size limit is tested on both sides:
// 1048588 passes and 1048589 fails. The digest rate depends on another option: 100000 is refused
// alone but accepted together with -disable-tagging.
TEST_F(OptionsTest, ValueRules) {
  struct Case {
    std::vector<std::string> args;
    std::string error_part;  // empty: accepted
  } cases[] = {
      {{"-host-id=1", "-tag-delimiters=abc"}, "too many delimiters provided"},
      {{"-host-id=1", "-tag-allowlist=,"}, "empty list"},
      {{"-host-id=1", "-max-sample-slots=x"}, "invalid value"},
      {{"-host-id=1", "-max-tag-slots=1048589"},
       "max-tag-slots: 1048589 is above the largest supported sketch size 1048588"},
      {{"-host-id=1", "-max-sample-slots=2000000"}, "max-sample-slots: 2000000 is above"},
      {{"-host-id=1", "-sample-rate-limit=5000000"}, "sample-rate-limit: 5000000 is above"},
      {{"-host-id=1", "-max-avg-digest-rate=100000"}, "max-avg-digest-rate: 100000 needs"},
      {{"-host-id=1", "-max-avg-digest-rate=100000", "-disable-tagging"}, ""},
      {{"-host-id=1", "-max-avg-digest-rate=-1"}, "max-avg-digest-rate: must be"},
      {{"-host-id=1", "-max-tag-slots=1048588"}, ""},
  };
  for (const auto& c : cases) {
    config::Config cfg;
    QaOptions o;
    declareFresh(cfg, o);
    auto st = cfg.Parse(c.args);
    // Validate runs only on options that parsed, so st keeps the first error whichever stage it
    // came from.
    if (st) st = Validate(o);
    if (c.error_part.empty()) {
      EXPECT_TRUE(st) << c.args.back() << ": " << (st ? "" : st.error().text());
    } else {
      // Must stop the test on an unexpected success, because the next line reads the error.
      ASSERT_FALSE(st) << c.args.back();
      EXPECT_NE(st.error().text().find(c.error_part), std::string::npos) << st.error().text();
    }
    (void)core::digest::TagDelimiters().Set("= ");
  }
}

// The service's configuration comes after the checks of the other sources:
// a sketch size it sends above the limit used to reach a task, whose sketch
// panicked. Such values are put back; the good ones sent beside them stay.
TEST_F(OptionsTest, ServiceValuesAboveTheSketchLimitArePutBack) {
  struct Case {
    std::vector<std::string> local;  // command line
    config::ValueMap api;            // the service's configuration
    std::vector<std::string> refused;  // start of each error, in order
    // These and the fields below are the values expected once PutBackInvalid has run. Every case
    // states all of them, so a change to an option that was not refused is caught too.
    int64_t sample_slots, tag_slots, rate_limit;
    double rate;
    // Matters to the rate as well: the service's 100000 alone goes back to 10, but sent with
    // disable-tagging=true it is kept.
    bool disable_tagging;
  } cases[] = {
      {{}, {{"max-tag-slots", "2000000"}}, {"max-tag-slots: 2000000 is above"}, 7500, 1000000, 120, 10, false},
      {{}, {{"max-tag-slots", "2000000"}, {"max-sample-slots", "9000"}},
       {"max-tag-slots: 2000000 is above"}, 9000, 1000000, 120, 10, false},
      {{}, {{"max-sample-slots", "5000000"}, {"sample-rate-limit", "5000000"}},
       {"max-sample-slots: 5000000", "sample-rate-limit: 5000000"}, 7500, 1000000, 120, 10, false},
      {{}, {{"max-avg-digest-rate", "100000"}, {"max-tag-slots", "5"}},
       {"max-avg-digest-rate: 100000 needs"}, 7500, 5, 120, 10, false},
      {{}, {{"max-avg-digest-rate", "-3"}}, {"max-avg-digest-rate: must be"}, 7500, 1000000, 120, 10, false},
      {{}, {{"max-avg-digest-rate", "100000"}, {"disable-tagging", "true"}}, {}, 7500, 1000000, 120, 100000,
       true},
      {{"-disable-tagging", "-max-avg-digest-rate=100000"}, {{"disable-tagging", "false"}}, {},
       7500, 1000000, 120, 100000, true},  // the command line wins anyway
      {{"-max-avg-digest-rate=100000", "-disable-tagging"}, {{"max-sample-slots", "8000"}}, {}, 8000, 1000000, 120,
       100000, true},
      {{"-max-tag-slots=10"}, {{"max-tag-slots", "2000000"}}, {}, 7500, 10, 120, 10, false},
  };
  for (const auto& c : cases) {
    config::Config cfg;
    QaOptions o;
    declareFresh(cfg, o);
    std::vector<std::string> args{"-host-id=1"};
    args.insert(args.end(), c.local.begin(), c.local.end());
    ASSERT_TRUE(cfg.Parse(args));
    // The local values have to pass by themselves first, since they are what a refused service
    // value falls back to.
    ASSERT_TRUE(Validate(o));
    // The copy must be taken before the service's values are applied, as those are written into o.
    const QaOptions checked = o;
    // An option set on the command line is not overridden: with -max-tag-slots=10, a service value
    // of 2000000 leaves 10 in place and nothing is refused.
    cfg.SetMultipleWithSource("api", c.api);
    // Puts back single options, not the whole set: with max-tag-slots 2000000 and max-sample-slots
    // 9000 from the service, the first returns to 1000000 and the second stays 9000.
    auto refused = PutBackInvalid(o, checked);
    std::string what = c.api.begin()->first + "=" + c.api.begin()->second;
    // The loop indexes both lists by the same i, so a difference in length has to end the test
    // here.
    ASSERT_EQ(refused.size(), c.refused.size()) << what;
    for (size_t i = 0; i < refused.size(); ++i) {
      // Searching backwards from position 0 can match only at the start, which makes this a prefix
      // test.
      EXPECT_EQ(refused[i].error.text().rfind(c.refused[i], 0), 0u) << what << ": " << refused[i].error.text();
      EXPECT_EQ(c.refused[i].rfind(refused[i].option + ": ", 0), 0u) << what << ": " << refused[i].option;
    }
    // Putting values back must leave a set that passes as a whole, including rules that join two
    // options.
    EXPECT_TRUE(Validate(o)) << what;
    EXPECT_EQ(o.max_sample_slots, c.sample_slots) << what;
    EXPECT_EQ(o.max_tag_slots, c.tag_slots) << what;
    EXPECT_EQ(o.sample_rate_limit, c.rate_limit) << what;
    EXPECT_EQ(o.max_avg_digest_rate, c.rate) << what;
    EXPECT_EQ(o.disable_tagging, c.disable_tagging) << what;
    (void)core::digest::TagDelimiters().Set("= ");
  }
}

// A missing second delimiter becomes a space, so ":" is stored as ": ".
TEST_F(OptionsTest, OneByteDelimiterIsPadded) {
  ASSERT_TRUE(init({"-host-id=1", "-tag-delimiters=:"}));
  EXPECT_EQ(core::digest::TagDelimiters().String(), ": ");
}

// A level above the range is lowered and not reported as an error, so start-up goes on.
TEST_F(OptionsTest, LogLevelClamped) {
  ASSERT_TRUE(init({"-host-id=1", "-log-level=9"}));
  EXPECT_EQ(logging::Level(), logging::LogLevel::kDebug);  // 7 is DEBUG plus source positions
}

TEST_F(OptionsTest, EmptyStopwordsDropped) {
  // Splitting at the commas gives four pieces, two of them empty; the two words are left, in their
  // order.
  ASSERT_TRUE(init({"-host-id=1", "-digest-stopwords=limit,,offset,"}));
  EXPECT_EQ(o_.Stopwords(), (std::vector<std::string>{"limit", "offset"}));
  QaOptions o;
  // Filled in directly, without the parser, to show that Stopwords() itself drops the empty
  // entries.
  o.digest_stopwords.values = {"", "x", ""};
  EXPECT_EQ(o.Stopwords(), (std::vector<std::string>{"x"}));
}

// Passing means that old command lines with these options still start.
TEST_F(OptionsTest, DeprecatedAcceptedAndIgnored) {
  ASSERT_TRUE(init({"-host-id=1", "-enable-cardinality-metrics", "-max-cardinality-slots=9"}));
}

}  // namespace
}  // namespace agents::dbagent
