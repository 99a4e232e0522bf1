// providers_test.cc: the id providers against a cluster of this test's own
// (they reset pg_stat_statements and terminate sessions, which the shared
// fixture must not see).
#include "agents/ri-rizar-oreruru/querymetrics/providers.h"

#include <gtest/gtest.h>

#include "agents/ri-rizar-oreruru/statements/statements.h"
#include "agents/ri-rizar-oreruru/testpg/scratch.h"
#include "core/clock.h"
#include "core/latch.h"
#include "core/split.h"
#include "core/task.h"
#include "sql/driver.h"
#include "testlib/logcapture/log_capture.h"

namespace agents::ri_rizar_oreruru::querymetrics {
namespace {

using statements::StatementType;

// A cycle's wait for the lookups it started, long enough for any machine:
// these tests count answers, and a loaded one (or one under a sanitizer)
// takes more than the product's two seconds for a few hundred lookups. The
// wait limit itself is SlowLookupsDoNotHoldTheCycle's to show.
constexpr core::Duration kPatient = std::chrono::minutes(5);

class Providers : public testpg::ScratchSuite {
 protected:
  // Runs n distinct statements in `db` after a reset; returns their keys
  // (userid,dbid,queryid) and texts.
  static std::vector<std::pair<std::string, std::string>> distinctStatements(const std::string& db,
                                                                             int n) {
    // Column names and constants do not tell statements apart in
    // pg_stat_statements; the columns read do: ordered pairs of 25 columns
    // give up to 600 distinct statements.
    std::string cols;
    for (int i = 0; i < 25; ++i) cols += (i ? ", c" : "c") + std::to_string(i) + " int";
    pg_->MustPsql("CREATE TABLE IF NOT EXISTS qm_t (" + cols + ")", db);
    pg_->MustPsql("SELECT pg_stat_statements_reset()", db);
    std::string script;
    int made = 0;
    for (int i = 0; i < 25 && made < n; ++i) {
      for (int j = 0; j < 25 && made < n; ++j) {
        if (i == j) continue;
        script += "SELECT c" + std::to_string(i) + ", c" + std::to_string(j) + " FROM qm_t;";
        ++made;
      }
    }
    pg_->MustPsql(script, db);
    auto lines = pg_->Psql(
        "SELECT userid || ',' || dbid || ',' || queryid || '|' || query FROM pg_stat_statements "
        "WHERE query LIKE 'SELECT c%, c% FROM qm_t' ORDER BY queryid",
        db);
    std::vector<std::pair<std::string, std::string>> out;
    if (!lines) return out;
    for (const auto& l : *lines) {
      auto bar = l.find('|');
      if (bar != std::string::npos) out.emplace_back(l.substr(0, bar), l.substr(bar + 1));
    }
    return out;
  }
  static std::string textQuery(sqlgate::DB& db, StatementType t) {
    statements::Catalogue cat(/*host_id=*/1);
    auto q = cat.ServerQuery(db, t);
    EXPECT_TRUE(q.ok()) << q.error().text();
    return q.ok() ? *q : "";
  }
};

TEST_F(Providers, OneCycleStartsFiveHundredLookupsAndTheRestResolveNext) {
  NewDatabase("qm_budget");
  auto stmts = distinctStatements("qm_budget", 600);
  ASSERT_EQ(stmts.size(), 600u);
  auto db = pg_->Open("qm_budget");
  auto qp = QueryIDProvider::NewWithTexts(db, {textQuery(db, StatementType::kStatementTextByPK), ""},
                                          {.capacity = 20000, .use_pk = true});
  ASSERT_TRUE(qp.ok()) << qp.error().text();
  auto& p = **qp;

  p.StartCycleWithBudget(kNewIDBudget, kPatient);
  std::vector<Waiter> waiters;
  for (const auto& [key, text] : stmts) waiters.push_back(p.ID(key));
  std::vector<std::string> refused;
  for (size_t i = 0; i < waiters.size(); ++i) {
    auto r = waiters[i]();
    if (!r && r.error().Is(statements::ErrTooManyNewIDs())) {
      refused.push_back(stmts[i].first);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->size(), 16u);
  }
  EXPECT_EQ(refused.size(), 100u);
  EXPECT_EQ(p.Skipped(), 100);
  EXPECT_EQ(p.LookupsStarted(), 500);

  p.StartCycleWithBudget(kNewIDBudget, kPatient);
  EXPECT_EQ(p.Skipped(), 0);
  for (const auto& key : refused) {
    auto r = p.ID(key)();
    EXPECT_TRUE(r.ok()) << key << ": " << r.error().text();
  }
  EXPECT_EQ(p.LookupsStarted(), 600);
  EXPECT_EQ(p.Skipped(), 0);
}

// Each lookup reads the server's whole file of statement texts, a large part
// of a second on a server with tens of thousands of long statements. A cycle
// must not wait for hundreds of them: with the lookups held behind a lock, a
// cycle's waiters give up at its wait limit and keys that find the lookup
// queue full are refused at once, all counted as skipped; the answers that
// come in later serve the next cycle.
TEST_F(Providers, SlowLookupsDoNotHoldTheCycle) {
  NewDatabase("qm_slow");
  auto stmts = distinctStatements("qm_slow", 600);
  ASSERT_EQ(stmts.size(), 600u);
  auto db = pg_->Open("qm_slow");
  std::string text = textQuery(db, StatementType::kStatementTextByPK);
  ASSERT_FALSE(text.empty());
  // The same lookup, run only once the test lets go of lock 7.
  auto qp = QueryIDProvider::NewWithTexts(
      db, {"SELECT (" + text + ") FROM pg_advisory_xact_lock_shared(7)", ""},
      {.capacity = 20000, .use_pk = true});
  ASSERT_TRUE(qp.ok()) << qp.error().text();
  auto& p = **qp;

  auto lock_db = pg_->Open("qm_slow");
  auto tx = lock_db.Begin();
  ASSERT_TRUE(tx.ok()) << tx.error().text();
  ASSERT_TRUE(tx->Exec("SELECT pg_advisory_xact_lock(7)").ok());

  core::Latch done;
  int answered = 0, skipped = 0;
  auto task = core::StartTask("cycle", [&] {
    p.StartCycleWithBudget(1000, core::Duration(0));
    std::vector<Waiter> waiters;
    for (const auto& [key, t] : stmts) waiters.push_back(p.ID(key));
    for (auto& w : waiters) {
      auto r = w();
      if (r.ok()) {
        ++answered;
      } else if (r.error().Is(statements::ErrTooManyNewIDs())) {
        ++skipped;
      }
    }
    done.Set();
  });
  // Without the wait limit the cycle waits for the lock: let go after a
  // minute so that the test fails instead of hanging.
  bool finished_under_lock = done.WaitFor(std::chrono::minutes(1));
  ASSERT_TRUE(tx->Rollback().ok());
  task.Join();
  EXPECT_TRUE(finished_under_lock);
  EXPECT_EQ(answered, 0);
  EXPECT_EQ(skipped, 600);
  EXPECT_EQ(p.Skipped(), 600);

  // Lock released: the queued lookups answer and the rest are asked for.
  p.StartCycleWithBudget(kNewIDBudget, kPatient);
  for (const auto& [key, t] : stmts) {
    auto r = p.ID(key)();
    EXPECT_TRUE(r.ok()) << key << ": " << (r.ok() ? "" : r.error().text());
  }
  EXPECT_EQ(p.LookupsStarted(), 600);
  EXPECT_EQ(p.Skipped(), 0);
}

// A key skipped for its cycle stays skipped for the rest of it, even once
// its answer is in: a statement is sent whole or not at all in a cycle (its
// values under its id and its verb, and by the tag pass), never some of them
// while it counts as skipped. The next cycle takes it up.
TEST_F(Providers, ALateKeyStaysSkippedForItsCycle) {
  NewDatabase("qm_late");
  auto stmts = distinctStatements("qm_late", 1);
  ASSERT_EQ(stmts.size(), 1u);
  const std::string key = stmts[0].first;
  auto db = pg_->Open("qm_late");
  std::string text = textQuery(db, StatementType::kStatementTextByPK);
  ASSERT_FALSE(text.empty());
  auto answered = std::make_shared<core::Latch>();
  auto qp = QueryIDProvider::NewWithTexts(
      db, {"SELECT (" + text + ") FROM pg_advisory_xact_lock_shared(8)", ""},
      {.capacity = 100, .use_pk = true, .notify = [answered](uint64_t, const std::string&) {
         answered->Set();
         return true;
       }});
  ASSERT_TRUE(qp.ok()) << qp.error().text();
  auto& p = **qp;

  auto lock_db = pg_->Open("qm_late");
  auto tx = lock_db.Begin();
  ASSERT_TRUE(tx.ok()) << tx.error().text();
  ASSERT_TRUE(tx->Exec("SELECT pg_advisory_xact_lock(8)").ok());
  p.StartCycleWithBudget(kNewIDBudget, core::Duration(0));
  auto first = p.ID(key)();
  ASSERT_FALSE(first.ok());
  EXPECT_TRUE(first.error().Is(statements::ErrTooManyNewIDs()));
  ASSERT_TRUE(tx->Rollback().ok());
  ASSERT_TRUE(answered->WaitFor(std::chrono::minutes(1))) << "the lookup never answered";

  auto id = p.ID(key)();
  ASSERT_FALSE(id.ok()) << "answered within the cycle that skipped it: " << *id;
  EXPECT_TRUE(id.error().Is(statements::ErrTooManyNewIDs()));
  auto both = p.IdAndVerb(key)();
  ASSERT_FALSE(both.ok());
  EXPECT_TRUE(both.error().Is(statements::ErrTooManyNewIDs()));
  EXPECT_EQ(p.Skipped(), 1);

  p.StartCycleWithBudget(kNewIDBudget, kPatient);
  auto next = p.ID(key)();
  ASSERT_TRUE(next.ok()) << next.error().text();
  auto next_both = p.IdAndVerb(key)();
  ASSERT_TRUE(next_both.ok()) << next_both.error().text();
  EXPECT_EQ(next_both->id, *next);
  EXPECT_EQ(p.Skipped(), 0);
  EXPECT_EQ(p.LookupsStarted(), 1);
}

// The longest wait a cycle can be given is a wait for the answers, not a
// limit that wrapped into the past and skipped every new key at once.
TEST_F(Providers, TheLongestCycleWaitWaitsForTheAnswers) {
  NewDatabase("qm_longwait");
  auto stmts = distinctStatements("qm_longwait", 3);
  ASSERT_EQ(stmts.size(), 3u);
  auto db = pg_->Open("qm_longwait");
  auto qp = QueryIDProvider::NewWithTexts(db, {textQuery(db, StatementType::kStatementTextByPK), ""},
                                          {.capacity = 100, .use_pk = true});
  ASSERT_TRUE(qp.ok()) << qp.error().text();
  auto& p = **qp;
  p.StartCycleWithBudget(kNewIDBudget, core::Duration::max());
  for (const auto& [key, text] : stmts) {
    auto r = p.ID(key)();
    EXPECT_TRUE(r.ok()) << key << ": " << (r.ok() ? "" : r.error().text());
  }
  EXPECT_EQ(p.Skipped(), 0);
}

TEST_F(Providers, IdIsTheMd5OfTheDigestAndNegativeStatementIdsResolve) {
  NewDatabase("qm_ids");
  auto stmts = distinctStatements("qm_ids", 20);
  ASSERT_EQ(stmts.size(), 20u);
  // Ordered by queryid: the first is negative unless all 20 are positive.
  const auto& [key, text] = stmts.front();
  ASSERT_NE(key.find(",-"), std::string::npos) << "no negative statement id among 20: " << key;
  auto db = pg_->Open("qm_ids");
  auto qp = QueryIDProvider::NewWithTexts(db, {textQuery(db, StatementType::kStatementTextByPK), ""},
                                          {.capacity = 100, .use_pk = true});
  ASSERT_TRUE(qp.ok());
  auto r = (*qp)->IdAndVerb(key)();
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->verb, "select");

