// explain_test.cc: the hand-off and the EXPLAIN worker against a PostgreSQL 15
// cluster of the test's own (log_statement = all, so the server's log shows
// what was sent and what ran).
#include "agents/ri-rizar-oreruru/explain/explain.h"

#include <fstream>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "core/latch.h"
#include "core/record/schema.h"
#include "core/task.h"
#include "testlib/logcapture/log_capture.h"
#include "agents/ri-rizar-oreruru/testpg/scratch.h"

namespace explain = agents::ri_rizar_oreruru::explain;
namespace features = agents::features;
using agents::ri_rizar_oreruru::snapshot::Clearer;

namespace {

constexpr char kPrefix[] = "/*qvopts=sampleexplain*/ ";

class ExplainSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!testpg::HaveServerBinaries() || pg_ != nullptr) return;
    pg_ = testpg::Scratch::Start({"log_statement = 'all'"}).release();
    if (pg_ == nullptr) return;
    pg_->MustPsql("CREATE TABLE t(a int, b text); INSERT INTO t VALUES (1,'x'),(2,'y'),(3,'z');"
                  "CREATE TABLE t2 AS SELECT * FROM t;");
    pg_->MustPsql("CREATE DATABASE other");
  }
  static void TearDownTestSuite() {
    delete pg_;
    pg_ = nullptr;
  }
  void SetUp() override {
    TESTPG_NEED_SERVERS();
    ASSERT_NE(pg_, nullptr);
  }

  // The worker's connections as the agent opens them: read-only sessions,
  // checked before use.
  static core::Result<sqlgate::DB> connect(const explain::Creds& c, int* count) {
    ++*count;
    auto db = pg_->Open(c.at("db"), "postgres", "default_transaction_read_only=on");
    if (auto st = db.Ping(); !st) return st.error();
    return db;
  }
  static std::string serverLog() {
    std::ifstream f(pg_->LogFile());
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  static size_t count(const std::string& hay, const std::string& needle) {
    size_t n = 0;
    for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
    return n;
  }
  static std::string rows(const std::string& table) {
    auto out = pg_->Psql("SELECT count(*) FROM " + table);
    return out && !out->empty() ? (*out)[0] : "?";
  }

  static inline testpg::Scratch* pg_ = nullptr;
};

// The stage with its queues, run on a task of its own; samples go through
// one at a time so that the worker is never skipped for lack of room.
struct Pipeline {
  explicit Pipeline(explain::Worker w, bool send_creds = true)
      : worker(std::move(w)),
        q{.creds = core::Chan<explain::Creds>(1),
          .samples = core::Chan<explain::SamplePtr>(256),
          .explained = core::Chan<explain::SamplePtr>(256),
          .metrics = core::Chan<core::telemetry::Sample>(400),
          .events = core::Chan<api_client::Event>(40)} {
    if (send_creds) q.creds.Send({{"host", "127.0.0.1"}, {"db", "postgres"}});
    task = core::StartTask("handleSamples", [this] { explain::HandleSamples(q, 7500, worker); });
  }
  ~Pipeline() {
    q.creds.Close();
    q.samples.Close();
    task.Join();
  }
  explain::SamplePtr Through(uint64_t id, std::string text, std::string db = "postgres") {
    auto s = std::make_unique<api_client::QuerySample>();
    s->Query = id;
    s->Text = std::move(text);
    s->Database = std::move(db);
    s->User = "postgres";
    s->Host = 42;
    q.samples.Send(std::move(s));
    auto out = q.explained.Receive();
    return out ? std::move(*out) : nullptr;
  }

  explain::Worker worker;
  explain::Queues q;
  core::Task task;
};

struct Env {
  explain::Explainer explainer{kPrefix};
  features::Registry registry;
  std::shared_ptr<features::Feature> feature =
      registry.Register("Explain Query Samples", "Explain query samples");
  int connects = 0;
  bool redact = false;
  core::FakeClock clock;

  // The idle limit runs on the real clock: a loaded machine (or a sanitizer
  // build) can take longer than it between two samples of a test, and the
  // worker would open a new session where the test counts on the one it has
  // (its housekeeping schedule starts again there). Tests of the limit set
  // their own.
  explain::Worker Worker(Clearer* clearer = nullptr) {
    return {.connect = [this](const explain::Creds& c) { return connectFn(c); },
            .explainer = &explainer,
            .clearer = clearer,
            .feature = feature,
            .host_id = 42,
            .redact = [this] { return redact; },
            .clock = &clock,
            .idle_close = std::chrono::hours(1)};
  }
  std::function<core::Result<sqlgate::DB>(const explain::Creds&)> connectFn;
  api_client::AgentFeature Feature() { return registry.Records().at(0); }
};

}  // namespace


// Guards the injection the digester's one-statement check cannot stop: the
// same text through the simple protocol deletes rows even in a read-only
// session; through the worker's prepared statement the server refuses it.
TEST_F(ExplainSuite, SecondCommandIsRefusedNotRun) {
  auto db = pg_->Open("postgres", "postgres", "default_transaction_read_only=on");
  std::string inj = "select 1; COMMIT; BEGIN READ WRITE; DELETE FROM %s; COMMIT; --";

  ASSERT_EQ(rows("t2"), "3");
  auto simple = db.Exec(std::string(kPrefix) + "EXPLAIN (VERBOSE, FORMAT JSON) " +
                        core::Sprintf(inj.c_str(), "t2"));
  EXPECT_EQ(rows("t2"), "0") << "the simple protocol runs every command";

  explain::Explainer e(kPrefix);
  auto out = e.ExplainQuery(db, 77, core::Sprintf(inj.c_str(), "t"), "postgres", "postgres", false, 1000);
  EXPECT_EQ(rows("t"), "3");
  ASSERT_FALSE(out.status.ok());
  EXPECT_FALSE(out.status.error().Is(explain::ErrExplainUnsupported()))
      << "a refused second command is an ordinary failure, even before any success";
  ASSERT_TRUE(out.explain_error.has_value());
  EXPECT_EQ(out.explain_error->CodeStr, "42601");
  EXPECT_EQ(out.explain_error->Code, 0);
  EXPECT_TRUE(e.Blocked(explain::Explainer::StatementKey(77, "postgres"), 1000 + 3599));
  EXPECT_FALSE(e.Blocked(explain::Explainer::StatementKey(77, "postgres"), 1000 + 3600));
  EXPECT_FALSE(e.Blocked(explain::Explainer::StatementKey(77, "other"), 1000));
}

