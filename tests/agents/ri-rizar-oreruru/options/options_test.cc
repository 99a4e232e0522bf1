// The agent's own options: declaration (kinds, defaults, help, hidden ones)
// and the post-parse rules.
#include "agents/ri-rizar-oreruru/options/options.h"

#include <gtest/gtest.h>

#include "core/digest/pgsql/pgsql.h"
#include "core/digest/settings.h"
#include "core/digest/settings_internal.h"

namespace opts = agents::ri_rizar_oreruru::options;

namespace {

// The config and the options sit behind pointers because Declare gets references to both and Parse
// then fills the options through the config. Moving a Parsed moves only the pointers, so the two
// objects keep their addresses.
struct Parsed {
  std::unique_ptr<config::Config> cfg;
  std::unique_ptr<opts::AgentOptions> o;
  // Holds what Parse returned. A refused command line value shows up here, while a refused
  // environment value leaves it ok, so tests look at it before they trust the fields of o.
  core::Status st = core::Ok();
};

// Builds an option set as the agent would, but cut off from the machine, and parses it. The
// options must be declared before Parse, which can only match names the config already knows.
// Rules that run after parsing are not applied here; tests call ApplyPostParse themselves.
Parsed parse(std::vector<std::string> args, std::vector<std::string> env = {}) {
  Parsed p{std::make_unique<config::Config>(), std::make_unique<opts::AgentOptions>()};
  opts::SetIdentity(*p.cfg);
  // Has to follow SetIdentity, which fills in the two /etc paths. Set any earlier, the empty value
  // would be overwritten and the defaults would depend on the host.
  p.cfg->ConfigFile = "";  // no files of the machine
  p.cfg->SetEnviron(std::move(env));
  p.cfg->Init();
  opts::Declare(*p.cfg, *p.o);
  p.st = p.cfg->Parse(std::move(args));
  return p;
}

// Uses a bare Config instead of parse(), since parse() blanks ConfigFile and the default paths
// could not be checked.
TEST(AgentOptions, IdentityOfTheOptionSet) {
  config::Config cfg;
  opts::SetIdentity(cfg);
  EXPECT_EQ(cfg.Name, "ri-rizar-oreruru");
  EXPECT_EQ(cfg.Version.String(), "1.8.429");
  EXPECT_EQ(cfg.Synopsis, "Quorvantide's PostgreSQL server agent.\n");
  EXPECT_EQ(cfg.ConfigFile, "/etc/quorvantide/ri-rizar-oreruru.conf,/etc/quorvantide/global.conf");
  EXPECT_EQ(cfg.EnvPrefix, "QV");
  EXPECT_EQ(cfg.BuildVersion, "");
}

// Guards the declared table: a changed default or a lost option shows here.
TEST(AgentOptions, ThirtyOptionsWithTheirDefaults) {
  // With no arguments and no environment nothing overrides an option, so this parse also shows
  // that the defaults alone are accepted.
  auto p = parse({});
  ASSERT_TRUE(p.st.ok()) << p.st.error().text();
  // Defaults are compared as text, in the form the flag prints them: a duration of five minutes is
  // "5m0s", not "5m", and an empty string means the option has no default text.
  const std::vector<std::pair<std::string, std::string>> want = {
      {"get-pg-stat-database", "1"},   {"get-pg-stat-bgwriter", "1"},
      {"get-pg-stat-activity", "1"},   {"pg-vacuum-events", ""},
      {"show-variables", "1"},         {"enable-explains", "auto"},
      {"enable-stat-stmts", "false"},  {"enable-cloudwatch", "auto"},
      {"enable-startup-check", "true"}, {"stat-stmts-sleep-time", "5m0s"},
      {"optimization", "cpu"},         {"enable-table-sizes", "auto"},
      {"enable-index-sizes", "auto"},  {"get-table-interval", "10s"},
      {"errors-size-abort", "5"},      {"time-size-abort", "1s"},
      {"disable-pileup-detector", "true"}, {"enable-plist-lock-detector", "true"},
      {"pg-role", ""},                 {"truncate-digests-length", "0"},
      {"pgbouncer-force-metrics", "false"}, {"slow-log-source", "disabled"},
      {"long-running-event-threshold", "0s"}, {"enable-cloud-tags", "false"},
      {"cloud-tags-interval", "30m0s"}, {"max-schema-tags", "0"},
      {"digest-flag-triggers", ""},    {"trigger-flags", "collapse-columns"},
      {"enable-gcp", "auto"},          {"gcp-acct-credentials-file", ""},
  };
  // Counts the rows of the table, so a row dropped by accident fails here instead of silently
  // shrinking the check.
  ASSERT_EQ(want.size(), 30u);
  for (const auto& [name, def] : want) {
    config::Flag* f = p.cfg->Lookup(name);
    // A missing option ends the test at this point, because the next lines dereference the
    // pointer.
    ASSERT_NE(f, nullptr) << name;
    EXPECT_EQ(f->def_value, def) << name;
    EXPECT_FALSE(f->usage.empty()) << name;
  }
  EXPECT_EQ(p.cfg->Lookup("optimization")->usage,
            "Optimize for 'cpu', 'mem' or 'both' (the later imposes extra load on PostgreSQL)");
  EXPECT_EQ(p.cfg->Lookup("pg-vacuum-events")->usage,
            "Comma-separated list of level:duration, where a vacuum lasting more than duration will "
            "trigger an event. E.g. \"info:1m,warn:30m\"");
}

TEST(AgentOptions, FourHiddenOptionsOnlyWithSecretHelp) {
  auto p = parse({});
  // The flag passed to UsageText decides whether hidden options are listed. Names are searched
  // with the trailing "=", so a longer option name that merely starts the same way does not count
  // as a hit.
  std::string pub = p.cfg->UsageText(false);
  std::string all = p.cfg->UsageText(true);
  for (const auto& name : opts::HiddenOptions()) {
    EXPECT_EQ(pub.find("-" + name + "="), std::string::npos) << name;
    EXPECT_NE(all.find("-" + name + "="), std::string::npos) << name;
  }
  // A public option must be present in the short help; otherwise an empty text would satisfy the
  // absence checks above.
  EXPECT_NE(pub.find("-enable-explains="), std::string::npos);
}

// Choice kinds accept only their listed values; "auto" is no value of the
// lock detector switch.
TEST(AgentOptions, KindsRefuseForeignValues) {
  // Each refusal comes from the option's own kind during Parse. A duration needs a unit, so "5"
  // fails where "5s" would be a duration, and a list value of "," splits into nothing but empty
  // items, which counts as an empty list.
  struct Case {
    std::vector<std::string> args;
    std::string error;  // part of the refusal
  } cases[] = {
      {{"-optimization", "fast"}, "bad optimization type"},
      {{"-enable-plist-lock-detector", "auto"}, "value not allowed"},
      {{"-enable-explains", "yes"}, "value not allowed"},
      {{"-slow-log-source", "gcp"}, "value not allowed"},
      {{"-get-pg-stat-database", "often"}, "parse error"},
      {{"-stat-stmts-sleep-time", "5"}, "parse error"},
      {{"-digest-flag-triggers", ","}, "empty list"},
  };
  for (const auto& c : cases) {
    auto p = parse(c.args);
    ASSERT_FALSE(p.st.ok()) << c.args[0];
    EXPECT_NE(p.st.error().text().find(c.error), std::string::npos) << p.st.error().text();
  }
  // The three accepted words must also survive the round trip through String(), so the stored type
  // maps back to the word it was given.
  for (const char* v : {"cpu", "mem", "both"}) {
    auto p = parse({"-optimization", v});
    ASSERT_TRUE(p.st.ok());
    EXPECT_EQ(p.o->optimization.String(), v);
  }
  EXPECT_EQ(parse({"-optimization", "both"}).o->optimization.Type(), opts::OptimizationType::kBoth);
}

TEST(AgentOptions, EnvironmentSetsWhatTheCommandLineDoesNot) {
  // A variable's name is the prefix QV, an underscore and the option name in capitals with dashes
  // turned into underscores: slow-log-source becomes QV_SLOW_LOG_SOURCE. The status stays ok
  // although the second value is refused; the same "auto" on the command line fails the parse.
  auto p = parse({}, {"QV_SLOW_LOG_SOURCE=aws", "QV_ENABLE_PLIST_LOCK_DETECTOR=auto"});
  ASSERT_TRUE(p.st.ok());
  EXPECT_TRUE(p.o->slow_log_source.Is("aws"));
  // A refused environment value leaves the default in place.
  EXPECT_TRUE(p.o->enable_plist_lock_detector.Is("true"));
  // Both sources name the option with valid values, so the result shows which one wins: the
  // command line.
  auto q = parse({"-slow-log-source", "local"}, {"QV_SLOW_LOG_SOURCE=aws"});
  EXPECT_TRUE(q.o->slow_log_source.Is("local"));
}

TEST(VacuumEvents, LevelDurationTable) {
  using namespace std::chrono_literals;
  // Items are split at commas and empty ones skipped, and a repeated level keeps its last
  // duration. Nothing is trimmed: "info:1m, warn:30m" yields the level " warn" with its blank,
  // which is refused. Levels are case-sensitive, and an item needs exactly one colon. Messages
  // quote both the bad item and the whole value.
  struct Case {
    std::string value;
    std::map<std::string, core::Duration> want;
    std::string error;  // the whole fatal message; empty when accepted
  } cases[] = {
      {"", {}, ""},
      {"info:1m,warn:30m", {{"info", 1min}, {"warn", 30min}}, ""},
      {",info:5m,", {{"info", 5min}}, ""},
      {"info:1m,info:2m", {{"info", 2min}}, ""},
      {"crit:1h30m", {{"crit", 90min}}, ""},
      {"info:1m, warn:30m", {}, R"(Bad pg-vacuum-events level " warn" in "info:1m, warn:30m")"},
      {"info:1m:2s", {}, R"(Bad pg-vacuum-events level:dur "info:1m:2s" in "info:1m:2s")"},
      {"info", {}, R"(Bad pg-vacuum-events level:dur "info" in "info")"},
      {"crit:soon", {}, R"(Bad pg-vacuum-events duration "soon" in "crit:soon": time: invalid duration "soon")"},
      {"INFO:1m", {}, R"(Bad pg-vacuum-events level "INFO" in "INFO:1m")"},
  };
  for (const auto& c : cases) {
    auto r = opts::ParseVacuumEvents(c.value);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << c.value << ": " << r.error().text();
      EXPECT_EQ(*r, c.want) << c.value;
    } else {
      ASSERT_FALSE(r.ok()) << c.value;
      EXPECT_EQ(r.error().text(), c.error);
    }
  }
}