  // The developer tool prints id, verb and digest; md5sum of the digest
  // gives the id in its first 16 digits.
  auto dig = testpg::Run({"sh", "-c", "printf '%s\\n' \"$1\" | \"$2\" 2>/dev/null", "sh", text,
                          std::string(QM_SQLDIGEST)});
  ASSERT_EQ(dig.status, 0) << dig.out;
  auto tab1 = dig.out.find('\t'), tab2 = dig.out.find('\t', tab1 + 1);
  ASSERT_NE(tab2, std::string::npos) << dig.out;
  std::string digest = dig.out.substr(tab2 + 1);
  while (!digest.empty() && digest.back() == '\n') digest.pop_back();
  auto md5 = testpg::Run({"sh", "-c", "printf '%s' \"$1\" | md5sum", "sh", digest});
  ASSERT_EQ(md5.status, 0);
  EXPECT_EQ(r->id, md5.out.substr(0, 16)) << digest;
}

TEST_F(Providers, WarmupOverCapacityStopsWithLruFull) {
  NewDatabase("qm_warm");
  auto stmts = distinctStatements("qm_warm", 5);
  ASSERT_EQ(stmts.size(), 5u);
  auto db = pg_->Open("qm_warm");
  std::vector<uint64_t> notified;
  testlib::LogCapture log;
  auto qp = QueryIDProvider::NewWithTexts(
      db, {textQuery(db, StatementType::kStatementTextByPK), textQuery(db, StatementType::kWarmupByPK)},
      {.capacity = 2, .use_pk = true, .notify = [&](uint64_t id, const std::string&) {
         notified.push_back(id);
         return true;
       }});
  ASSERT_TRUE(qp.ok());
  EXPECT_EQ((*qp)->Warmup().nodes, 2);
  EXPECT_EQ(notified.size(), 3u);  // the third row is stored and announced, then evicts
  auto lines = log.Grep("IdProvider warmup: ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("2 nodes, 0 notify failures. Error: LRU full"), std::string::npos) << lines[0];
}

TEST_F(Providers, WarmupWaitsForNotifyThenCountsFailures) {
  NewDatabase("qm_notify");
  auto stmts = distinctStatements("qm_notify", 3);
  auto db = pg_->Open("qm_notify");
  int pauses = 0;
  testlib::LogCapture log;
  auto qp = QueryIDProvider::NewWithTexts(
      db, {textQuery(db, StatementType::kStatementTextByPK), textQuery(db, StatementType::kWarmupByPK)},
      {.capacity = 100, .use_pk = true, .notify = [](uint64_t, const std::string&) { return false; },
       .sleep = [&](core::Duration d) {
         EXPECT_EQ(d, std::chrono::milliseconds(100));
         ++pauses;
       }});
  ASSERT_TRUE(qp.ok());
  const auto& w = (*qp)->Warmup();
  EXPECT_EQ(pauses, 600);
  EXPECT_EQ(w.notify_failures, w.nodes);
  EXPECT_GE(w.nodes, 3);
  EXPECT_EQ(log.Grep("notify failures. Error: notify API timeout").size(), 1u);
}

TEST_F(Providers, GetStatsOfTwoKeysWithOneId) {
  auto db = pg_->Open("postgres");
  // Every key finds the same text, so both keys resolve to one id.
  auto qp = QueryIDProvider::NewWithTexts(
      db, {"SELECT 'select 1'::text FROM (SELECT $1::text, $2::text, $3::text) s", ""},
      {.capacity = 100, .use_pk = true});
  ASSERT_TRUE(qp.ok());
  auto& p = **qp;
  p.StartCycleWithBudget(kNewIDBudget, kPatient);
  auto a = p.ID("1,2,3")(), b = p.ID("1,2,4")();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(*a, *b);
  auto s = p.GetStats();
  EXPECT_EQ(s.uniqueUserDbQueries, 2);
  EXPECT_EQ(s.uniqueUserDbs, 1);
  EXPECT_EQ(s.uniqueUserQueries, 2);
  EXPECT_EQ(s.uniqueDbQueries, 2);
  EXPECT_EQ(s.uniqueUsers, 1);
  EXPECT_EQ(s.uniqueDbs, 1);
  EXPECT_EQ(s.uniqueQueries, 2);
  EXPECT_EQ(s.uniqueKtrids, 1);
  EXPECT_EQ(s.errors, 0);
  EXPECT_EQ(s.mostCommonQID, *a);
  EXPECT_EQ(s.mostCommonQIDCardinality, 2);

  // A key that does not parse stores its error for good.
  auto bad = p.ID("10,abc,3")();
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(),
            "(QueryID \"10,abc,3\" pg_stat_statements err) parsing \"abc\": invalid syntax");
  p.StartCycleWithBudget(kNewIDBudget, kPatient);
  auto started = p.LookupsStarted();
  EXPECT_FALSE(p.ID("10,abc,3")().ok());
  EXPECT_EQ(p.LookupsStarted(), started);
  EXPECT_EQ(p.GetStats().errors, 1);
}

// The lookup's connection is lost and no new one may be made (the database
// refuses connections): the lookup fails, and only for this cycle.
TEST_F(Providers, AFailedLookupFailsOnceThenResolvesNextCycle) {
  NewDatabase("qm_term");
  auto stmts = distinctStatements("qm_term", 2);
  ASSERT_EQ(stmts.size(), 2u);
  auto db = pg_->Open("qm_term");
  auto qp = QueryIDProvider::NewWithTexts(db, {textQuery(db, StatementType::kStatementTextByPK), ""},
                                          {.capacity = 100, .use_pk = true});
  ASSERT_TRUE(qp.ok());
  auto& p = **qp;
  int64_t pid = 0;
  ASSERT_TRUE(db.QueryRow("SELECT pg_backend_pid()").Scan(&pid).ok());
  pg_->MustPsql("ALTER DATABASE qm_term ALLOW_CONNECTIONS false");
  pg_->MustPsql("SELECT pg_terminate_backend(" + std::to_string(pid) + ", 5000)");

  p.StartCycleWithBudget(kNewIDBudget, kPatient);
  auto w = p.ID(stmts[0].first);
  auto first = w();
  ASSERT_FALSE(first.ok());
  EXPECT_NE(first.error().text().find("(QueryID \"" + stmts[0].first + "\" pg_stat_statements err)"),
            std::string::npos);
  EXPECT_FALSE(first.error().Is(sql::ErrNoRows()));
  // Same cycle: the answer stands (no second lookup), and the waiter can be
  // read again.
  EXPECT_FALSE(p.ID(stmts[0].first)().ok());
  EXPECT_FALSE(w().ok());
  EXPECT_EQ(p.LookupsStarted(), 1);

  pg_->MustPsql("ALTER DATABASE qm_term ALLOW_CONNECTIONS true");
  p.StartCycleWithBudget(kNewIDBudget, kPatient);
  auto again = p.ID(stmts[0].first)();
  EXPECT_TRUE(again.ok()) << again.error().text();
  EXPECT_EQ(p.LookupsStarted(), 2);
}

TEST_F(Providers, DatabaseAndRoleNames) {
  pg_->MustPsql("CREATE DATABASE qm_gone");
  auto oid = pg_->Psql("SELECT oid FROM pg_database WHERE datname = 'qm_gone'");
  ASSERT_TRUE(oid && !oid->empty());
  pg_->MustPsql("DROP DATABASE qm_gone");
  pg_->MustPsql("CREATE ROLE \"Mixed Case\"");
  auto role_oid = pg_->Psql("SELECT oid FROM pg_roles WHERE rolname = 'Mixed Case'");
  ASSERT_TRUE(role_oid && !role_oid->empty());

  auto db = pg_->Open("postgres");
  auto dbs = NewDBIDProvider(db, nullptr);
  auto gone = dbs->ID((*oid)[0])();
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().text(),
            "(DbID \"" + (*oid)[0] + "\" pg_stat_database err) sql: no rows in result set");
  EXPECT_TRUE(gone.error().Is(sql::ErrNoRows()));
  auto pgdb = pg_->Psql("SELECT oid FROM pg_database WHERE datname = 'postgres'");
  auto name = dbs->ID((*pgdb)[0])();
  ASSERT_TRUE(name.ok()) << name.error().text();
  EXPECT_EQ(*name, "postgres");