// A plan grows with the relations planned, not with the text (a short SELECT
// over a thousand partitions plans to a megabyte, a few UNION ALL arms of it
// to tens): one over the bound is neither parsed nor carried, and the
// statement is not explained again within the hour. A literal as long as the
// bound stands in for such a plan here: the plan's "Output" repeats it.
TEST_F(ExplainSuite, PlanOverTheSizeBoundIsNotCarried) {
  const size_t bound = explain::kMaxPlanBytes;
  auto db = pg_->Open("postgres", "postgres", "default_transaction_read_only=on");
  explain::Explainer e(kPrefix);
  constexpr uint32_t kNow = 100000;
  struct Case {
    size_t literal;
    bool kept;
  };
  uint64_t id = 0xb16;
  for (Case c : {Case{bound - 1024, true}, Case{bound, false}}) {
    ++id;
    SCOPED_TRACE(c.literal);
    auto out = e.ExplainQuery(db, id, "select '" + std::string(c.literal, 'x') + "'", "postgres", "postgres",
                              /*redact=*/false, kNow);
    const uint64_t key = explain::Explainer::StatementKey(id, "postgres");
    if (c.kept) {
      ASSERT_TRUE(out.status.ok()) << out.status.error().text();
      EXPECT_GT(out.plan.size(), c.literal);
      EXPECT_LE(out.plan.size(), bound);
      EXPECT_FALSE(e.Blocked(key, kNow + 1));
      continue;
    }
    ASSERT_FALSE(out.status.ok());
    EXPECT_TRUE(out.status.error().Is(explain::ErrPlanTooLarge())) << out.status.error().text();
    EXPECT_TRUE(out.plan.empty());
    EXPECT_FALSE(out.explain_error.has_value());
    EXPECT_TRUE(e.Blocked(key, kNow + 1));
  }

  // Through the worker: the sample goes on without a plan.
  Env env;
  env.connectFn = [&](const explain::Creds& cr) { return connect(cr, &env.connects); };
  Pipeline p(env.Worker());
  auto s = p.Through(0xb20, "select '" + std::string(bound, 'y') + "'");
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->Plan.is_null());
  EXPECT_FALSE(s->ExplainError.has_value());
  EXPECT_EQ(s->Text.size(), bound + 9) << "the text itself is the sample's";
}

// Guards the bounds of every EXPLAIN (read-only, the statement timeout, the
// session's role and settings) against what the server runs while planning: a
// function declared immutable is called during planning when its arguments
// are constants, under the agent's role, and a session setting it changes
// would hold for every later EXPLAIN on that connection. A read-write session
// then lets the next sampled text write as the agent.
TEST_F(ExplainSuite, PlanningLeavesTheSessionAsItWas) {
  // The suite's tests share the server's log, and another's psql may begin
  // and end transactions of its own: only what follows counts.
  const size_t log_from = serverLog().size();
  pg_->MustPsql(
      "CREATE ROLE mk_low;"
      "CREATE TABLE mk_written(a int);"
      "CREATE FUNCTION mk_write() RETURNS int VOLATILE LANGUAGE plpgsql AS "
      "'begin insert into mk_written values (1); return 1; end';"
      "CREATE FUNCTION mk_folded_write() RETURNS int IMMUTABLE LANGUAGE plpgsql AS "
      "'begin perform mk_write(); return 1; end';"
      "CREATE FUNCTION mk_set(n text, v text) RETURNS int IMMUTABLE LANGUAGE plpgsql AS "
      "'begin perform set_config(n, v, false); return 1; end';");
  auto db = pg_->Open("postgres", "postgres",
                      "default_transaction_read_only=on statement_timeout=10000");
  auto setting = [&](const std::string& name) {
    std::string v;
    auto st = db.QueryRow("SELECT current_setting('" + name + "')").Scan(&v);
    EXPECT_TRUE(st.ok()) << name;
    return v;
  };
  explain::Explainer e(kPrefix);
  struct Case {
    std::string name, value;
  } cases[] = {
      {"default_transaction_read_only", "off"},
      {"statement_timeout", "0"},
      {"search_path", "mk_nowhere"},
      {"role", "mk_low"},
  };
  uint64_t id = 0xa00;
  for (const auto& c : cases) {
    std::string before = setting(c.name);
    auto out = e.ExplainQuery(db, ++id, "select mk_set('" + c.name + "', '" + c.value + "')",
                              "postgres", "postgres", false, 1000);
    EXPECT_TRUE(out.status.ok()) << c.name;
    EXPECT_EQ(setting(c.name), before) << c.name;
    out = e.ExplainQuery(db, ++id, "select mk_folded_write()", "postgres", "postgres", false, 1000);
    EXPECT_FALSE(out.status.ok()) << "after " << c.name;
    EXPECT_EQ(rows("mk_written"), "0") << "after " << c.name;
  }
  // The transaction's own statements carry the tag like every other.
  std::string log = serverLog().substr(log_from);
  EXPECT_GT(count(log, std::string(kPrefix) + "BEGIN READ ONLY"), 0u);
  EXPECT_GT(count(log, std::string(kPrefix) + "ROLLBACK"), 0u);
  EXPECT_EQ(count(log, "statement: BEGIN"), 0u);
  EXPECT_EQ(count(log, "statement: ROLLBACK"), 0u);
}

// Guards a superuser agent against the functions of a sampled statement.
// Planning calls a statement's immutable function under the role that plans,
// so a function that any role may write, in a statement of its own that got
// sampled, ran with the agent's superuser rights (reading the server's files,
// ending other sessions: all a read-only transaction still allows). It runs
// with its own role's rights now, and a sample whose role is not known is not
// explained on a superuser's connection.
TEST_F(ExplainSuite, PlansAsTheStatementsRoleOnASuperusersConnection) {
  pg_->MustPsql(
      "CREATE ROLE su_app; CREATE SCHEMA su_app AUTHORIZATION su_app; SET ROLE su_app;"
      "CREATE FUNCTION su_app.probe() RETURNS text IMMUTABLE LANGUAGE plpgsql AS "
      "'begin if current_setting(''is_superuser'') = ''on'' then raise exception ''ran as a superuser''; "
      "end if; return current_user; end';"
      "RESET ROLE;");
  auto db = pg_->Open("postgres", "postgres", "default_transaction_read_only=on");
  explain::Explainer e(kPrefix);
  struct Case {
    std::string user;
    bool planned;
  } cases[] = {{"su_app", true}, {"", false}, {"none", false}, {"unknown_user", false}};
  uint64_t id = 0xc00;
  for (const auto& c : cases) {
    SCOPED_TRACE("user=" + c.user);
    auto out = e.ExplainQuery(db, ++id, "select su_app.probe()", "postgres", c.user, false, 1000);
    EXPECT_FALSE(out.explain_error.has_value()) << out.explain_error->Message;
    if (c.planned) {
      ASSERT_TRUE(out.status.ok()) << out.status.error().text();
      // Folded while planning, as the statement's role.
      EXPECT_NE(out.plan.find("'su_app'::text"), std::string::npos) << out.plan;
    } else {
      ASSERT_FALSE(out.status.ok());
      EXPECT_TRUE(out.status.error().Is(explain::ErrUnknownRole())) << out.status.error().text();
    }
  }
  EXPECT_EQ(count(serverLog(), "ERROR:  ran as a superuser"), 0u);
  // The session is the superuser's again for the next sample.
  std::string who;
  ASSERT_TRUE(db.QueryRow("SELECT current_user").Scan(&who).ok());
  EXPECT_EQ(who, "postgres");
}

