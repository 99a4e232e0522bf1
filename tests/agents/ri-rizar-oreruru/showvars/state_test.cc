// state_test.cc: the SHOW ALL poller's window rule, its accumulated map and
// the values it publishes, with no server.
#include <gtest/gtest.h>

#include "agents/ri-rizar-oreruru/showvars/showvars.h"
#include "agents/ri-rizar-oreruru/showvars/values.h"
#include "testlib/logcapture/log_capture.h"

namespace agents::ri_rizar_oreruru::showvars {
namespace {

SettingRow row(std::optional<std::string> name, std::optional<std::string> value) {
  SettingRow r;
  if (name) r.name = sql::NullString{*name, true};
  if (value) r.setting = sql::NullString{*value, true};
  return r;
}

// The chosen seconds come from an independent MD5 oracle (python3 hashlib
// over the 4-byte big-endian window start), so a change of the hash, the
// byte order or the modulus shows here.
TEST(ShowAllWindow, OneTickPerMinuteAlignedWindowAsTheOracleSays) {
  ShowAllState s(60);
  const std::vector<std::pair<uint32_t, uint32_t>> kOracle = {
      {1700000040, 1700000076}, {1700000100, 1700000157}, {1700000160, 1700000160}};
  for (auto [start, chosen] : kOracle) {
    std::vector<uint32_t> due;
    for (uint32_t t = start; t < start + 60; ++t) {
      if (s.Due(core::ts::Ts(t), /*high_alert=*/false)) due.push_back(t);
    }
    EXPECT_EQ(due, std::vector<uint32_t>{chosen}) << start;
  }
  // High alert: every tick polls.
  for (uint32_t t = 1700000040; t < 1700000100; ++t) EXPECT_TRUE(s.Due(core::ts::Ts(t), true));
  // The default window of 1: every tick.
  ShowAllState every(1);
  for (uint32_t t = 1700000040; t < 1700000050; ++t) EXPECT_TRUE(every.Due(core::ts::Ts(t), false));
}

TEST(ShowAllFold, FirstPollStoresEverythingThenOnlyChangesCount) {
  ShowAllState s(1);
  std::vector<SettingRow> first = {row("work_mem", "4MB"),        row("timestamp", "123"),
                                   row(std::nullopt, "x"),         row("", "y"),
                                   row("data_directory", std::nullopt), row("gp_session_id", "1")};
  Fold f = s.Apply(first);
  EXPECT_EQ(f.outcome, Outcome::kChanged);
  EXPECT_TRUE(f.changes.empty());  // the first poll raises no event
  EXPECT_EQ(f.counts.valid, 1);
  EXPECT_EQ(f.counts.null_name, 2);
  EXPECT_EQ(f.counts.null_value, 1);
  EXPECT_EQ(f.counts.blacklisted, 2);
  EXPECT_EQ(s.Settings(),
            (Vars{{"masters_visible", ""}, {"work_mem", "4MB"}, {"data_directory", ""}}));

  // The same poll again: nothing changed.
  f = s.Apply(first);
  EXPECT_EQ(f.outcome, Outcome::kUnchanged);

  // One change; a vanished name is neither reported nor removed; a new name
  // with a value is a change from the empty value.
  f = s.Apply(std::vector<SettingRow>{row("work_mem", "8MB"), row("jit", "on")});
  EXPECT_EQ(f.outcome, Outcome::kChanged);
  EXPECT_EQ(f.changes, (std::vector<Change>{{"jit", "", "on"}, {"work_mem", "4MB", "8MB"}}));
  EXPECT_EQ(s.Settings().at("data_directory"), "");
  EXPECT_EQ(s.Settings().at("work_mem"), "8MB");
}

// A standby's primary_conninfo carries the replication password, and SHOW ALL
// shows it to the monitoring role: the poller keeps, compares and reports it
// without the password, so no log line, event or upload holds it.
TEST(ShowAllFold, ConnectionStringsLoseTheirPasswords) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"user=rep password=s3cr3t host=p port=5432", "user=rep password=xxxxx host=p port=5432"},
      {"host=p password = 'a b\\'s3cr3t' sslmode=require", "host=p password = xxxxx sslmode=require"},
      {"password=s3\\ cr3t", "password=xxxxx"},
      {"host=p  application_name='x y'", "host=p  application_name='x y'"},
      {"postgresql://rep:s3cr3t@p:5432/db?sslmode=require",
       "postgresql://rep:xxxxx@p:5432/db?sslmode=require"},
      {"postgres://rep:p%40s3cr3t@p/db", "postgres://rep:xxxxx@p/db"},
      {"postgresql://rep@p/db?password=s3cr3t&sslmode=require",
       "postgresql://rep@p/db?password=xxxxx&sslmode=require"},
      // The client key's passphrase is as secret as the password.
      {"host=p sslkey=/k sslpassword=k3y-s3cr3t user=rep", "host=p sslkey=/k sslpassword=xxxxx user=rep"},
      {"sslpassword = 'k3y s3cr3t'", "sslpassword = xxxxx"},
      {"postgresql://rep@p/db?sslpassword=k3y-s3cr3t&sslmode=require",
       "postgresql://rep@p/db?sslpassword=xxxxx&sslmode=require"},
      {"", ""},
      // Not a connection string (a word without "=" in it): a password after
      // that word is masked with the rest, whatever the rest holds.
      {"standby host=p password=s3cr3t", "xxxxx"},
      {"host=p oops password=s3cr3t", "host=p xxxxx"},
      {"host=p oops user=rep", "host=p oops user=rep"},
      {"not a conninfo", "not a conninfo"},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskConninfoPassword(c.in), c.want) << c.in;

  ShowAllState s(1);
  s.Apply(std::vector<SettingRow>{row("primary_conninfo", "host=a password=s3cr3t-1"),
                                  row("work_mem", "4MB")});
  EXPECT_EQ(s.Settings().at("primary_conninfo"), "host=a password=xxxxx");
  Fold f = s.Apply(std::vector<SettingRow>{row("primary_conninfo", "host=b password=s3cr3t-2")});
  EXPECT_EQ(f.changes,
            (std::vector<Change>{{"primary_conninfo", "host=a password=xxxxx", "host=b password=xxxxx"}}));
  // A new password alone is no change that could be seen.
  f = s.Apply(std::vector<SettingRow>{row("primary_conninfo", "host=b password=s3cr3t-3")});
  EXPECT_EQ(f.outcome, Outcome::kUnchanged);
  EXPECT_EQ(s.Settings().at("work_mem"), "4MB") << "other settings as they are";
}