  auto roles = NewRoleIDProvider(db);
  auto role = roles->ID((*role_oid)[0])();
  ASSERT_TRUE(role.ok());
  EXPECT_EQ(*role, "Mixed Case");
  roles->Close();
  auto closed = roles->ID("10")();
  EXPECT_TRUE(!closed.ok() && closed.error().Is(core::ErrClosed()));
}

// Names are kept once found, and a gone object's "no rows" too, until the
// query metrics forget the key; then the next request reads the server again.
TEST_F(Providers, AForgottenNameIsReadAgain) {
  pg_->MustPsql("CREATE ROLE qm_before");
  auto oid = pg_->Psql("SELECT oid FROM pg_roles WHERE rolname = 'qm_before'");
  ASSERT_TRUE(oid && !oid->empty());
  const std::string key = (*oid)[0];
  auto db = pg_->Open("postgres");
  auto roles = NewRoleIDProvider(db);
  auto first = roles->ID(key)();
  ASSERT_TRUE(first.ok()) << first.error().text();
  EXPECT_EQ(*first, "qm_before");

  pg_->MustPsql("ALTER ROLE qm_before RENAME TO qm_after");
  roles->StartCycle();
  auto kept = roles->ID(key)();
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(*kept, "qm_before");

  roles->Forget(key);
  auto again = roles->ID(key)();
  ASSERT_TRUE(again.ok()) << again.error().text();
  EXPECT_EQ(*again, "qm_after");
  pg_->MustPsql("DROP ROLE qm_after");
}