// Whether the worker's session is a superuser's belongs to its login role:
// it is asked once per connection, not in every EXPLAIN's transaction (one
// statement more per plan), and asked again on the connection that the pool
// opens after one was lost. Here the role becomes a superuser meanwhile, so
// only a fresh answer plans as the statement's role.
TEST_F(ExplainSuite, AsksWhetherTheSessionIsASuperusersOncePerConnection) {
  pg_->MustPsql(
      "CREATE ROLE su_once LOGIN; CREATE ROLE su_owner; CREATE SCHEMA su_once AUTHORIZATION su_owner;"
      "GRANT USAGE ON SCHEMA su_once TO PUBLIC; SET ROLE su_owner;"
      "CREATE FUNCTION su_once.who() RETURNS text IMMUTABLE LANGUAGE plpgsql AS "
      "'begin return current_user; end';"
      "RESET ROLE;");
  const std::string asked = "SELECT current_setting('is_superuser')";
  const std::string switched = "SELECT set_config('role', $1, true)";
  explain::Explainer e(kPrefix);
  uint64_t id = 0xd00;
  // The role the plan was made as, from the folded call; "" when it failed.
  auto plannedAs = [&](sqlgate::DB& db) -> std::string {
    auto out = e.ExplainQuery(db, ++id, "select su_once.who()", "postgres", "su_owner", false, 1000);
    if (!out.status.ok()) return "";
    for (const char* role : {"su_once", "su_owner"}) {
      if (out.plan.find("'" + std::string(role) + "'::text") != std::string::npos) return role;
    }
    return "?";
  };
  auto db = pg_->Open("postgres", "su_once", "default_transaction_read_only=on");
  const size_t asks = count(serverLog(), asked);
  const size_t switches = count(serverLog(), switched);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(plannedAs(db), "su_once") << i;
  EXPECT_EQ(count(serverLog(), asked), asks + 1) << "asked once on the connection";
  EXPECT_EQ(count(serverLog(), switched), switches) << "planned as itself";

  // The session ends under the agent; its role is a superuser's from now on.
  pg_->MustPsql("ALTER ROLE su_once SUPERUSER;"
                "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE usename = 'su_once'");
  std::string as;
  for (int i = 0; i < 3 && as.empty(); ++i) as = plannedAs(db);  // the lost session's turn fails
  EXPECT_EQ(as, "su_owner") << "the new connection's answer";
  EXPECT_EQ(plannedAs(db), "su_owner");
  EXPECT_EQ(count(serverLog(), asked), asks + 2) << "asked again once, on the new connection";
  EXPECT_EQ(count(serverLog(), switched), switches + 2) << "the role is set in each EXPLAIN's transaction";
  pg_->MustPsql("ALTER ROLE su_once NOSUPERUSER");
}

// Guards the application's DDL against a lock queue behind the agent. While
// planning, the server locks the statement's relations one after the other,
// so an EXPLAIN that waits for the second (held by the application's DDL)
// keeps the first locked all that time: an ALTER TABLE on the first, and every
// query of the application behind that, would wait as long as the statement
// timeout lets the EXPLAIN wait. The EXPLAIN gives way instead and lets go.
TEST_F(ExplainSuite, GivesWayToALockedRelationAndLetsGoOfTheOthers) {
  pg_->MustPsql("CREATE TABLE lk_first(a int); CREATE TABLE lk_second(a int)");
  auto app = pg_->Open("postgres");
  auto ddl = app.Begin();
  ASSERT_TRUE(ddl.ok());
  ASSERT_TRUE(ddl->Exec("LOCK TABLE lk_second IN ACCESS EXCLUSIVE MODE").ok());

  // The test's session has no statement timeout: unbounded, the EXPLAIN
  // would wait until the lock goes.
  auto db = pg_->Open("postgres", "postgres", "default_transaction_read_only=on");
  explain::Explainer e(kPrefix);
  constexpr const char* kJoin = "select * from lk_first join lk_second using (a)";
  constexpr uint32_t kNow = 1'700'000'000;
  core::Chan<explain::Explainer::Outcome> done(1);
  core::Task task = core::StartTask("explain", [&] {
    (void)done.Send(e.ExplainQuery(db, 0xb00, kJoin, "postgres", "postgres", false, kNow));
  });
  explain::Explainer::Outcome out;
  const bool returned = done.ReceiveFor(std::chrono::seconds(10), &out) == core::RecvStatus::kOk;
  // With the DDL still holding its lock: nothing of the EXPLAIN is left on the first table.
  const bool first_free =
      returned && pg_->Psql("BEGIN; LOCK TABLE lk_first IN ACCESS EXCLUSIVE MODE NOWAIT; COMMIT").has_value();
  (void)ddl->Rollback();
  task.Join();
  (void)app.Close();

  ASSERT_TRUE(returned) << "the EXPLAIN waited for the application's lock";
  EXPECT_TRUE(first_free);
  ASSERT_FALSE(out.status.ok());
  ASSERT_TRUE(out.explain_error.has_value());
  EXPECT_EQ(out.explain_error->CodeStr, "55P03");  // lock_not_available

  // Giving way is not the statement's failure: once the lock is gone, the
  // next sample of it is explained, not refused for the hour.
  auto again = e.ExplainQuery(db, 0xb00, kJoin, "postgres", "postgres", false, kNow + 1);
  EXPECT_TRUE(again.status.ok()) << again.status.error().text();
  EXPECT_FALSE(again.plan.empty());
}