// A poll equal to the map is told apart without a map of its own; the cases
// around that shortcut must fold exactly as a full fold does: a name repeated
// within a poll counts with its last value, a new name with an empty value
// is no change, and "masters_visible" (added empty by every poll) changes
// when a poll names it and back when the next one does not.
TEST(ShowAllFold, PollsAfterTheFirstFoldAsAFullFoldDoes) {
  struct Case {
    const char* what;
    std::vector<SettingRow> poll;
    Outcome outcome;
    int valid, null_value, blacklisted;
    std::vector<Change> changes;
  } cases[] = {
      {"same poll", {row("work_mem", "4MB"), row("data_directory", std::nullopt), row("timestamp", "9")},
       Outcome::kUnchanged, 1, 1, 1, {}},
      {"empty value for a known empty name, new name empty", {row("data_directory", ""), row("jit", "")},
       Outcome::kUnchanged, 2, 0, 0, {}},
      {"repeated name: the last value counts", {row("work_mem", "1MB"), row("work_mem", "4MB")},
       Outcome::kUnchanged, 2, 0, 0, {}},
      {"repeated name: a last different value is a change", {row("work_mem", "4MB"), row("work_mem", "8MB")},
       Outcome::kChanged, 2, 0, 0, {{"work_mem", "4MB", "8MB"}}},
      {"no valid row", {row("work_mem", std::nullopt), row(std::nullopt, "x")}, Outcome::kNoValidRow, 0, 1, 0, {}},
      {"masters_visible named", {row("masters_visible", "on")}, Outcome::kChanged, 1, 0, 0,
       {{"masters_visible", "", "on"}}},
      {"masters_visible back to empty", {row("work_mem", "8MB")}, Outcome::kChanged, 1, 0, 0,
       {{"masters_visible", "on", ""}}},
      {"then the same again", {row("work_mem", "8MB")}, Outcome::kUnchanged, 1, 0, 0, {}},
  };
  ShowAllState s(1);
  ASSERT_EQ(s.Apply(std::vector<SettingRow>{row("work_mem", "4MB"), row("data_directory", std::nullopt)}).outcome,
            Outcome::kChanged);
  for (const auto& c : cases) {
    Fold f = s.Apply(c.poll);
    EXPECT_EQ(f.outcome, c.outcome) << c.what;
    EXPECT_EQ(f.counts.valid, c.valid) << c.what;
    EXPECT_EQ(f.counts.null_value, c.null_value) << c.what;
    EXPECT_EQ(f.counts.blacklisted, c.blacklisted) << c.what;
    EXPECT_EQ(f.changes, c.changes) << c.what;
  }
  EXPECT_EQ(s.Settings(), (Vars{{"masters_visible", ""}, {"work_mem", "8MB"}, {"data_directory", ""}}));
}