// A statement's row leaves pg_stat_statements between the counter read and
// its lookup (reset on its own, or evicted): the lookup finds no row. Run
// again, the statement comes back under the same key; its "no row" is kept
// for kNoRowRetry only, so its metrics come back too instead of staying out
// for the rest of the run.
TEST_F(Providers, AStatementResetBeforeItsLookupResolvesWhenItComesBack) {
  NewDatabase("qm_back");
  auto stmts = distinctStatements("qm_back", 1);
  ASSERT_EQ(stmts.size(), 1u);
  const auto& [key, text] = stmts[0];
  auto parts = core::Split(key, ",");
  ASSERT_EQ(parts.size(), 3u);
  auto db = pg_->Open("qm_back");
  core::FakeClock clock;
  auto qp = QueryIDProvider::NewWithTexts(db, {textQuery(db, StatementType::kStatementTextByPK), ""},
                                          {.capacity = 100, .use_pk = true, .clock = &clock});
  ASSERT_TRUE(qp.ok());
  auto& p = **qp;
  pg_->MustPsql("SELECT pg_stat_statements_reset(" + std::string(parts[0]) + ", " + std::string(parts[1]) +
                    ", " + std::string(parts[2]) + ")",
                "qm_back");

  p.StartCycleWithBudget(kNewIDBudget, kPatient);
  auto gone = p.ID(key)();
  ASSERT_FALSE(gone.ok());
  EXPECT_TRUE(gone.error().Is(sql::ErrNoRows()));
  EXPECT_EQ(p.LookupsStarted(), 1);

  pg_->MustPsql(text, "qm_back");  // the statement comes back under its key
  clock.Advance(kNoRowRetry - std::chrono::seconds(1));
  p.StartCycleWithBudget(kNewIDBudget, kPatient);
  EXPECT_FALSE(p.ID(key)().ok());  // kept: no lookup per cycle for it
  EXPECT_EQ(p.LookupsStarted(), 1);

  clock.Advance(std::chrono::seconds(1));
  p.StartCycleWithBudget(kNewIDBudget, kPatient);
  auto back = p.ID(key)();
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(back->size(), 16u);
  EXPECT_EQ(p.LookupsStarted(), 2);
  clock.Advance(kNoRowRetry);
  p.StartCycleWithBudget(kNewIDBudget, kPatient);
  EXPECT_TRUE(p.ID(key)().ok());  // found: kept, not asked again
  EXPECT_EQ(p.LookupsStarted(), 2);
}