// Samples the hand-off must not explain never reach the server.
TEST_F(ExplainSuite, UnexplainableSamplesAreNotSent) {
  Env env;
  env.connectFn = [&](const explain::Creds& c) { return connect(c, &env.connects); };
  Pipeline p(env.Worker());
  struct Case {
    uint64_t id;
    std::string text;
    bool truncated;
    std::string db;
  } cases[] = {
      {11, "select 'mk_two'; select 2", false, "postgres"},
      {12, "select * from t where a = $1 and b = 'mk_dollar'", false, "postgres"},
      {13, "select 'mk_truncated' from t where a", true, "postgres"},
      {14, "create table mk_create(a int)", false, "postgres"},
      {15, "select 'mk_blank'", false, "my db"},
      {16, "select 'mk_semi'", false, "x;y"},
      {0, "select 'mk_zero'", false, "postgres"},
  };
  for (const auto& c : cases) {
    auto s = std::make_unique<api_client::QuerySample>();
    s->Query = c.id;
    s->Text = c.text;
    s->Truncated = c.truncated;
    s->Database = c.db;
    p.q.samples.Send(std::move(s));
    auto out = p.q.explained.Receive();
    ASSERT_TRUE(out && *out);
    EXPECT_TRUE((*out)->Plan.is_null()) << c.text;
  }
  std::string log = serverLog();
  for (const char* mk : {"mk_two", "mk_dollar", "mk_truncated", "mk_create", "mk_blank", "mk_semi",
                         "mk_zero"}) {
    EXPECT_EQ(log.find(mk), std::string::npos) << mk;
  }
  EXPECT_EQ(env.connects, 0);
}

// The sample of the end-to-end case: plan document, no-index metrics, feature.
TEST_F(ExplainSuite, SeqScanSampleCarriesPlanAndMetrics) {
  Env env;
  env.connectFn = [&](const explain::Creds& c) { return connect(c, &env.connects); };
  Pipeline p(env.Worker());
  auto s = p.Through(0x1234, "select * from t where a = 1", "`postgres`");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Database, "postgres");
  ASSERT_TRUE(s->Plan.is_string()) << s->Plan.dump();
  const std::string& text = s->Plan.get_ref<const std::string&>();
  EXPECT_EQ(text.find_first_of("<>&"), std::string::npos);
  auto doc = core::ParseJson(text);
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ((*doc)["ExplainType"], "pgsql/json/1");
  EXPECT_EQ((*doc)["ExplainWarnings"], core::Json::array());
  EXPECT_EQ((*doc)["Explain"][0]["Plan"]["Node Type"], "Seq Scan");
  EXPECT_EQ((*doc)["Explain"][0]["Plan"]["Filter"], "(t.a = 1)");
  EXPECT_FALSE(s->ExplainError.has_value());

  // The record the uploader sends carries the plan as a JSON string.
  auto rec = core::record::Encode(*s);
  ASSERT_TRUE(rec.ok());
  auto rj = core::ParseJson(*rec);
  ASSERT_TRUE(rj.ok());
  EXPECT_TRUE((*rj)["plan"].is_string());

  auto m = p.q.metrics.TryReceive();
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->Host, 42u);
  EXPECT_EQ(m->Timestamp.Seconds(), core::ts::Now(env.clock).Seconds());
  EXPECT_EQ(m->GetNumMetrics(), 2u);
  auto q = m->Get("host.queries.q.0000000000001234.no_index.tput");
  EXPECT_EQ(q.Value, 1);
  EXPECT_EQ(q.Type, 'g');
  auto tot = m->Get("host.totals.queries.no_index.tput");
  EXPECT_EQ(tot.Value, 1);
  EXPECT_EQ(tot.Type, 'c');
  EXPECT_EQ(env.Feature().State, "Ok");

  // Texts withheld: the free text goes, the relation's name stays.
  env.redact = true;
  auto r = p.Through(0x1235, "select * from t where a = 2");
  auto rdoc = core::ParseJson(r->Plan.get_ref<const std::string&>());
  ASSERT_TRUE(rdoc.ok());
  EXPECT_EQ((*rdoc)["Explain"][0]["Plan"]["Filter"], std::string(explain::kPlaceholder));
  EXPECT_EQ((*rdoc)["Explain"][0]["Plan"]["Relation Name"], "t");
  EXPECT_TRUE(p.q.metrics.TryReceive().has_value()) << "the insight survives redaction";
  EXPECT_EQ(env.connects, 1) << "one connection per database, reused";
}

namespace {

// The values a redacted plan must keep, each with where it sits: the plan's
// shape (node types under their "Plans"), the names of the objects it reads
// and every number (costs, rows, widths).
void keptValues(const core::Json& j, const std::string& path, std::vector<std::string>* out) {
  static const std::set<std::string> names = {
      "Node Type", "Relation Name",       "Index Name",     "Alias",
      "Join Type", "Parent Relationship", "Scan Direction", "Function Name"};
  if (j.is_object()) {
    for (const auto& [k, v] : j.items()) {
      if (v.is_string() && names.contains(k)) {
        out->push_back(path + "/" + k + "=" + v.get<std::string>());
      }
      keptValues(v, path + "/" + k, out);
    }
  } else if (j.is_array()) {
    for (size_t i = 0; i < j.size(); ++i) keptValues(j[i], path + "/" + std::to_string(i), out);
  } else if (j.is_number()) {
    out->push_back(path + "=" + j.dump());
  }
}

}  // namespace

