// poller_test.cc: the size and index pollers tick by tick over a fake source.
#include <gtest/gtest.h>

#include <thread>

#include "agents/ri-rizar-oreruru/sizes/fake_source.h"
#include "testlib/logcapture/log_capture.h"

namespace sizes_test {
namespace {

using core::telemetry::Sample;
using namespace std::chrono_literals;

// Tick times are built from this base and handed to Tick directly; they don't move the rig's
// FakeClock, which starts at the same moment and advances only when a FakeSource query has an
// entry in takes.
const core::WallTime kT0 = core::WallTime(std::chrono::seconds(1'700'000'000));
core::WallTime tickAt(int i) { return kT0 + std::chrono::seconds(i); }

// Empties the queue without waiting: TryReceive gives nothing once no sample is left. Tests call
// it before a tick to throw away older samples, so that the next drain holds that tick alone.
std::vector<Sample> drain(core::Chan<Sample>& ch) {
  std::vector<Sample> out;
  while (auto s = ch.TryReceive()) out.push_back(std::move(*s));
  return out;
}

// All points of the samples of one tick, by name.
std::map<std::string, core::telemetry::Specimen> points(const std::vector<Sample>& ss) {
  // A name found in more than one sample keeps the last value, so pass the samples of a single
  // tick. Looking up a missing name with [] on the result adds a default point, so absence has to
  // be checked with contains.
  std::map<std::string, core::telemetry::Specimen> out;
  for (const auto& s : ss) {
    for (const auto& [k, v] : *s.Points) out[k] = v;
  }
  return out;
}

// Polls in real time, not on the fake clock: 500 tries 10 ms apart, about 5 s, then one last look.
// Tests use it for timer events, which reach the RecordingSink apart from the Tick call that
// caused them.
template <typename F>
bool waitFor(F f) {
  for (int i = 0; i < 500; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return f();
}

// One poller's surroundings. The clock is declared first because src and checkins are built on it,
// and members are destroyed in reverse order. The options point at this object's own clock and
// checkins, so a Rig must stay where it was built and outlive the poller that uses it.
struct Rig {
  core::FakeClock clock{kT0};
  FakeSource src{&clock};
  checkin::Table checkins{clock};
  // Large enough for a whole test without a reader: 25 ticks of four samples are 100 entries.
  core::Chan<Sample> metrics{10000};
  core::Chan<api_client::Event> events{100};
  core::Chan<api_client::TagsPayload> tags{100};
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  sizes::Options o;

  Rig() {
    o.host_id = 42;
    o.clock = &clock;
    // Abort events take two paths: those of the query timers go to this sink, those for too many
    // errors go to the events queue.
    o.timer_events = sink;
    o.checkins = &checkins;
    // With one second every tick is a query cycle. Tests that need ticks which only repeat the
    // last values set a longer interval.
    o.get_table_interval = 1s;
  }
  // Without with_tags the poller gets no tag queue and so has nowhere to offer schema tags.
  sizes::Queues queues(bool with_tags = false) {
    sizes::Queues q{metrics, events, std::nullopt};
    if (with_tags) q.tags = tags;
    return q;
  }
};

TEST(SizePoller, QueryCyclesEveryIntervalInWholeTicks) {
  // The interval is cut to whole seconds, one tick each: 3500ms becomes 3 and reads on 0, 3, 6 and
  // so on. Anything that cuts to 0, such as 0s or 500ms, falls back to 10 ticks.
  struct Case {
    core::Duration interval;
    std::vector<int> cycles;  // ticks 0..24 that read the tables
  } cases[] = {
      {0s, {0, 10, 20}},
      {500ms, {0, 10, 20}},  // below one second: every 10 ticks
      {3s, {0, 3, 6, 9, 12, 15, 18, 21, 24}},
      {3500ms, {0, 3, 6, 9, 12, 15, 18, 21, 24}},
      {10s, {0, 10, 20}},
  };
  for (const auto& c : cases) {
    // A new rig and poller for each case, since both the list of reads and the poller's place in
    // its cycle carry over from tick to tick.
    Rig rig;
    rig.o.get_table_interval = c.interval;
    sizes::SizePoller p(rig.src, rig.queues(), nullptr, rig.o);
    p.Prepare();
    std::vector<int> got;
    for (int i = 0; i < 25; ++i) {
      // Tick doesn't say whether it queried, so a cycle is recognised by the count of table reads
      // going up. Probes made by Prepare are not in that count, as FakeSource records only Read.
      const int before = rig.src.ReadsOf(sizes::kTablesHelper);
      ASSERT_TRUE(p.Tick(tickAt(i)));
      if (rig.src.ReadsOf(sizes::kTablesHelper) != before) got.push_back(i);
    }
    EXPECT_EQ(got, c.cycles) << core::FormatDuration(c.interval);
  }
}

// The same table through the poller's loop, fed by a tick queue.
TEST(GetSizeMetrics, LoopReadsOnTheIntervalTicks) {
  for (auto [interval, want] : {std::pair{0s, std::vector<int>{0, 10, 20}},
                                std::pair{3s, std::vector<int>{0, 3, 6, 9, 12, 15, 18, 21, 24}}}) {
    Rig rig;
    rig.o.get_table_interval = interval;
    // The loop runs on the test's own thread, so all 25 ticks are queued beforehand, which the
    // capacity just allows, and the queue is closed so that GetSizeMetrics returns after the last
    // one.
    core::Chan<core::WallTime> ticks(25);
    for (int i = 0; i < 25; ++i) ticks.Send(tickAt(i));
    ticks.Close();
    sizes::GetSizeMetrics(rig.src, rig.queues(), ticks, nullptr, rig.o);
    EXPECT_EQ(rig.src.ReadsOf(sizes::kTablesHelper), static_cast<int>(want.size()));
    // Every tick sent its four samples, stamped with its own second.
    auto ss = drain(rig.metrics);
    // 25 ticks times four samples: tables, counters, schemas and databases. Ticks without a read
    // send them too.
    ASSERT_EQ(ss.size(), 100u);
    EXPECT_EQ(ss.back().Timestamp, core::ts::FromTime(tickAt(24)));
  }
}

// Guards: the ticks between reads must repeat the last values, stamped with
// their own second, without touching the server.
TEST(SizePoller, RepeatsLastValuesStampedWithEachTick) {
  Rig rig;
  rig.o.get_table_interval = 10s;
  // The total is 130 although data and index add up to 120, which shows that it is taken from its
  // own column and not computed.
  rig.src.rows[sizes::kTablesHelper] = {R("orders", 100, 20, 130)};
  rig.src.rows[sizes::kDatabasesHelper] = {R("app", 5000)};
  sizes::SizePoller p(rig.src, rig.queues(), nullptr, rig.o);
  p.Prepare();
  ASSERT_TRUE(p.Tick(tickAt(0)));
  // The source changes right after the first read. The new 999 must stay unseen through tick 9 and
  // appear on tick 10, the next cycle.
  rig.src.rows[sizes::kTablesHelper] = {R("orders", 999, 999, 999)};
  for (int i = 1; i < 10; ++i) {
    drain(rig.metrics);
    ASSERT_TRUE(p.Tick(tickAt(i)));
    auto ss = drain(rig.metrics);
    ASSERT_EQ(ss.size(), 4u);  // tables, schemas, counters, databases
    for (const auto& s : ss) EXPECT_EQ(s.Timestamp, core::ts::FromTime(tickAt(i)));
    auto pts = points(ss);
    EXPECT_EQ(pts["host.tables.orders.data_length"].Value, 100);
    EXPECT_EQ(pts["host.tables.orders.index_length"].Value, 20);
    EXPECT_EQ(pts["host.tables.orders.total_length"].Value, 130);
    EXPECT_EQ(pts["host.tables.orders.total_length"].Type, 'g');
    EXPECT_EQ(pts["host.dbs.app.total_length"].Value, 5000);
  }
  // Ticks 0 to 9 together made one read.
  EXPECT_EQ(rig.src.ReadsOf(sizes::kTablesHelper), 1);
  drain(rig.metrics);
  ASSERT_TRUE(p.Tick(tickAt(10)));
  EXPECT_EQ(points(drain(rig.metrics))["host.tables.orders.data_length"].Value, 999);
}

TEST(SizePoller, FoldsToTheLargestTablesAndSumsEqualNames) {
  Rig rig;
  // 63 rows in all: 60 distinct tab_ names with totals from 1000 to 60000, two rows named t1, and
  // one without any size.
  std::vector<sizes::Row> rows;
  for (int i = 1; i <= 60; ++i)
    rows.push_back(R("tab_" + std::string(1, 'a' + (i % 26)) + std::to_string(i), 0, 0, i * 1000));
  rows.push_back(R("t1", 10, std::nullopt, 10'000'000));  // public.t1
  rows.push_back(R("t1", 5, 1, 5));                       // other.t1
  // A row with only NULL sizes is counted as invalid and gives no point. That leaves 62 rows, two
  // of which share a name, hence the 61 unique names in the log line.
  rows.push_back(R("ghost", std::nullopt, std::nullopt, std::nullopt));
  rig.src.rows[sizes::kTablesHelper] = rows;
  // Keeps the digits in metric names, which the lookups of host.tables.t1 below rely on.
  rig.o.digest_metrics = false;
  testlib::LogCapture log;
  sizes::SizePoller p(rig.src, rig.queues(), nullptr, rig.o);
  p.Prepare();
  ASSERT_TRUE(p.Tick(tickAt(0)));
  auto pts = points(drain(rig.metrics));
  int totals = 0;
  for (const auto& [k, v] : pts) {
    if (k.starts_with("host.tables.") && k.ends_with(".total_length")) ++totals;
  }
  EXPECT_EQ(totals, 51);  // 50 names and "other"
  // Rows of equal name are added up before the ranking: data 10 + 5, index NULL + 1, total
  // 10,000,000 + 5.
  EXPECT_EQ(pts["host.tables.t1.data_length"].Value, 15);
  EXPECT_EQ(pts["host.tables.t1.index_length"].Value, 1);  // NULL counts as 0
  EXPECT_EQ(pts["host.tables.t1.total_length"].Value, 10'000'005);
  EXPECT_FALSE(pts.contains("host.tables.ghost.total_length"));
  // The 11 smallest of the 60 (1000..11000 minus the ones kept) go to other.
  double other = 0;
  for (int i = 1; i <= 11; ++i) other += i * 1000;
  EXPECT_EQ(pts["host.tables.other.total_length"].Value, other);
  auto info = log.Grep("len(tables)=");
  ASSERT_EQ(info.size(), 1u);
  EXPECT_NE(info[0].find("len(tables)=61  tableRowsTotal=63  tableRowsInvalid=1  tableUniqueName=61"),
            std::string::npos)
      << info[0];
}

// With more schemas than max-schema-tags, or none, the source still offers
// an empty list: in mirror mode a registered source that never speaks holds
// back every tag of the host. The tags are the schemas' own names, not their
// metric components (lower-cased, digits folded: gw1 and gw2 both "gw?").
TEST(SizePoller, SchemasLeaveOutPublicAndOwnAndOfferTags) {
  // The limit is compared after public and quorvantide are taken out: in the first case four
  // schemas become two, which fits 3, while a to d are four and give an empty list. Limit 0 turns
  // the payload off altogether. gw1 and gw2 count as two against a limit of 1. Tags come sorted,
  // trimmed and with their case kept, so " HR2 " becomes HR2 and precedes Sales.
  struct Case {
    std::vector<std::string> schemas;
    int64_t max_tags;
    std::vector<std::string> tagged;
    bool offered;  // false: no payload at all (no tag source)
  } cases[] = {
      {{"public", "quorvantide", "sales", "hr"}, 3, {"hr", "sales"}, true},
      {{"public", "a", "b", "c", "d"}, 3, {}, true},
      {{"a", "b"}, 0, {}, false},
      {{"public"}, 3, {}, true},
      {{"gw1", "gw2"}, 1, {}, true},
      {{"gw1", "gw2"}, 2, {"gw1", "gw2"}, true},
      {{"Sales", " HR2 "}, 3, {"HR2", "Sales"}, true},
  };
  for (const auto& c : cases) {
    Rig rig;
    rig.o.max_schema_tags = c.max_tags;
    for (const auto& s : c.schemas) rig.src.rows[sizes::kSchemasHelper].push_back(R(s, 1, 2, 3));
    sizes::SizePoller p(rig.src, rig.queues(/*with_tags=*/true), nullptr, rig.o);
    p.Prepare();
    ASSERT_TRUE(p.Tick(tickAt(0)));
    auto pts = points(drain(rig.metrics));
    EXPECT_FALSE(pts.contains("host.schemas.public.total_length"));
    EXPECT_FALSE(pts.contains("host.schemas.quorvantide.total_length"));
    auto payload = rig.tags.TryReceive();
    if (!c.offered) {
      EXPECT_FALSE(payload.has_value());
      continue;
    }
    ASSERT_TRUE(payload.has_value());
    // The list must be present even when it has no entries; an empty Additions and a missing one
    // are different answers.
    ASSERT_TRUE(payload->Additions.has_value());
    std::vector<std::string> keys;
    for (const auto& t : *payload->Additions) {
      keys.push_back(t.Key);
      // A schema tag is a bare key: the schema name is the key and the value stays empty.
      EXPECT_EQ(t.Value, "");
    }
    EXPECT_EQ(keys, c.tagged);
    // The payload gives the current set and leaves Removals unset, rather than listing schemas to
    // take away.
    EXPECT_FALSE(payload->Removals.has_value());
    // Only the first case has a sales schema under that exact name, so its metric is checked
    // there: 3 is the third column, the total.
    if (c.tagged == std::vector<std::string>{"hr", "sales"}) {
      EXPECT_EQ(pts["host.schemas.sales.total_length"].Value, 3);
    }
  }
}

TEST(SizePoller, DatabaseOfSizeZeroOrNullIsNotReported) {
  Rig rig;
  // A database row carries its size in the first column, unlike table and schema rows, whose total
  // is the third.
  rig.src.rows[sizes::kDatabasesHelper] = {R("app", 10), R("empty", 0), R("gone", std::nullopt)};
  sizes::SizePoller p(rig.src, rig.queues(), nullptr, rig.o);
  p.Prepare();
  ASSERT_TRUE(p.Tick(tickAt(0)));
  auto pts = points(drain(rig.metrics));
  EXPECT_TRUE(pts.contains("host.dbs.app.total_length"));
  EXPECT_FALSE(pts.contains("host.dbs.empty.total_length"));
  EXPECT_FALSE(pts.contains("host.dbs.gone.total_length"));
}

TEST(SizePoller, CountersAreRunningTotals) {
  Rig rig;
  // The four columns are, in order, vacuum, autovacuum, analyze and autoanalyze. Distinct values 1
  // to 4 make a swapped pair show up.
  rig.src.rows[sizes::kTableCountersSQL] = {
      R("orders", 1, 2, 3, 4), R("nulls", std::nullopt, std::nullopt, std::nullopt, std::nullopt)};
  sizes::SizePoller p(rig.src, rig.queues(), nullptr, rig.o);
  p.Prepare();
  // Prepare settles this from the server version; FakeSource reports 15.4.0 by default, so the
  // counters are on.
  ASSERT_TRUE(p.CountersRead());
  ASSERT_TRUE(p.Tick(tickAt(0)));
  auto pts = points(drain(rig.metrics));
  // The first tick already sends the server's number itself, not a difference from an earlier
  // reading.
  EXPECT_EQ(pts["host.tables.orders.vacuum.count"].Value, 1);
  EXPECT_EQ(pts["host.tables.orders.autovacuum.count"].Value, 2);
  EXPECT_EQ(pts["host.tables.orders.analyze.count"].Value, 3);
  EXPECT_EQ(pts["host.tables.orders.autoanalyze.count"].Value, 4);
  // Counters have type 'd', while the sizes are sent as 'g'.
  EXPECT_EQ(pts["host.tables.orders.vacuum.count"].Type, 'd');
  EXPECT_FALSE(pts.contains("host.tables.nulls.vacuum.count"));
}

// A read that fails part-way (a database the role may not open ends the list
// there): the ticks up to the next cycle send none of that kind rather than
// the rows before the error as if they were all; the kinds read before it
// are still sent whole.
TEST(SizePoller, ReadFailingPartWaySendsNoPartialSet) {
  // The cases follow the order of reading within a cycle: tables, counters, schemas, databases.
  // Each kept point belongs to a kind read earlier, and tables, being first, have none.
  struct Case {
    const char* query;
    const char* gone;   // a point of the failed kind, read before the error
    const char* kept;   // a point of a kind read before the failed one, or ""
  } cases[] = {
      {sizes::kTablesHelper, "host.tables.other.total_length", ""},
      {sizes::kTableCountersSQL, "host.tables.other.vacuum.count", "host.tables.other.total_length"},
      {sizes::kSchemasHelper, "host.schemas.other.total_length", "host.tables.other.total_length"},
      {sizes::kDatabasesHelper, "host.dbs.other.total_length", "host.schemas.other.total_length"},
  };
  for (const auto& c : cases) {
    Rig rig;
    rig.o.get_table_interval = 10s;
    // With a limit of 1 two table rows are enough to produce an "other" point: tb keeps its name
    // and ta is folded. So if the rows before the error were sent, the gone point would be there
    // to catch it.
    rig.o.top_table_limit = 1;
    rig.o.top_schema_limit = 1;
    rig.src.rows[sizes::kTablesHelper] = {R("ta", 1, 1, 2), R("tb", 5, 5, 10), R("tc", 7, 7, 14)};
    rig.src.rows[sizes::kTableCountersSQL] = {R("ta", 1, 1, 1, 1), R("tb", 2, 2, 2, 2),
                                              R("tc", 3, 3, 3, 3)};
    rig.src.rows[sizes::kSchemasHelper] = {R("sa", 1, 1, 2), R("sb", 5, 5, 10), R("sc", 7, 7, 14)};
    rig.src.rows[sizes::kDatabasesHelper] = {R("da", 1), R("db", 5), R("dc", 7)};
    // The first two rows came, then the error.
    auto& rows = rig.src.rows[c.query];
    // Only the failing query loses its last row; the other three still return all their rows.
    rows.pop_back();
    rig.src.fail_after_rows.insert_or_assign(
        c.query, sizes::ReadError{sizes::Phase::kFetch, core::Error("pq: permission denied")});
    testlib::LogCapture log;
    sizes::SizePoller p(rig.src, rig.queues(), nullptr, rig.o);
    p.Prepare();
    // Tick 0 is the only cycle, the nine ticks after it repeat. The failed kind must be missing
    // from all ten, since a stored partial set would otherwise surface in the repeats.
    for (int tick = 0; tick < 10; ++tick) {
      ASSERT_TRUE(p.Tick(tickAt(tick))) << c.query;
      auto pts = points(drain(rig.metrics));
      EXPECT_FALSE(pts.contains(c.gone)) << c.query << " tick " << tick;
      // The kept point is required from tick 1 on; nothing is asserted about it for the tick on
      // which the read failed.
      if (tick > 0 && *c.kept) {
        EXPECT_TRUE(pts.contains(c.kept)) << c.query << " tick " << tick;
      }
    }
    // One failed cycle counts as one error, and the repeating ticks add none.
    EXPECT_EQ(p.Errors(), 1) << c.query;
  }
}

TEST(SizePoller, OldServerHasNoCountersAndSaysSo) {
  // Two ways to be without counters: a server that answers with a version that is too old, and a
  // version read that fails. Both log that the vacuum metrics are left out, but only the second
  // also logs the failed read.
  for (auto version : {core::Result<core::version::Version>(core::version::Must("9.0.23")),
                       core::Result<core::version::Version>(core::Error("connection lost"))}) {
    Rig rig;
    rig.src.version = version;
    testlib::LogCapture log;
    sizes::SizePoller p(rig.src, rig.queues(), nullptr, rig.o);
    p.Prepare();
    EXPECT_FALSE(p.CountersRead());
    EXPECT_EQ(log.Grep("getSizeMetrics vacuum specific metrics will not be reported").size(), 1u);
    EXPECT_EQ(log.Grep("getSizeMetrics getting DB version failed :").size(), version.ok() ? 0u : 1u);
    ASSERT_TRUE(p.Tick(tickAt(0)));
    // Tables, schemas and databases. Without counters their sample is left out entirely, not sent
    // empty.
    EXPECT_EQ(drain(rig.metrics).size(), 3u);
    EXPECT_EQ(rig.src.ReadsOf(sizes::kTableCountersSQL), 0);
  }
}

// Guards the start whose version read could not be run (the connection lost,
// the server restarting): the counters stayed off for the agent's life, as on
// a server older than 9.1.0, and no ".vacuum.count" family metric came. The
// version is asked again at each query cycle until it is read; an old
// server's answer is kept.
TEST(SizePoller, VersionThatCouldNotBeReadIsAskedAgain) {
  Rig rig;
  rig.src.version = core::Error("connection lost");
  rig.src.rows[sizes::kTableCountersSQL] = {R("orders", 1, 2, 3, 4)};
  testlib::LogCapture log(4);
  sizes::SizePoller p(rig.src, rig.queues(), nullptr, rig.o);
  p.Prepare();
  // Tick 0 is a query cycle and asks for the version a second time. It fails again, yet the
  // warning from Prepare is not repeated, as the count at the end of this part shows.
  ASSERT_TRUE(p.Tick(tickAt(0)));  // still not read: no counters
  EXPECT_FALSE(p.CountersRead());
  EXPECT_FALSE(points(drain(rig.metrics)).contains("host.tables.orders.vacuum.count"));
  rig.src.version = core::version::Must("15.4.0");
  // The interval is one second, so this tick is a cycle too: it reads the version and then the
  // counters within the same tick.
  ASSERT_TRUE(p.Tick(tickAt(1)));
  EXPECT_TRUE(p.CountersRead());
  EXPECT_EQ(points(drain(rig.metrics))["host.tables.orders.vacuum.count"].Value, 1);
  EXPECT_EQ(log.Grep("getSizeMetrics getting DB version failed :").size(), 1u) << "warned once";
  // An answer, even an old server's, is not asked for again.
  Rig old;
  old.src.version = core::version::Must("9.0.23");
  sizes::SizePoller q(old.src, old.queues(), nullptr, old.o);
  q.Prepare();
  // The source would now report a new server, but the poller already has its answer from Prepare,
  // so the counters stay off.
  old.src.version = core::version::Must("15.4.0");
  ASSERT_TRUE(q.Tick(tickAt(0)));
  EXPECT_FALSE(q.CountersRead());
}

TEST(SizePoller, MissingHelpersFallBackToDirectSQL) {
  Rig rig;
  // Prepare probes each helper and chooses for each on its own. Any probe error, a missing
  // function as much as a denied permission, switches that one query to direct SQL, while schemas
  // keep their helper.
  rig.src.probe_fail.insert_or_assign(
      sizes::kTablesHelper, core::Error("pq: function quorvantide.get_tablesizes() does not exist"));
  rig.src.probe_fail.insert_or_assign(sizes::kDatabasesHelper, core::Error("pq: permission denied"));
  testlib::LogCapture log;
  sizes::SizePoller p(rig.src, rig.queues(), nullptr, rig.o);
  p.Prepare();
  EXPECT_EQ(p.TablesQuery(), sizes::kTablesSQL);
  EXPECT_EQ(p.SchemasQuery(), sizes::kSchemasHelper);
  EXPECT_EQ(p.DatabasesQuery(), sizes::kDatabasesSQL);
  auto lines = log.Grep(
      "unable to find func get_tablesizes(): pq: function quorvantide.get_tablesizes() does not "
      "exist, switching to query instead");
  EXPECT_EQ(lines.size(), 1u);
  EXPECT_EQ(
      log.Grep("unable to find func get_dbsizes(): pq: permission denied, switching to query instead").size(),
      1u);
  EXPECT_EQ(log.Grep("get_schemasizes").size(), 0u);
}

// Guards: a failing cycle counts once, however far it got, so
// errors-size-abort means cycles in a row; the abort comes on the tick after
// the last failing cycle; the check-in shows the failures only under "true".
TEST(SizePoller, FiveFailingCyclesThenOneAbortEvent) {
  for (bool is_true : {false, true}) {
    Rig rig;
    rig.o.table_sizes_true = is_true;
    rig.o.get_table_interval = 10s;
    // Databases are read last, so each of these cycles reads three kinds successfully before it
    // fails. That must still count as one failed cycle and must not reset the count.
    rig.src.fail.insert_or_assign(sizes::kDatabasesHelper,
                                  sizes::ReadError{sizes::Phase::kQuery, core::Error("pq: boom")});
    auto st = rig.checkins.StartWithTimeout(sizes::kSizeCheckin, 0s);
    testlib::LogCapture log;
    sizes::SizePoller p(rig.src, rig.queues(), st, rig.o);
    p.Prepare();
    int tick = 0;
    // Cycles fall on ticks 0, 10, 20, 30 and 40, giving five failures. The fifth only raises the
    // count; tick 41 finds the limit reached and ends the poller.
    for (; tick <= 40; ++tick) {
      ASSERT_TRUE(p.Tick(tickAt(tick))) << tick;
      if (tick > 0) {
        // The status also holds on the repeating ticks between cycles: a tick that only resends
        // values doesn't turn "Error" back to "OK".
        EXPECT_EQ(rig.checkins.Status(sizes::kSizeCheckin), is_true ? "Error" : "OK") << tick;
      }
    }
    EXPECT_EQ(p.Errors(), 5);
    EXPECT_EQ(log.Grep("getSizeMetrics database query failed: pq: boom").size(), 5u);
    EXPECT_EQ(rig.events.Len(), 0u);
    EXPECT_FALSE(p.Tick(tickAt(41)));
    auto ev = rig.events.TryReceive();
    ASSERT_TRUE(ev.has_value());
    EXPECT_EQ(ev->Type, "Size Metrics Aborted");
    EXPECT_EQ(ev->Message, "Too many errors. Disabling database size metrics");
    EXPECT_EQ(ev->Level, "warn");
    EXPECT_EQ(ev->Host, 42u);
    // The start time comes from the tick that was passed in. The rig's clock still stands at kT0,
    // because no query here takes any time.
    EXPECT_EQ(ev->Start, core::ts::FromTime(tickAt(41)).Seconds());
    EXPECT_EQ(ev->UUID.size(), 32u);
    EXPECT_EQ(log.Grep("getSizeMetrics too many errors; exiting").size(), 1u);
    // The failed cycles kept what they had read: tables are still sent.
    EXPECT_EQ(rig.src.ReadsOf(sizes::kDatabasesHelper), 5);
  }
}

TEST(SizePoller, ACompleteCycleResetsTheErrorCount) {
  Rig rig;
  rig.src.fail.insert_or_assign(sizes::kTablesHelper,
                                sizes::ReadError{sizes::Phase::kFetch, core::Error("short read")});
  testlib::LogCapture log;
  sizes::SizePoller p(rig.src, rig.queues(), nullptr, rig.o);
  p.Prepare();
  // Each tick is a cycle here, so this stops at four failures, one short of the five that end the
  // poller.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(p.Tick(tickAt(i)));
  EXPECT_EQ(p.Errors(), 4);
  // The log wording follows the phase of the error: kFetch gives "fetch failed", kQuery gives
  // "query failed".
  EXPECT_EQ(log.Grep("getSizeMetrics table fetch failed: short read").size(), 4u);
  rig.src.fail.clear();
  ASSERT_TRUE(p.Tick(tickAt(4)));
  EXPECT_EQ(p.Errors(), 0);
  for (int i = 5; i < 9; ++i) ASSERT_TRUE(p.Tick(tickAt(i)));
}

// Guards: a first query of 2 s against a 1 s limit ends the poller at once,
// with one event naming 2 s.
TEST(SizePoller, SlowQueryEndsThePollerWithItsTimerEvent) {
  // Each kind of query is timed on its own and names itself in the message. The counters alone use
  // the type "Vacuum Metrics Aborted".
  struct Case {
    std::string query;
    std::string type;
    std::string message;
  } cases[] = {
      {sizes::kTablesHelper, "Size Metrics Aborted",
       "Poll time exceeded, lasting 2s. Disabling table size metrics"},
      {sizes::kTableCountersSQL, "Vacuum Metrics Aborted",
       "Poll time exceeded, lasting 2s. Disabling table vacuum metrics"},
      {sizes::kSchemasHelper, "Size Metrics Aborted",
       "Poll time exceeded, lasting 2s. Disabling schema size metrics"},
      {sizes::kDatabasesHelper, "Size Metrics Aborted",
       "Poll time exceeded, lasting 2s. Disabling database size metrics"},
  };
  for (const auto& c : cases) {
    for (bool is_true : {false, true}) {
      Rig rig;
      rig.o.table_sizes_true = is_true;
      // FakeSource moves the clock on by 2 s inside Read, and the poller measures with that same
      // clock, so the message can be compared exactly and the test doesn't have to wait.
      rig.src.takes[c.query] = 2s;
      auto st = rig.checkins.StartWithTimeout(sizes::kSizeCheckin, 0s);
      sizes::SizePoller p(rig.src, rig.queues(), st, rig.o);
      p.Prepare();
      EXPECT_FALSE(p.Tick(tickAt(0)));
      EXPECT_EQ(rig.checkins.Status(sizes::kSizeCheckin), is_true ? "Error" : "OK");
      ASSERT_TRUE(waitFor([&] { return rig.sink->Events().size() == 1; })) << c.query;
      auto ev = rig.sink->Events()[0];
      EXPECT_EQ(ev.Type, c.type);
      EXPECT_EQ(ev.Message, c.message);
      EXPECT_EQ(ev.Level, "warn");
      // An overrun ends the tick before anything is sent, even kinds that were read in time, such
      // as the tables when the databases query is the slow one.
      EXPECT_EQ(drain(rig.metrics).size(), 0u);
    }
  }
}

TEST(SizePoller, SmoothedTimeJudgesLaterRuns) {
  Rig rig;
  rig.o.time_size_abort = 1s;
  sizes::SizePoller p(rig.src, rig.queues(), nullptr, rig.o);
  p.Prepare();
  // The first run has no history and is judged as it is, so it must stay under the limit: 0.9 s
  // against 1 s.
  rig.src.takes[sizes::kTablesHelper] = 900ms;
  ASSERT_TRUE(p.Tick(tickAt(0)));
  // A single 2 s run after a 0.9 s average stays below 1 s once smoothed.
  rig.src.takes[sizes::kTablesHelper] = 2s;
  // If the new run has weight w, the smoothed time is 0.9 + 1.1w seconds, which stays below 1 s
  // only for w under 1/11. A heavier weight would make this tick end the poller.
  ASSERT_TRUE(p.Tick(tickAt(1)));
  EXPECT_EQ(rig.sink->Events().size(), 0u);
}

TEST(SizePoller, ClearsTheSnapshotOnTheTickAfterACycle) {
  for (bool clear : {true, false}) {
    Rig rig;
    rig.o.get_table_interval = 3s;
    rig.o.clear_snapshot = clear;
    sizes::SizePoller p(rig.src, rig.queues(), nullptr, rig.o);
    p.Prepare();
    std::vector<int> clears;
    for (int i = 0; i < 8; ++i) {
      const int before = rig.src.clears;
      ASSERT_TRUE(p.Tick(tickAt(i)));
      if (rig.src.clears != before) clears.push_back(i);
    }
    // Cycles run on ticks 0, 3 and 6, so the clears come on 1, 4 and 7, once each and not on the
    // later repeating ticks. With the option off there are none.
    EXPECT_EQ(clears, clear ? std::vector<int>({1, 4, 7}) : std::vector<int>());
  }
}

TEST(SizePoller, EndsWhenTheMetricsQueueCloses) {
  Rig rig;
  sizes::SizePoller p(rig.src, rig.queues(), nullptr, rig.o);
  p.Prepare();
  // A closed metrics queue means nobody takes the samples any more; Tick reports that by returning
  // false, just as it does for an abort.
  rig.metrics.Close();
  EXPECT_FALSE(p.Tick(tickAt(0)));
}

TEST(IndexPoller, ReadsRepeatsKeepsOnFailureAndAborts) {
  Rig rig;
  rig.o.get_table_interval = 2s;
  rig.o.index_sizes_true = true;
  // Only orders_pkey gives a point: a size of 0 and a NULL size are both left out, so the map has
  // one entry.
  rig.src.rows[sizes::kIndexesHelper] = {R("orders_pkey", 8192), R("idx_1", 0), R("nul", std::nullopt)};
  auto st = rig.checkins.StartWithTimeout(sizes::kIndexCheckin, 0s);
  testlib::LogCapture log;
  sizes::IndexPoller p(rig.src, rig.queues(), st, rig.o);
  p.Prepare();
  ASSERT_TRUE(p.Tick(tickAt(0)));
  auto pts = points(drain(rig.metrics));
  EXPECT_EQ(pts.size(), 1u);
  EXPECT_EQ(pts["host.indexes.orders_pkey.total_length"].Value, 8192);
  rig.src.fail.insert_or_assign(sizes::kIndexesHelper,
                                sizes::ReadError{sizes::Phase::kQuery, core::Error("pq: gone")});
  ASSERT_TRUE(p.Tick(tickAt(1)));  // repeat
  EXPECT_EQ(drain(rig.metrics).size(), 1u);
  // The failing tick itself is silent, but tick 3 repeats the 8192 read on tick 0. The last good
  // values survive the failed read.
  ASSERT_TRUE(p.Tick(tickAt(2)));  // failing read: nothing sent, the old map kept
  EXPECT_EQ(drain(rig.metrics).size(), 0u);
  ASSERT_TRUE(p.Tick(tickAt(3)));
  EXPECT_EQ(rig.checkins.Status(sizes::kIndexCheckin), "Error");
  EXPECT_EQ(points(drain(rig.metrics))["host.indexes.orders_pkey.total_length"].Value, 8192);
  // Together with tick 2 this makes five failed reads on even ticks. The odd ticks repeat old
  // values and neither add to the count nor clear it, so tick 11 is the one that aborts.
  for (int i = 4; i <= 10; ++i) ASSERT_TRUE(p.Tick(tickAt(i)));  // failing reads on 2, 4, ..., 10
  EXPECT_EQ(p.Errors(), 5);
  EXPECT_FALSE(p.Tick(tickAt(11)));
  auto ev = rig.events.TryReceive();
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(ev->Type, "Index Metrics Aborted");
  EXPECT_EQ(ev->Message, "Too many errors. Disabling index metrics");
  EXPECT_EQ(log.Grep("getIndexMetrics index query failed: pq: gone").size(), 5u);
  EXPECT_EQ(log.Grep("getIndexMetrics too many errors; exiting").size(), 1u);
}

TEST(IndexPoller, SlowIndexQueryEndsThePoller) {
  Rig rig;
  // With a limit of one nanosecond any measurable query is too slow; the 3 ms run also checks that
  // short times are printed in milliseconds.
  rig.o.time_size_abort = std::chrono::nanoseconds(1);
  rig.src.takes[sizes::kIndexesHelper] = 3ms;
  sizes::IndexPoller p(rig.src, rig.queues(), nullptr, rig.o);
  p.Prepare();
  EXPECT_FALSE(p.Tick(tickAt(0)));
  ASSERT_TRUE(waitFor([&] { return rig.sink->Events().size() == 1; }));
  EXPECT_EQ(rig.sink->Events()[0].Type, "Index Metrics Aborted");
  EXPECT_EQ(rig.sink->Events()[0].Message, "Poll time exceeded, lasting 3ms. Disabling index metrics");
}

TEST(IndexPoller, MissingHelperFallsBack) {
  Rig rig;
  // The index poller probes its helper in Prepare and falls back in the same way as the size
  // poller does for its own.
  rig.src.probe_fail.insert_or_assign(sizes::kIndexesHelper, core::Error("pq: no schema"));
  testlib::LogCapture log;
  sizes::IndexPoller p(rig.src, rig.queues(), nullptr, rig.o);
  p.Prepare();
  EXPECT_EQ(p.IndexesQuery(), sizes::kIndexesSQL);
  EXPECT_EQ(
      log.Grep("unable to find func get_indexsizes(): pq: no schema, switching to query instead").size(), 1u);
}

TEST(Samples, TableCountersStatementKeepsItsLayout) {
  // The text is compared with every tab and newline. The column order matters as well: it decides
  // which counter each of a row's four values becomes. Only relname identifies the table, so equal
  // names in different schemas can't be told apart.
  EXPECT_EQ(
      std::string(sizes::kTableCountersSQL),
      "\n\t\t\tSELECT\n\t\t\t\trelname,\n\t\t\t\tvacuum_count,\n\t\t\t\tautovacuum_count,\n"
      "\t\t\t\tanalyze_count,\n\t\t\t\tautoanalyze_count\n\t\t\tFROM\n\t\t\t\tpg_stat_user_tables\n\t\t");
}

TEST(Samples, LimitZeroLeavesOnlyOther) {
  // With a limit of 0 no index keeps its name and everything is folded: 1 + 2 = 3 in "other". The
  // 7 comes back as the sample's host.
  auto s = sizes::MakeSample("indexes", {{"a", 1}, {"b", 2}}, 7, core::ts::Ts(100), 0);
  ASSERT_EQ(s.GetNumMetrics(), 1u);
  EXPECT_EQ(s.Get("host.indexes.other.total_length").Value, 3);
  EXPECT_EQ(s.Host, 7u);
}

}  // namespace
}  // namespace sizes_test