// A statement recorded in a SQL_ASCII database with bytes that are not UTF-8
// fails every text lookup from a UTF-8 database (22021) until its entry
// leaves. The failure is kept for kNoRowRetry like a "no row": asked again
// each cycle, every key would read the whole file of texts once a cycle for
// as long as that entry stays. Once it has left, the key resolves.
TEST_F(Providers, AnUnconvertibleTextIsNotAskedForEveryCycle) {
  pg_->MustPsql("CREATE DATABASE qm_conv ENCODING 'UTF8' TEMPLATE template0 LC_COLLATE 'C' LC_CTYPE 'C'");
  pg_->MustPsql("CREATE EXTENSION pg_stat_statements", "qm_conv");
  pg_->MustPsql("CREATE DATABASE qm_conv_raw ENCODING 'SQL_ASCII' TEMPLATE template0 LC_COLLATE 'C' LC_CTYPE 'C'");
  auto stmts = distinctStatements("qm_conv", 1);
  ASSERT_EQ(stmts.size(), 1u);
  const auto& [key, text] = stmts[0];
  auto db = pg_->Open("qm_conv");
  const std::string text_query = textQuery(db, StatementType::kStatementTextByPK);
  // psql speaks the database's own encoding there: the bytes go in as they are.
  pg_->MustPsql("SELECT 1 AS \"caf\xe9\xff\"", "qm_conv_raw");
  core::FakeClock clock;
  auto qp = QueryIDProvider::NewWithTexts(db, {text_query, ""},
                                          {.capacity = 100, .use_pk = true, .clock = &clock});
  ASSERT_TRUE(qp.ok());
  auto& p = **qp;

  p.StartCycleWithBudget(kNewIDBudget, kPatient);
  auto failed = p.ID(key)();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().code(), "22021") << failed.error().text();
  EXPECT_EQ(p.LookupsStarted(), 1);
  for (int cycle = 0; cycle < 3; ++cycle) {
    clock.Advance(std::chrono::seconds(1));
    p.StartCycleWithBudget(kNewIDBudget, kPatient);
    EXPECT_FALSE(p.ID(key)().ok());
  }
  EXPECT_EQ(p.LookupsStarted(), 1);

  pg_->MustPsql("SELECT pg_stat_statements_reset()", "qm_conv");
  pg_->MustPsql(text, "qm_conv");  // the statement comes back under its key
  clock.Advance(kNoRowRetry);
  p.StartCycleWithBudget(kNewIDBudget, kPatient);
  auto back = p.ID(key)();
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(back->size(), 16u);
  EXPECT_EQ(p.LookupsStarted(), 2);
}