// The post-parse rules, one case per rule and its boundary.
TEST(PostParse, RulesTable) {
  // The three flags go to ApplyPostParse in this order. Sampling switched off forces
  // enable-explains to "false" even when it was asked for, unless dynamic sample text is on. The
  // check runs after the rules and reads either the options or the process-wide digest settings.
  struct Case {
    std::string name;
    std::vector<std::string> args;
    bool disable_sampling = false;
    bool dyn_sample_text = false;
    bool hex_in_names = true;
    std::function<void(const opts::AgentOptions&)> check;
  } cases[] = {
      {"sampling off turns EXPLAINs off", {"-enable-explains", "true"}, true, false, true,
       [](const auto& o) { EXPECT_TRUE(o.enable_explains.Is("false")); }},
      {"dynamic sample text keeps EXPLAINs", {"-enable-explains", "true"}, true, true, true,
       [](const auto& o) { EXPECT_TRUE(o.enable_explains.Is("true")); }},
      {"sampling on keeps auto", {}, false, false, true,
       [](const auto& o) { EXPECT_TRUE(o.enable_explains.Is("auto")); }},
      {"digest cut 100", {"-truncate-digests-length", "100"}, false, false, true,
       [](const auto&) { EXPECT_EQ(core::digest::DigestTruncateLen(), 100); }},
      {"digest cut 0 leaves it", {"-truncate-digests-length", "0"}, false, false, true,
       [](const auto&) { EXPECT_EQ(core::digest::DigestTruncateLen(), 0); }},
      {"digest cut -5 leaves it", {"-truncate-digests-length", "-5"}, false, false, true,
       [](const auto&) { EXPECT_EQ(core::digest::DigestTruncateLen(), 0); }},
      {"statStmtsRequested follows the option", {"-enable-stat-stmts"}, false, false, true,
       [](const auto& o) { EXPECT_TRUE(o.stat_stmts_requested); }},
      {"vacuum thresholds stored", {"-pg-vacuum-events", "warn:2m"}, false, false, true,
       [](const auto& o) {
         EXPECT_EQ(o.vacuum_event_thresholds.at("warn"), std::chrono::minutes(2));
       }},
      {"hex literals spared", {}, false, false, false,
       [](const auto&) { EXPECT_EQ(core::digest::pgsql::DigestFlags(), opts::kSpareHexDigestFlags); }},
      {"hex literals digested", {}, false, false, true,
       [](const auto&) { EXPECT_EQ(core::digest::pgsql::DigestFlags(), opts::kDefaultDigestFlags); }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // These two settings belong to the process, not to the parsed options. Without the reset the
    // cut of 100 would still be in force for the rows with 0 and -5, which expect 0 because such
    // values leave the setting untouched.
    core::digest::SetDigestTruncateLen(0);
    core::digest::pgsql::SetDigestFlags(opts::kDefaultDigestFlags);
    auto p = parse(c.args);
    ASSERT_TRUE(p.st.ok());
    ASSERT_TRUE(opts::ApplyPostParse(*p.o, c.disable_sampling, c.dyn_sample_text, c.hex_in_names).ok());
    c.check(*p.o);
  }
  // Puts the process-wide cut back for tests that run later in the same binary.
  core::digest::SetDigestTruncateLen(0);
}

TEST(PostParse, BadVacuumEventsFails) {
  // Parse takes the value as plain text and succeeds; the duration is first examined by
  // ApplyPostParse, whose error is the parser's message unchanged.
  auto p = parse({"-pg-vacuum-events", "crit:soon"});
  ASSERT_TRUE(p.st.ok());
  auto st = opts::ApplyPostParse(*p.o, false, false, true);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(),
            R"(Bad pg-vacuum-events duration "soon" in "crit:soon": time: invalid duration "soon")");
}