// Real plans of statements whose literals stand in every place a plan carries
// them: conditions of scans and joins, recheck and one-time filters, output
// and sort or group keys with expressions, function calls, sub-plans, CTEs,
// pruned partitions and the literal spellings (escaped quotes, E'' strings,
// unicode, exponents, negative numbers, typed literals, arrays, patterns).
// Each marker travels in the plan as the server gives it; the redacted plan
// holds none of them and keeps every name, node type and number where it was.
TEST_F(ExplainSuite, RedactedRealPlansKeepTheirShapeAndNoLiteral) {
  // Made once per server: a repeated run starts the suite's server anew.
  auto made = pg_->Psql("SELECT 1 FROM pg_database WHERE datname = 'lit'");
  ASSERT_TRUE(made.has_value());
  if (made->empty()) {
    pg_->MustPsql("CREATE DATABASE lit");
    pg_->MustPsql(
        "CREATE TABLE users(id bigint PRIMARY KEY, email text, name text, balance numeric, "
        "  created date, tags text[], doc jsonb, tsv tsvector, active bool);"
        "CREATE INDEX users_email ON users(email);"
        "CREATE INDEX users_lower_email ON users(lower(email));"
        "CREATE INDEX users_part ON users(created) WHERE active AND email LIKE '%@zq00.example';"
        "CREATE INDEX users_doc ON users USING gin(doc);"
        "CREATE INDEX users_tags ON users USING gin(tags);"
        "CREATE INDEX users_tsv ON users USING gin(tsv);"
        "INSERT INTO users SELECT g, 'u' || g || '@x.example', 'n' || g, g * 1.5, "
        "  date '2020-01-01' + g % 1000, ARRAY['t' || g % 50], jsonb_build_object('k', g % 100), "
        "  to_tsvector('simple', 'w' || g), g % 2 = 0 FROM generate_series(1, 5000) g;"
        "CREATE TABLE orders(id bigint PRIMARY KEY, user_id bigint, amount numeric, note text);"
        "CREATE INDEX orders_user ON orders(user_id);"
        "INSERT INTO orders SELECT g, g % 5000 + 1, g * 0.01, 'note' || g FROM generate_series(1, 20000) g;"
        "CREATE TABLE events(id bigint, at date, kind text) PARTITION BY RANGE (at);"
        "CREATE TABLE events_2023 PARTITION OF events FOR VALUES FROM ('2023-01-01') TO ('2024-01-01');"
        "CREATE TABLE events_2024 PARTITION OF events FOR VALUES FROM ('2024-01-01') TO ('2025-01-01');"
        "CREATE INDEX ON events(at, kind);"
        "CREATE VIEW rich AS SELECT * FROM users WHERE balance > 4711.5 AND email <> 'zq90@view';"
        "CREATE FUNCTION opaque(text) RETURNS int LANGUAGE plpgsql VOLATILE AS "
        "  'begin return length($1); end';"
        "ANALYZE;",
        "lit");
  }
  struct Case {
    const char* text;
    std::vector<std::string> markers;  // each must show in the unredacted plan
  } cases[] = {
      // Index Cond: plain, expression and partial btree indexes.
      {"select * from users where email = 'zq01@mail.example'", {"zq01"}},
      {"select * from users where lower(email) = lower('ZQ02@Mail')", {"zq02"}},
      {"select * from users where active and email like '%@zq00.example' "
       "and created > '2021-03-04'::date",
       {"2021-03-04"}},
      // Recheck Cond: GIN on jsonb, arrays and tsvector.
      {"select * from users where doc @> '{\"plan\":\"zq03\"}'", {"zq03"}},
      {"select * from users where tags && ARRAY['zq04','zq05']", {"zq04", "zq05"}},
      {"select * from users where tsv @@ to_tsquery('simple','zq06')", {"zq06"}},
      // Hash Cond, Join Filter, One-Time Filter.
      {"select * from users u join orders o on o.user_id = u.id + 424242 where o.note like 'zq07%'",
       {"424242", "zq07"}},
      {"select * from users u left join orders o on o.user_id = u.id and u.email <> 'zq08' "
       "where u.balance < 31337.5",
       {"zq08", "31337.5"}},
      {"select * from users where 'zq09' = current_user", {"zq09"}},
      // Output, Sort Key and Group Key holding expressions.
      {"select coalesce(email, 'zq10') || 'zq11' from users where id = 5", {"zq10", "zq11"}},
      {"select * from users order by email || 'zq12' limit 10", {"zq12"}},
      {"select substr(email, 1, 4) || 'zq13', count(*) from users group by 1", {"zq13"}},
      // Function Call, Values Scan, CTE, SubPlan, Subquery Scan, pruned partitions.
      {"select * from generate_series('2024-01-01'::date, '2024-02-01'::date, interval '37 days') g",
       {"2024-02-01", "37 days"}},
      {"select * from unnest(ARRAY['zq14','zq15']) as x", {"zq14", "zq15"}},
      {"select * from (values (1, 'a'), (2, 'b')) v(a, b) where b <> 'zq16'", {"zq16"}},
      {"with c as materialized (select * from users where email = 'zq17') "
       "select * from c where name = 'zq18'",
       {"zq17", "zq18"}},
      {"select *, (select max(amount) from orders o where o.user_id = u.id and o.note <> 'zq19') "
       "from users u where id = 7",
       {"zq19"}},
      {"select * from (select id, email || 'zq20' as e from users offset 0) s where e = 'zq21'",
       {"zq20", "zq21"}},
      {"select * from events where at = '2024-06-15' and kind = 'zq22'", {"2024-06-15", "zq22"}},
      // Spellings of literals.
      {"select * from users where name = 'it''s zq23'", {"zq23"}},
      {"select * from users where name = E'zq24\\\\back\\nslash'", {"zq24"}},
      {"select * from users where name = 'zq25 ünï 日本 😀'", {"zq25 ünï 日本 😀"}},
      {"select * from users where balance = 1.23e45 or balance = -987654.321", {"987654.321"}},
      {"select * from users where created = date '1999-12-31' or created > now() - interval '41 days'",
       {"1999-12-31", "41 days"}},
      {"select * from users where doc ->> 'zq26' = 'zq27' and (doc -> 'k')::int = 55555",
       {"zq26", "zq27", "55555"}},
      {"select * from users where email ~ '^zq28[0-9]+' or name ilike '%zq29%'", {"zq28", "zq29"}},
      {"select * from users where id in (11111311, 22222322) or email in ('zq30', 'zq31')",
       {"11111311", "zq30", "zq31"}},
      {"select * from users where name collate \"C\" > 'zq32'", {"zq32"}},
      {"select * from users where id = any('{70017001,70017002}'::bigint[]) "
       "and name = any(ARRAY['zq39'])",
       {"70017001", "zq39"}},
      // A view's own literals, a function's argument, writes, a semi-join, a sample.
      {"select * from rich where name = 'zq33'", {"4711.5", "zq90", "zq33"}},
      {"select opaque('zq34') from users where id = 1", {"zq34"}},
      {"update users set name = 'zq35' where email = 'zq36'", {"zq35", "zq36"}},
      {"insert into orders values (999999, 1, 5.55, 'zq37')", {"zq37"}},
      {"select * from users u where exists "
       "(select 1 from orders o where o.user_id = u.id and o.note = 'zq38')",
       {"zq38"}},
      {"select * from users tablesample bernoulli (12.5) repeatable (8675309)", {"8675309"}},
  };
  auto db = pg_->Open("lit", "postgres", "default_transaction_read_only=on");
  explain::Explainer e(kPrefix);
  const std::string placeholder(explain::kPlaceholder);
  uint64_t id = 0x7000;
  for (const auto& c : cases) {
    auto raw = e.ExplainQuery(db, ++id, c.text, "lit", "postgres", /*redact=*/false, 1000);
    auto red = e.ExplainQuery(db, ++id, c.text, "lit", "postgres", /*redact=*/true, 1000);
    ASSERT_TRUE(raw.status.ok()) << c.text << ": " << raw.status.error().text();
    ASSERT_TRUE(red.status.ok()) << c.text << ": " << red.status.error().text();
    auto raw_doc = core::ParseJson(raw.plan);
    auto red_doc = core::ParseJson(red.plan);
    ASSERT_TRUE(raw_doc.ok() && red_doc.ok()) << c.text;
    // The document as the service reads it, its strings unescaped.
    std::string raw_text = core::DumpJson(*raw_doc);
    std::string red_text = core::DumpJson(*red_doc);
    for (const auto& m : c.markers) {
      EXPECT_NE(raw_text.find(m), std::string::npos) << c.text << ": " << m << " not in the plan";
      EXPECT_EQ(red_text.find(m), std::string::npos) << c.text << ": " << m << " left in\n" << red_text;
    }
    EXPECT_NE(red_text.find(placeholder), std::string::npos) << c.text;
    std::vector<std::string> want, got;
    keptValues((*raw_doc)["Explain"], "", &want);
    keptValues((*red_doc)["Explain"], "", &got);
    EXPECT_EQ(got, want) << c.text;
    EXPECT_EQ(red.insights.has_seq_scan, raw.insights.has_seq_scan) << c.text;
    // The uploader's late redaction of a plan the worker kept whole (the text
    // withheld only at upload) gives the same document.
    EXPECT_EQ(explain::RedactPlanDocument(raw.plan), red.plan) << c.text;
  }
}