// With pg_stat_statements.track = all, EXPLAIN of a statement leaves a nested
// entry under the statement's own key (user, database, id) whose text is the
// outer one's (the EXPLAIN, or the whole query string it came in). The
// statement's counters belong to its own digest and verb, not to "explain
// (...) select ..." or "set ...": both the lookup and the warm-up must take
// the top-level entry's text. Twenty keys, so that a row order that merely
// happens to put the top-level row first cannot pass the test.
TEST_F(Providers, AKeyWithANestedExplainEntryResolvesToTheStatementItself) {
  NewDatabase("qm_nested");
  auto stmts = distinctStatements("qm_nested", 20);
  ASSERT_EQ(stmts.size(), 20u);
  std::string script = "SET pg_stat_statements.track = 'all';";
  for (const auto& [key, text] : stmts) script += "EXPLAIN (VERBOSE, FORMAT JSON) " + text + ";";
  pg_->MustPsql(script, "qm_nested");
  auto doubled = pg_->Psql(
      "SELECT count(*) FROM (SELECT 1 FROM pg_stat_statements WHERE query LIKE '%FROM qm_t%' "
      "GROUP BY userid, dbid, queryid HAVING count(*) = 2) d",
      "qm_nested");
  ASSERT_TRUE(doubled && doubled->size() == 1);
  ASSERT_EQ(doubled->front(), "20") << "the server kept no nested entries";

  struct Case {
    const char* name;
    bool warmup;
  } cases[] = {{"text lookup", false}, {"warm-up", true}};
  for (const auto& c : cases) {
    auto db = pg_->Open("qm_nested");
    auto qp = QueryIDProvider::NewWithTexts(
        db,
        {textQuery(db, StatementType::kStatementTextByPK),
         c.warmup ? textQuery(db, StatementType::kWarmupByPK) : ""},
        {.capacity = 100, .use_pk = true});
    ASSERT_TRUE(qp.ok()) << c.name << ": " << qp.error().text();
    for (const auto& [key, text] : stmts) {
      auto r = (*qp)->IdAndVerb(key)();
      ASSERT_TRUE(r.ok()) << c.name << " " << key << ": " << r.error().text();
      EXPECT_EQ(r->verb, "select") << c.name << " " << key << " (" << text << ")";
    }
  }
}

