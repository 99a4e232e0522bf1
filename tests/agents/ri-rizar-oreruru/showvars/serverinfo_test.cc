// serverinfo_test.cc: the extension map and the once-a-minute setting record.
#include <gtest/gtest.h>

#include "agents/ri-rizar-oreruru/showvars/serverinfo.h"

namespace agents::ri_rizar_oreruru::showvars {
namespace {

ExtensionRow ext(std::optional<std::string> name, std::optional<std::string> version) {
  ExtensionRow r;
  if (name) r.name = sql::NullString{*name, true};
  if (version) r.version = sql::NullString{*version, true};
  return r;
}

TEST(ExtensionVars, TrimScrubAndSkip) {
  std::vector<ExtensionRow> rows = {
      ext("  hstore  ", " 1.7 "),          // padded on both sides
      ext("plpgsql", std::nullopt),         // no default version: no entry
      ext("empty", "   "),                  // blank version: no entry
      ext(std::nullopt, "1.0"),             // no name
      ext("   ", "1.0"),                    // blank name
      ext("Foo-Bar", "1.0"),                // two names that scrub alike:
      ext("foo bar", "2.0"),                //   the later row wins
  };
  EXPECT_EQ(ExtensionVars(rows), (showall::Vars{{"extensions|hstore|version", "1.7"},
                                                {"extensions|foo_bar|version", "2.0"}}));
  EXPECT_TRUE(ExtensionVars({}).empty());
}

core::Chan<core::WallTime> ticks(int n) {
  core::Chan<core::WallTime> t(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) t.Send(core::WallTime(std::chrono::seconds(1'700'000'000 + i)));
  t.Close();
  return t;
}

TEST(SendServerInfo, EverySixtiethTickOnlyWhenKnown) {
  using ipc = common::ipc::MetricAgentData;
  struct Case {
    int ticks;
    uint64_t ms;
    size_t records;
    std::string status;
  };
  const std::vector<Case> kCases = {
      {59, 250, 0, "Started"},  // the ticker stopped first: nothing, no OK
      {60, 0, 0, "OK"},          // not known yet
      {60, 250, 1, "OK"},
      {180, 250, 3, "OK"},
  };
  for (const auto& c : kCases) {
    checkin::Table table;
    auto st = table.Start("sendServerInfo");
    core::Chan<ipc> info(512);
    common::AtomicUint64 ms(c.ms);
    SendServerInfo(info, ticks(c.ticks), st, ms);
    size_t n = 0;
    while (auto r = info.TryReceive()) {
      ++n;
      EXPECT_EQ(r->Value, std::to_string(c.ms));
    }
    EXPECT_EQ(n, c.records) << c.ticks;
    EXPECT_EQ(table.Status("sendServerInfo"), c.status) << c.ticks;
  }
  // A full queue drops the record, silently; no queue returns at once.
  core::Chan<ipc> full(1);
  full.Send(ipc{});
  common::AtomicUint64 ms(5);
  SendServerInfo(full, ticks(60), nullptr, ms);
  SendServerInfo(std::nullopt, core::Chan<core::WallTime>(1), nullptr, ms);
}

}  // namespace
}  // namespace agents::ri_rizar_oreruru::showvars