TEST_F(ExplainSuite, ServerErrorIsCarriedOnceThenBlacklisted) {
  Env env;
  env.connectFn = [&](const explain::Creds& c) { return connect(c, &env.connects); };
  Pipeline p(env.Worker());
  auto first = p.Through(0x99, "select * from nosuch_tbl where x = 1");
  ASSERT_TRUE(first->ExplainError.has_value());
  EXPECT_EQ(first->ExplainError->Code, 0);
  EXPECT_EQ(first->ExplainError->CodeStr, "42P01");
  EXPECT_EQ(first->ExplainError->Message, "42P01 - relation \"nosuch_tbl\" does not exist");
  auto again = p.Through(0x99, "select * from nosuch_tbl where x = 1");
  EXPECT_FALSE(again->ExplainError.has_value());
  EXPECT_TRUE(again->Plan.is_null());
  EXPECT_EQ(count(serverLog(), "from nosuch_tbl"), 1u)
      << "the refused Parse shows once in the server's log: no second try";
  // The same query id in another database is tried.
  auto other = p.Through(0x99, "select * from nosuch_tbl where x = 1", "other");
  EXPECT_TRUE(other->ExplainError.has_value());
}

TEST_F(ExplainSuite, UnreachableDatabaseCostsOneEventPerHour) {
  Env env;
  env.connectFn = [&](const explain::Creds& c) { return connect(c, &env.connects); };
  Pipeline p(env.Worker());
  (void)p.Through(0xff, "select 1", "nosuchdb");
  env.clock.Advance(std::chrono::seconds(30));
  (void)p.Through(0xff, "select 1", "nosuchdb");
  EXPECT_EQ(env.connects, 1);
  auto ev = p.q.events->TryReceive();
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(ev->Type, "Database Connection Error");
  EXPECT_EQ(ev->Level, "info");
  EXPECT_EQ(ev->Host, 42u);
  EXPECT_EQ(ev->Message,
            "Failed connecting to database [nosuchdb] to explain query "
            "[00000000000000ff](qv.query.id=00000000000000ff)");
  EXPECT_TRUE(ev->UUID.empty());
  EXPECT_EQ(ev->Start, 0u);
  EXPECT_FALSE(p.q.events->TryReceive().has_value());
  env.clock.Advance(std::chrono::seconds(3600));
  (void)p.Through(0xff, "select 1", "nosuchdb");
  EXPECT_EQ(env.connects, 2) << "tried again after the hour";
}

// A session the server ended, or a new one it refused, while the worker held
// its connection says nothing of the statement being explained: the sample
// goes on without a plan or an error of its own, the worker lets the
// connection go, and the next sample opens one as for any database (an
// unreachable one then costs an attempt an hour). The statement is explained
// with a later sample. (It was held against the statement for the hour, and
// the service was told the statement failed with the refusal's SQLSTATE.)
TEST_F(ExplainSuite, LostConnectionIsNotTheStatementsFailure) {
  ASSERT_TRUE(pg_->Psql("CREATE DATABASE gone").has_value());
  Env env;
  env.connectFn = [&](const explain::Creds& c) { return connect(c, &env.connects); };
  Pipeline p(env.Worker());
  EXPECT_TRUE(p.Through(0xa01, "select 1", "gone")->Plan.is_string());
  EXPECT_EQ(env.connects, 1);
  pg_->MustPsql("ALTER DATABASE gone ALLOW_CONNECTIONS false");
  pg_->MustPsql("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = 'gone'");
  auto refused = p.Through(0xa02, "select 2", "gone");
  EXPECT_TRUE(refused->Plan.is_null());
  EXPECT_FALSE(refused->ExplainError.has_value())
      << "the refused connection is not the statement's error: " << refused->ExplainError->Message;
  EXPECT_FALSE(p.q.events->TryReceive().has_value());
  EXPECT_TRUE(p.Through(0xa03, "select 3", "gone")->Plan.is_null());
  EXPECT_EQ(env.connects, 2) << "the next sample opens a connection of its own";
  auto ev = p.q.events->TryReceive();
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(ev->Type, "Database Connection Error");
  EXPECT_TRUE(p.Through(0xa04, "select 4", "gone")->Plan.is_null());
  EXPECT_EQ(env.connects, 2) << "an unreachable database is tried once an hour";
  pg_->MustPsql("ALTER DATABASE gone ALLOW_CONNECTIONS true");
  env.clock.Advance(std::chrono::seconds(3600));
  EXPECT_TRUE(p.Through(0xa02, "select 2", "gone")->Plan.is_string())
      << "the statement is explained again once the database takes connections";
  EXPECT_EQ(env.connects, 3);
}