// A database or role renamed keeps its oid. Its metrics followed the name
// found first for the rest of the run; a name kNameRefresh old is read again.
TEST_F(Providers, ARenamedObjectIsReadAgainAfterTheRefresh) {
  struct Case {
    const char* kind;
    const char* create;
    const char* oid_query;
    const char* rename;
    const char* drop;
  } cases[] = {
      {"role", "CREATE ROLE qm_rn_before", "SELECT oid FROM pg_roles WHERE rolname = 'qm_rn_before'",
       "ALTER ROLE qm_rn_before RENAME TO qm_rn_after", "DROP ROLE qm_rn_after"},
      {"database", "CREATE DATABASE qm_rn_before",
       "SELECT oid FROM pg_database WHERE datname = 'qm_rn_before'",
       "ALTER DATABASE qm_rn_before RENAME TO qm_rn_after", "DROP DATABASE qm_rn_after"},
  };
  auto db = pg_->Open("postgres");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    pg_->MustPsql(c.create);
    auto oid = pg_->Psql(c.oid_query);
    ASSERT_TRUE(oid && !oid->empty());
    const std::string key = (*oid)[0];
    core::FakeClock clock;
    auto names = std::string(c.kind) == "role" ? NewRoleIDProvider(db, &clock)
                                               : NewDBIDProvider(db, nullptr, &clock);
    auto first = names->ID(key)();
    ASSERT_TRUE(first.ok()) << first.error().text();
    EXPECT_EQ(*first, "qm_rn_before");

    pg_->MustPsql(c.rename);
    clock.Advance(kNameRefresh - std::chrono::seconds(1));
    names->StartCycle();
    auto kept = names->ID(key)();
    ASSERT_TRUE(kept.ok());
    EXPECT_EQ(*kept, "qm_rn_before");  // within the refresh: no lookup

    clock.Advance(std::chrono::seconds(1));
    names->StartCycle();
    auto renamed = names->ID(key)();
    ASSERT_TRUE(renamed.ok()) << renamed.error().text();
    EXPECT_EQ(*renamed, "qm_rn_after");
    names->Close();
    pg_->MustPsql(c.drop);
  }
}

}  // namespace
}  // namespace agents::ri_rizar_oreruru::querymetrics