TEST(ShowAllFold, NoValidRowIsAFailedPollThatKeepsTheMapEmpty) {
  ShowAllState s(1);
  Fold f = s.Apply(std::vector<SettingRow>{row(std::nullopt, "1"), row(std::nullopt, "2")});
  EXPECT_EQ(f.outcome, Outcome::kNoValidRow);
  EXPECT_TRUE(s.Settings().empty());
  // Only null values and ignored names: still no valid row.
  f = s.Apply(std::vector<SettingRow>{row("a", std::nullopt), row("timestamp", "1")});
  EXPECT_EQ(f.outcome, Outcome::kNoValidRow);
  EXPECT_TRUE(s.Settings().empty());
}

// The stored values of the two numeric settings, one published map after
// another, as the poller publishes them on each changed poll.
TEST(ShowAllValues, StoredQuerySizeAndLogMinDuration) {
  struct Step {
    std::string name, value;
    uint64_t want;
    bool warn;
  };
  const std::vector<Step> kQuerySize = {
      {"track_activity_query_size", "99", 1024, false},     // below the server's bound: unchanged
      {"track_activity_query_size", "0B", 1024, false},
      {"track_activity_query_size", "100", 100, false},     // the server's smallest
      {"track_activity_query_size", "200B", 200, false},
      {"track_activity_query_size", "4096", 4096, false},   // bare bytes, as before 11
      {"track_activity_query_size", "1kB", 1024, false},    // 11 and later show a unit
      {"track_activity_query_size", "4MB", 4194304, false},
      {"track_activity_query_size", "abc", 4194304, false},
  };
  const std::vector<Step> kLogMin = {
      {"log_min_duration_statement", "-1", 0, false},   // off: unchanged
      {"log_min_duration_statement", "0", 0, false},    // every statement: unchanged
      {"log_min_duration_statement", "1min", 60000, false},
      {"log_min_duration_statement", "250ms", 250, false},
      {"log_min_duration_statement", "1s", 1000, false},
      {"log_min_duration_statement", "1d", 86400000, false},   // whole days
      {"log_min_duration_statement", "250ms", 250, false},
      {"log_min_duration_statement", "-1", 250, false},        // unchanged after 250ms
      {"log_min_duration_statement", "abc", 250, true},        // WARN, unchanged
      {"log_min_duration_statement", "250", 250, true},        // no unit: WARN, unchanged
  };
  for (const auto* table : {&kQuerySize, &kLogMin}) {
    testlib::LogCapture log(4);
    common::AtomicUint64 size(1024), logmin(0);
    showall::Store store;
    ShowAllEnv env;
    env.store = &store;
    env.track_activity_query_size = &size;
    env.log_min_duration_statement = &logmin;
    size_t warns = 0;
    for (const auto& st : *table) {
      ASSERT_TRUE(Publish(env, Vars{{st.name, st.value}}));
      auto& got = st.name == "track_activity_query_size" ? size : logmin;
      EXPECT_EQ(got.Get(), st.want) << st.name << "=" << st.value;
      if (st.warn) ++warns;
      EXPECT_EQ(log.Grep("error parsing value of log_min_duration_statement").size(), warns)
          << st.value;
    }
  }
}

TEST(ShowAllValues, QuerySizeUnitsAndLimits) {
  EXPECT_EQ(ParseQuerySize("1024"), 1024u);
  EXPECT_EQ(ParseQuerySize("2GB"), 2ULL << 30);
  EXPECT_EQ(ParseQuerySize("1TB"), 1ULL << 40);
  for (const char* bad : {"", "kB", "1 kB", "1kb", "-1", "1.5kB", "99999999999999999999",
                          "20000000TB"}) {
    EXPECT_FALSE(ParseQuerySize(bad).has_value()) << bad;
  }
  EXPECT_EQ(*ParseLogMinDuration("2h"), 7200000u);
  EXPECT_EQ(*ParseLogMinDuration("1500us"), 1u);  // whole milliseconds
  EXPECT_EQ(*ParseLogMinDuration("24d"), 24ULL * 86400000);
  for (const char* bad : {"", "d", "1x", "-5s", "xd", "1.2.3d"}) {
    EXPECT_FALSE(ParseLogMinDuration(bad).ok()) << bad;
  }
}

TEST(FirstPoll, WaitEndsOnStoreOrEndAndAnswerNeverBlocksAnEndedPoller) {
  FirstPoll stored;
  stored.Stored();
  EXPECT_TRUE(stored.Wait());

  FirstPoll ended;
  ended.Ended();
  EXPECT_FALSE(ended.Wait());
  core::Chan<bool> detect;  // unbuffered, nobody receives
  EXPECT_FALSE(ended.Answer(detect, true));
}

}  // namespace
}  // namespace agents::ri_rizar_oreruru::showvars