// A statement whose own planning ends its session fails for a reason of its
// own, though the server's word for it is a connection's: here an immutable
// function that ends its backend, folded while planning (a planner fault
// that takes the server down ends the session the same way). It is held for
// the hour like any statement that fails; explained again with each of its
// samples, each one cost the server a session (or, for a fault, a restart).
TEST_F(ExplainSuite, StatementThatEndsItsSessionIsHeldAgainstIt) {
  pg_->MustPsql(
      "CREATE ROLE ends_own LOGIN;"
      "CREATE FUNCTION ends_own() RETURNS int IMMUTABLE LANGUAGE sql AS "
      "'SELECT CASE WHEN pg_terminate_backend(pg_backend_pid()) THEN 1 END';");
  Env env;
  env.connectFn = [&](const explain::Creds& c) -> core::Result<sqlgate::DB> {
    ++env.connects;
    auto db = pg_->Open(c.at("db"), "ends_own", "default_transaction_read_only=on");
    if (auto st = db.Ping(); !st) return st.error();
    return db;
  };
  Pipeline p(env.Worker());
  const std::string ended = "FATAL:  terminating connection due to administrator command";
  const size_t before = count(serverLog(), ended);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(p.Through(0xe01, "select ends_own()")->Plan.is_null()) << i;
  EXPECT_EQ(count(serverLog(), ended) - before, 1u) << "explained again, ending a session each time";
  EXPECT_TRUE(p.Through(0xe02, "select 1")->Plan.is_string()) << "other statements are explained";
}

// Only a syntax error inside the agent's own words says the server cannot
// EXPLAIN (VERBOSE, FORMAT JSON); one in the sampled text, or none located,
// is the statement's.
TEST(ExplainRefusal, OnlyAnErrorInTheExplainItself) {
  const size_t own = std::string_view(kPrefix).size() + explain::kExplainWords.size();
  struct Case {
    std::string code, position;
    bool want;
  };
  const std::vector<Case> kCases = {
      {"42601", "34", true},                          // within the option list
      {"42601", "1", true},
      {"42601", std::to_string(own), true},           // the last of the agent's characters
      {"42601", std::to_string(own + 1), false},      // the first of the sample's
      {"42601", "9999", false},
      {"42601", "", false},                           // several commands: no position
      {"42601", "0", false},
      {"42601", "12x", false},
      {"42601", "99999999999999999999999", false},
      {"42P01", "34", false},
  };
  for (const auto& c : kCases) {
    pq::Error e;
    e.Code = pq::ErrorCode(c.code);
    e.Position = c.position;
    EXPECT_EQ(explain::RefusesExplainItself(e, own), c.want) << c.code << " at " << c.position;
  }
}

// A client's own syntax error, or a text the server cut short, sampled before
// any EXPLAIN succeeded: that statement fails, EXPLAINs stay on.
TEST_F(ExplainSuite, SampleSyntaxErrorBeforeAnySuccessOnlyFailsThatSample) {
  testlib::LogCapture log(4);
  Env env;
  env.connectFn = [&](const explain::Creds& c) { return connect(c, &env.connects); };
  Pipeline p(env.Worker());
  for (std::string text : {"select 1 +", "select a from t where b = 'x' and a IS "}) {
    auto bad = p.Through(0x500 + text.size(), text);
    ASSERT_TRUE(bad->ExplainError.has_value()) << text;
    EXPECT_EQ(bad->ExplainError->CodeStr, "42601");
  }
  EXPECT_NE(env.Feature().State, "Unsupported");
  EXPECT_TRUE(log.Grep("disabling EXPLAINs").empty());
  EXPECT_TRUE(p.Through(0x502, "select * from t where a = 3")->Plan.is_string());
  EXPECT_EQ(env.Feature().State, "Ok");
}

TEST_F(ExplainSuite, SyntaxErrorAfterASuccessOnlyFailsThatSample) {
  Env env;
  env.connectFn = [&](const explain::Creds& c) { return connect(c, &env.connects); };
  Pipeline p(env.Worker());
  EXPECT_TRUE(p.Through(0x601, "select a from t")->Plan.is_string());
  auto bad = p.Through(0x602, "select 1 +");
  ASSERT_TRUE(bad->ExplainError.has_value());
  EXPECT_EQ(bad->ExplainError->CodeStr, "42601");
  EXPECT_EQ(env.Feature().State, "Ok");
  EXPECT_TRUE(p.Through(0x603, "select b from t")->Plan.is_string());
}

TEST_F(ExplainSuite, ConnectionFollowsTheSampleDatabase) {
  Env env;
  env.connectFn = [&](const explain::Creds& c) { return connect(c, &env.connects); };
  Pipeline p(env.Worker());
  EXPECT_TRUE(p.Through(0x701, "select 1")->Plan.is_string());
  EXPECT_TRUE(p.Through(0x702, "select 2")->Plan.is_string());
  EXPECT_EQ(env.connects, 1);
  EXPECT_TRUE(p.Through(0x703, "select 3", "other")->Plan.is_string());
  EXPECT_EQ(env.connects, 2);
  EXPECT_TRUE(p.Through(0x704, "select 4")->Plan.is_string());
  EXPECT_EQ(env.connects, 3);
  for (const char* db : {"", "unknown_database", "null_database"}) {
    EXPECT_TRUE(p.Through(0x705, "select 5", db)->Plan.is_null()) << db;
  }
  EXPECT_EQ(env.connects, 3);
}