// Triggers install the bits of the chosen trigger-flags with their texts;
// without texts trigger-flags installs nothing.
TEST(PostParse, DigestFlagTriggers) {
  // The flags of "both" are the union of the two single choices: 0x2A0 | 0x40000 = 0x402A0. The
  // default is collapse-columns, hence 0x2A0 without any argument.
  EXPECT_EQ(parse({"-trigger-flags", "both"}).o->trigger_flags.Int(), 0x402A0);
  EXPECT_EQ(parse({}).o->trigger_flags.Int(), 0x2A0);
  EXPECT_EQ(parse({"-trigger-flags", "collapse-tables"}).o->trigger_flags.Int(), 0x40000);

  // A reference to the live settings, so the later reads see what each ApplyPostParse call
  // installed.
  auto& st = core::digest::internal::settings();
  core::digest::SetDigestFlagTriggers(0, {});
  auto p = parse({"-digest-flag-triggers", "lorem,ipsum", "-trigger-flags", "both"});
  ASSERT_TRUE(opts::ApplyPostParse(*p.o, false, false, true).ok());
  EXPECT_EQ(st.trigger_flags, 0x402A0u);
  EXPECT_EQ(st.flag_triggers, (std::vector<std::string>{"lorem", "ipsum"}));
  // Cleared between the halves, or the bits and texts installed by the first would still be there
  // when the second expects none.
  core::digest::SetDigestFlagTriggers(0, {});

  auto q = parse({"-trigger-flags", "both"});
  ASSERT_TRUE(opts::ApplyPostParse(*q.o, false, false, true).ok());
  EXPECT_EQ(st.trigger_flags, 0u);
  EXPECT_TRUE(st.flag_triggers.empty());
}

}  // namespace