// The worker's session in an application's database must not outlive its
// use: left open, it makes that database's DROP fail while the agent runs.
TEST_F(ExplainSuite, IdleConnectionIsClosedAndOpenedAgainWhenNeeded) {
  ASSERT_TRUE(pg_->Psql("CREATE DATABASE dropme").has_value());
  Env env;
  env.connectFn = [&](const explain::Creds& c) { return connect(c, &env.connects); };
  auto w = env.Worker();
  w.idle_close = std::chrono::milliseconds(300);
  Pipeline p(std::move(w));
  EXPECT_TRUE(p.Through(0x901, "select 1", "dropme")->Plan.is_string());
  EXPECT_TRUE(p.Through(0x902, "select 2", "dropme")->Plan.is_string());
  EXPECT_EQ(env.connects, 1);  // samples in a row share the connection
  auto sessions = [&] {
    auto out = pg_->Psql("SELECT count(*) FROM pg_stat_activity WHERE datname = 'dropme'");
    return out && !out->empty() ? (*out)[0] : "?";
  };
  for (int i = 0; i < 100 && sessions() != "0"; ++i) usleep(100'000);
  EXPECT_EQ(sessions(), "0");
  EXPECT_TRUE(pg_->Psql("DROP DATABASE dropme").has_value());
  EXPECT_TRUE(p.Through(0x903, "select 3")->Plan.is_string());
  EXPECT_EQ(env.connects, 2);
}

// A test runner drops its database right after the last statement, whose
// sample the worker explains there a moment later. The server waits 5 seconds
// for other sessions to leave before it refuses the DROP ("being accessed by
// other users"): with the agent's own idle limit the worker's session is gone
// within that wait, so the DROP succeeds.
TEST_F(ExplainSuite, DropRightAfterTheLastSampleSucceeds) {
  ASSERT_TRUE(pg_->Psql("CREATE DATABASE dropsoon").has_value());
  Env env;
  env.connectFn = [&](const explain::Creds& c) { return connect(c, &env.connects); };
  auto w = env.Worker();
  w.idle_close = explain::kIdleClose;  // the agent's own idle limit
  Pipeline p(std::move(w));
  EXPECT_TRUE(p.Through(0x911, "select 1", "dropsoon")->Plan.is_string());
  EXPECT_EQ(env.connects, 1);
  EXPECT_TRUE(pg_->Psql("DROP DATABASE dropsoon").has_value());
}

TEST_F(ExplainSuite, HousekeepingAtMostEveryTenSeconds) {
  testlib::LogCapture log(4);
  auto probe = pg_->Open("postgres");
  Clearer clearer([](core::Duration) {});
  ASSERT_TRUE(clearer.Supported(probe));
  Env env;
  env.connectFn = [&](const explain::Creds& c) { return connect(c, &env.connects); };
  Pipeline p(env.Worker(&clearer));
  const std::string discard = "DISCARD PLANS";
  size_t base = count(serverLog(), discard);
  struct Step {
    int advance;
    size_t discards;
  } steps[] = {{0, 0}, {5, 0}, {5, 0}, {1, 1}, {1, 1}, {9, 1}, {1, 2}};
  for (const auto& st : steps) {
    env.clock.Advance(std::chrono::seconds(st.advance));
    (void)p.Through(0x801, "select 1");
    EXPECT_EQ(count(serverLog(), discard) - base, st.discards) << "after +" << st.advance;
  }
  EXPECT_EQ(log.Grep("DISCARD PLANS supported").size(), 1u);
  EXPECT_EQ(log.Grep("DISCARD PLANS unsupported").size(), 0u);
}

// Guards the wall clock set back: housekeeping waited until the clock had
// come back to the last one, the whole length of the step.
TEST_F(ExplainSuite, HousekeepingGoesOnAfterTheClockIsSetBack) {
  auto probe = pg_->Open("postgres");
  Clearer clearer([](core::Duration) {});
  ASSERT_TRUE(clearer.Supported(probe));
  for (int back : {600, 86'400}) {
    Env env;
    env.connectFn = [&](const explain::Creds& c) { return connect(c, &env.connects); };
    Pipeline p(env.Worker(&clearer));
    const std::string discard = "DISCARD PLANS";
    (void)p.Through(0x802, "select 1");  // connects: the schedule starts here
    env.clock.Advance(std::chrono::seconds(11));
    size_t base = count(serverLog(), discard);
    (void)p.Through(0x802, "select 1");
    ASSERT_EQ(count(serverLog(), discard) - base, 1u) << back;
    env.clock.SetWall(env.clock.Now() - std::chrono::seconds(back));
    env.clock.Advance(std::chrono::seconds(1));
    (void)p.Through(0x802, "select 1");
    EXPECT_EQ(count(serverLog(), discard) - base, 2u) << back << ": due at once after the step";
    env.clock.Advance(std::chrono::seconds(5));
    (void)p.Through(0x802, "select 1");
    EXPECT_EQ(count(serverLog(), discard) - base, 2u) << back << ": then every ten seconds again";
    env.clock.Advance(std::chrono::seconds(6));
    (void)p.Through(0x802, "select 1");
    EXPECT_EQ(count(serverLog(), discard) - base, 3u) << back;
  }
}

// Guards the hand-off's promise never to wait for an EXPLAIN: while the worker
// waits for its settings, five samples wait and the sixth passes at once.
TEST_F(ExplainSuite, SixthSamplePassesWhileFiveWait) {
  Env env;
  env.connectFn = [&](const explain::Creds& c) { return connect(c, &env.connects); };
  Pipeline p(env.Worker(), /*send_creds=*/false);
  for (uint64_t id = 1; id <= 6; ++id) {
    auto s = std::make_unique<api_client::QuerySample>();
    s->Query = 0x900 + id;
    s->Text = "select " + std::to_string(id);
    s->Database = "postgres";
    p.q.samples.Send(std::move(s));
  }
  auto sixth = p.q.explained.Receive();
  ASSERT_TRUE(sixth && *sixth);
  EXPECT_EQ((*sixth)->Query, 0x906u);
  // Start-up refused EXPLAINs: the waiting samples pass unexplained.
  p.q.creds.Close();
  for (int i = 0; i < 5; ++i) {
    auto s = p.q.explained.Receive();
    ASSERT_TRUE(s && *s);
    EXPECT_TRUE((*s)->Plan.is_null());
  }
  EXPECT_EQ(env.connects, 0);
}

// Guards a stop that comes before start-up handed the worker its settings
// (the database never reached): the samples queue closes while the settings
// channel stays open, and the hand-off must still pass what the worker held
// and return instead of waiting for settings that never come.
TEST(ExplainHandOff, StopBeforeSettingsPassesHeldSamplesAndEnds) {
  Env env;
  env.connectFn = [&](const explain::Creds&) -> core::Result<sqlgate::DB> {
    ++env.connects;
    return core::Error("no connection expected");
  };
  explain::Worker worker = env.Worker();
  explain::Queues q{.creds = core::Chan<explain::Creds>(0),
                    .samples = core::Chan<explain::SamplePtr>(16),
                    .explained = core::Chan<explain::SamplePtr>(16),
                    .metrics = core::Chan<core::telemetry::Sample>(16),
                    .events = core::Chan<api_client::Event>(16)};
  for (uint64_t id = 1; id <= 3; ++id) {
    auto s = std::make_unique<api_client::QuerySample>();
    s->Query = 0xa00 + id;
    s->Text = "select " + std::to_string(id);
    s->Database = "postgres";
    q.samples.Send(std::move(s));
  }
  q.samples.Close();
  core::Latch ended;
  core::Task task = core::StartTask("handleSamples", [&] {
    explain::HandleSamples(q, 7500, worker);
    ended.Set();
  });
  // Generous: a hand-off that returns does so at once; one that waits for
  // the settings never does.
  bool returned = ended.WaitFor(std::chrono::seconds(20));
  EXPECT_TRUE(returned) << "the hand-off still waits for settings after the stop";
  if (!returned) {
    q.creds.Close();  // lets the stuck worker go so the test can end
  }
  task.Join();
  for (int i = 0; i < 3; ++i) {
    auto s = q.explained.TryReceive();
    ASSERT_TRUE(s && *s);
    EXPECT_TRUE((*s)->Plan.is_null());
  }
  EXPECT_EQ(env.connects, 0);
}
