// server_copy_test.cc: bulk copy-in against the fixture cluster: 100,000 rows
// with every character COPY escapes arrive intact (checked by a checksum the
// server computes), plain and over TLS; refusals keep the connection usable.
#include <gtest/gtest.h>

#include <thread>

#include "core/hash.h"
#include "pq/connect.h"
#include "pq/copy.h"
#include "pq/error.h"
#include "pq/fixture.h"
#include "pq/pqtest_util.h"

namespace pq {
namespace {

using pqtest::Env;
using pqtest::QueryOne;

std::unique_ptr<Conn> open(const std::string& extra = "") {
  auto cn = DialOpen(NewDefaultDialer(), pqtest::FixtureDsn(Env("RR_PG_SUPERUSER"), "", extra));
  if (!cn) {
    ADD_FAILURE() << cn.error().text();
    return nullptr;
  }
  return std::move(*cn);
}

std::string field(int i) {
  static const char* kPieces[] = {"plain", "tab\there", "new\nline", "cr\rlf\r\n", "back\\slash", "\\N",
                                  "ünïcödé €", "", "quote'\"", "end\\"};
  return std::string(kPieces[i % 10]) + std::to_string(i);
}

void copyRows(Conn& cn, int n) {
  auto bg = core::Context::Background();
  ASSERT_TRUE(cn.Exec(bg, "create temp table copied (id int, a text, b text)", {}).ok());
  auto tx = cn.BeginTx(bg, {});
  ASSERT_TRUE(tx.ok()) << tx.error().text();
  auto st = cn.Prepare("copy copied (id, a, b) from stdin");
  ASSERT_TRUE(st.ok()) << st.error().text();
  EXPECT_EQ((*st)->NumInput(), -1);
  std::vector<sql::Value> row(3);
  std::string expect;
  for (int i = 0; i < n; ++i) {
    row[0] = int64_t{i};
    row[1] = field(i);
    if (i % 7 == 0) {
      row[2] = sql::Null{};
    } else {
      row[2] = field(i * 3);
    }
    auto r = (*st)->Exec(row);
    ASSERT_TRUE(r.ok()) << r.error().text();
    if (i > 0) expect += '|';
    expect += std::to_string(i) + ":" + field(i) + ":" + (i % 7 == 0 ? "<null>" : field(i * 3));
  }
  auto done = (*st)->Exec({});
  ASSERT_TRUE(done.ok()) << done.error().text();
  EXPECT_EQ(*done->RowsAffected(), n);
  // The copy is over: the connection runs statements again.
  EXPECT_FALSE(cn.InCopy());
  EXPECT_TRUE((*st)->Close().ok());
  ASSERT_TRUE((*tx)->Commit().ok());
  auto sum = QueryOne(cn,
                      "select md5(string_agg(id || ':' || a || ':' || coalesce(b, '<null>'), '|' order by id)) "
                      "from copied");
  ASSERT_TRUE(sum.ok()) << sum.error().text();
  EXPECT_EQ(*sum, core::HexEncode(core::Md5(expect)));
}

TEST(ServerCopyTest, HundredThousandRowsArriveIntact) {
  PQTEST_NEED_FIXTURE();
  auto cn = open();
  ASSERT_TRUE(cn);
  copyRows(*cn, 100000);
}

TEST(ServerCopyTest, HundredThousandRowsOverTLS) {
  PQTEST_NEED_TLS_FIXTURE();
  auto cn = open("sslmode=require");
  ASSERT_TRUE(cn);
  ASSERT_EQ(*QueryOne(*cn, "select ssl::text from pg_stat_ssl where pid = pg_backend_pid()"), "true");
  copyRows(*cn, 100000);
}

TEST(ServerCopyTest, RefusalsKeepTheConnection) {
  PQTEST_NEED_FIXTURE();
  auto cn = open();
  ASSERT_TRUE(cn);
  auto bg = core::Context::Background();
  // Outside a transaction: refused before anything is sent.
  auto outside = cn->Prepare("COPY pg_class FROM STDIN");
  ASSERT_FALSE(outside.ok());
  EXPECT_TRUE(outside.error().Is(ErrCopyNotSupportedOutsideTxn()));
  EXPECT_EQ(outside.error().text(), "pq: COPY is only allowed inside a transaction");
  EXPECT_EQ(*QueryOne(*cn, "select 'usable'"), "usable");

  auto tx = cn->BeginTx(bg, {});
  ASSERT_TRUE(tx.ok());
  // COPY TO: refused; the rows the server had begun to send are dropped.
  auto to = cn->Prepare("COPY (select g from generate_series(1, 1000) g) TO STDOUT");
  ASSERT_FALSE(to.ok());
  EXPECT_EQ(to.error().text(), "pq: COPY TO is not supported");
  EXPECT_FALSE(cn->Bad());
  EXPECT_EQ(*QueryOne(*cn, "select 'usable'"), "usable");
  // Binary COPY is refused the same way.
  ASSERT_TRUE(cn->Exec(bg, "create temp table cb (a int not null check (a < 100))", {}).ok());
  auto binary = cn->Prepare("copy cb from stdin (format binary)");
  ASSERT_FALSE(binary.ok());
  EXPECT_EQ(binary.error().text(), "pq: only text format supported for COPY");
  // A table that does not exist: the server's error, connection kept.
  EXPECT_EQ((*tx)->Rollback().ok(), true);
  auto tx2 = cn->BeginTx(bg, {});
  auto missing = cn->Prepare("copy no_such_table from stdin");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().code(), "42P01");
  EXPECT_TRUE((*tx2)->Rollback().ok());
  EXPECT_EQ(*QueryOne(*cn, "select 'usable'"), "usable");
}

TEST(ServerCopyTest, ConstraintViolationSurfacesAtTheClose) {
  PQTEST_NEED_FIXTURE();
  auto cn = open();
  ASSERT_TRUE(cn);
  auto bg = core::Context::Background();
  ASSERT_TRUE(cn->Exec(bg, "create temp table cc (a int not null check (a < 100))", {}).ok());
  auto tx = cn->BeginTx(bg, {});
  ASSERT_TRUE(tx.ok());
  auto st = cn->Prepare("copy cc from stdin");
  ASSERT_TRUE(st.ok()) << st.error().text();
  // While the copy runs nothing else may write on the connection.
  auto q = cn->Query(bg, "select 1", {});
  ASSERT_FALSE(q.ok());
  EXPECT_TRUE(q.error().Is(ErrCopyInProgress()));
  auto e = cn->Exec(bg, "select 1", {});
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().text(), "pq: COPY in progress");
  for (int64_t v : {1, 2, 500, 3}) {
    std::vector<sql::Value> row = {v};
    ASSERT_TRUE((*st)->Exec(row).ok());
  }
  auto close = (*st)->Close();
  ASSERT_FALSE(close.ok());
  EXPECT_EQ(close.error().code(), "23514") << close.error().text();
  EXPECT_FALSE(cn->InCopy());
  EXPECT_TRUE((*st)->Close().ok());
  std::vector<sql::Value> row = {int64_t{1}};
  EXPECT_TRUE((*st)->Exec(row).error().Is(ErrCopyInClosed()));
  EXPECT_TRUE((*tx)->Rollback().ok());
  EXPECT_EQ(*QueryOne(*cn, "select 'usable'"), "usable");
}

TEST(ServerCopyTest, ErrorArrivesAtALaterExecOfALongCopy) {
  PQTEST_NEED_FIXTURE();
  auto cn = open();
  ASSERT_TRUE(cn);
  auto bg = core::Context::Background();
  ASSERT_TRUE(cn->Exec(bg, "create temp table cl (a int not null)", {}).ok());
  auto tx = cn->BeginTx(bg, {});
  auto st = cn->Prepare("copy cl from stdin");
  ASSERT_TRUE(st.ok());
  std::vector<sql::Value> bad = {sql::Null{}};
  ASSERT_TRUE((*st)->Exec(bad).ok());
  core::Status seen;
  std::vector<sql::Value> row = {int64_t{1}};
  for (int i = 0; i < 2000000 && seen.ok(); ++i) {
    auto r = (*st)->Exec(row);
    if (!r) seen = r.error();
  }
  ASSERT_FALSE(seen.ok()) << "the server's error never surfaced";
  EXPECT_EQ(seen.error().code(), "23502");
  EXPECT_FALSE((*st)->Close().ok());
  EXPECT_TRUE((*tx)->Rollback().ok());
  EXPECT_EQ(*QueryOne(*cn, "select 'usable'"), "usable");
}

// A server reports a reported setting that changed during the copy (a
// trigger's set_config, a SET LOCAL) just before its ReadyForQuery, as it
// does for any statement: the copy still succeeds and the new value is
// applied.
TEST(ServerCopyTest, SettingChangedDuringTheCopyIsApplied) {
  PQTEST_NEED_FIXTURE();
  auto cn = open();
  ASSERT_TRUE(cn);
  auto bg = core::Context::Background();
  ASSERT_TRUE(cn->Exec(bg,
                       "create temp table zoned (a int);"
                       "create function pg_temp.zone_on_insert() returns trigger language plpgsql as "
                       "$$begin perform set_config('TimeZone', 'Asia/Tokyo', true); return new; end$$;"
                       "create trigger zoned_insert before insert on zoned for each row "
                       "execute function pg_temp.zone_on_insert()",
                       {})
                  .ok());
  auto tx = cn->BeginTx(bg, {});
  ASSERT_TRUE(tx.ok());
  auto st = cn->Prepare("copy zoned from stdin");
  ASSERT_TRUE(st.ok()) << st.error().text();
  std::vector<sql::Value> row = {int64_t{1}};
  ASSERT_TRUE((*st)->Exec(row).ok());
  auto done = (*st)->Exec({});
  ASSERT_TRUE(done.ok()) << done.error().text();
  EXPECT_EQ(*done->RowsAffected(), 1);
  EXPECT_FALSE(cn->Bad());
  ASSERT_NE(cn->parameter_status.current_location, nullptr);
  EXPECT_EQ(cn->parameter_status.current_location->Name(), "Asia/Tokyo");
  EXPECT_TRUE((*tx)->Commit().ok());
  EXPECT_EQ(*QueryOne(*cn, "select count(*) from zoned"), "1");
}

// Preparing another statement while the copy runs would put its Parse inside
// the COPY data stream: the server drops the copy for a protocol violation,
// and the copy's and the statement's answers interleave. Refused, and the
// copy goes on intact.
TEST(ServerCopyTest, PrepareDuringTheCopyIsRefused) {
  PQTEST_NEED_FIXTURE();
  auto cn = open();
  ASSERT_TRUE(cn);
  auto bg = core::Context::Background();
  ASSERT_TRUE(cn->Exec(bg, "create temp table cp (a int)", {}).ok());
  auto tx = cn->BeginTx(bg, {});
  ASSERT_TRUE(tx.ok());
  auto st = cn->Prepare("copy cp from stdin");
  ASSERT_TRUE(st.ok()) << st.error().text();
  std::vector<sql::Value> row = {int64_t{7}};
  ASSERT_TRUE((*st)->Exec(row).ok());
  for (const char* text : {"select 1", "copy cp from stdin"}) {
    auto other = cn->Prepare(text);
    ASSERT_FALSE(other.ok()) << text;
    EXPECT_TRUE(other.error().Is(ErrCopyInProgress())) << text << ": " << other.error().text();
  }
  EXPECT_FALSE(cn->Bad());
  ASSERT_TRUE((*st)->Exec(row).ok());
  auto done = (*st)->Exec({});
  ASSERT_TRUE(done.ok()) << done.error().text();
  EXPECT_EQ(*done->RowsAffected(), 2);
  ASSERT_TRUE((*tx)->Commit().ok());
  EXPECT_EQ(*QueryOne(*cn, "select sum(a) from cp"), "14");
}

// A statement prepared before the copy and used while it runs would put its
// Bind or Close inside the COPY data stream, as a new Prepare would: refused
// alike, and the copy goes on intact; after the copy the statement works.
TEST(ServerCopyTest, EarlierStatementDuringTheCopyIsRefused) {
  PQTEST_NEED_FIXTURE();
  auto cn = open();
  ASSERT_TRUE(cn);
  auto bg = core::Context::Background();
  ASSERT_TRUE(cn->Exec(bg, "create temp table cs (a int)", {}).ok());
  auto tx = cn->BeginTx(bg, {});
  ASSERT_TRUE(tx.ok());
  auto earlier = cn->Prepare("select $1::int");
  ASSERT_TRUE(earlier.ok()) << earlier.error().text();
  auto st = cn->Prepare("copy cs from stdin");
  ASSERT_TRUE(st.ok()) << st.error().text();
  std::vector<sql::Value> row = {int64_t{7}};
  ASSERT_TRUE((*st)->Exec(row).ok());
  auto exec = (*earlier)->Exec(row);
  ASSERT_FALSE(exec.ok());
  EXPECT_TRUE(exec.error().Is(ErrCopyInProgress())) << exec.error().text();
  auto query = (*earlier)->Query(row);
  ASSERT_FALSE(query.ok());
  EXPECT_TRUE(query.error().Is(ErrCopyInProgress())) << query.error().text();
  auto closed = (*earlier)->Close();
  ASSERT_FALSE(closed.ok());
  EXPECT_TRUE(closed.error().Is(ErrCopyInProgress())) << closed.error().text();
  EXPECT_FALSE(cn->Bad());
  ASSERT_TRUE((*st)->Exec(row).ok());
  auto done = (*st)->Exec({});
  ASSERT_TRUE(done.ok()) << done.error().text();
  EXPECT_EQ(*done->RowsAffected(), 2);
  EXPECT_TRUE((*earlier)->Exec(row).ok()) << "usable again after the copy";
  EXPECT_TRUE((*earlier)->Close().ok());
  ASSERT_TRUE((*tx)->Commit().ok());
  EXPECT_EQ(*QueryOne(*cn, "select sum(a) from cs"), "14");
}

// A backend ended by the administrator mid-copy: the close reports a failure
// and the connection is retired.
TEST(ServerCopyTest, TerminatedBackendFailsTheClose) {
  PQTEST_NEED_FIXTURE();
  auto cn = open();
  auto killer = open();
  ASSERT_TRUE(cn && killer);
  auto bg = core::Context::Background();
  ASSERT_TRUE(cn->Exec(bg, "create temp table ct (a int)", {}).ok());
  std::string pid = *QueryOne(*cn, "select pg_backend_pid()");
  auto tx = cn->BeginTx(bg, {});
  ASSERT_TRUE(tx.ok());
  auto st = cn->Prepare("copy ct from stdin");
  ASSERT_TRUE(st.ok());
  std::vector<sql::Value> row = {int64_t{1}};
  ASSERT_TRUE((*st)->Exec(row).ok());
  ASSERT_EQ(*QueryOne(*killer, "select pg_terminate_backend(" + pid + ")"), "true");
  // Gone once no longer listed.
  while (*QueryOne(*killer, "select count(*) from pg_stat_activity where pid = " + pid) != "0") {
  }
  auto done = (*st)->Exec({});
  EXPECT_FALSE(done.ok());
  EXPECT_TRUE(cn->Bad());
}

// A row far larger than the copy's buffer travels whole, cut into several
// messages.
TEST(ServerCopyTest, RowLargerThanTheBuffer) {
  PQTEST_NEED_FIXTURE();
  auto cn = open();
  ASSERT_TRUE(cn);
  auto bg = core::Context::Background();
  ASSERT_TRUE(cn->Exec(bg, "create temp table cbig (a text)", {}).ok());
  auto tx = cn->BeginTx(bg, {});
  auto st = cn->Prepare("copy cbig from stdin");
  ASSERT_TRUE(st.ok());
  std::string big(4 << 20, 'x');
  for (size_t i = 1; i < big.size(); i += 2) big[i] = '\t';  // escapes cut at message ends
  std::vector<sql::Value> row = {big};
  ASSERT_TRUE((*st)->Exec(row).ok());
  ASSERT_TRUE((*st)->Exec(row).ok());
  // No message carries more than kMaxCopyMessage: a message's length is 32
  // bits, and one that wrapped (a row of 4 GiB) would have the server read
  // the rest of the row as protocol messages of the caller's making.
  auto* copy = dynamic_cast<CopyIn*>(st->get());
  ASSERT_NE(copy, nullptr);
  EXPECT_GE(copy->MessagesSent(), static_cast<int64_t>(2 * big.size() / kMaxCopyMessage));
  auto done = (*st)->Exec({});
  ASSERT_TRUE(done.ok()) << done.error().text();
  EXPECT_EQ(*done->RowsAffected(), 2);
  ASSERT_TRUE((*tx)->Commit().ok());
  // Escapes cut between two messages are put together again.
  EXPECT_EQ(*QueryOne(*cn, "select count(*) from cbig where md5(a) = '" + core::HexEncode(core::Md5(big)) + "'"),
            "2");
}

// A copy whose rows wait (here on a lock a trigger takes) is cancelled
// through its transaction's context: the close reports the cancel, and the
// connection runs statements again after the rollback.
TEST(ServerCopyTest, CancelledCopyFailsAndKeepsTheConnection) {
  PQTEST_NEED_FIXTURE();
  auto cn = open();
  auto holder = open();
  ASSERT_TRUE(cn && holder);
  auto bg = core::Context::Background();
  ASSERT_TRUE(cn->Exec(bg,
                       "create temp table cw (a int);"
                       "create function pg_temp.wait_lock() returns trigger language plpgsql as "
                       "$$begin perform pg_advisory_xact_lock(4242); return new; end$$;"
                       "create trigger cw_wait before insert on cw for each row execute function pg_temp.wait_lock()",
                       {})
                  .ok());
  ASSERT_TRUE(holder->Exec(bg, "select pg_advisory_lock(4242)", {}).ok());
  std::string pid = *QueryOne(*cn, "select pg_backend_pid()");
  auto [ctx, cancel] = core::WithCancel(bg);
  auto tx = cn->BeginTx(ctx, {});
  ASSERT_TRUE(tx.ok());
  auto st = cn->Prepare("copy cw from stdin");
  ASSERT_TRUE(st.ok());
  std::vector<sql::Value> row = {int64_t{1}};
  ASSERT_TRUE((*st)->Exec(row).ok());
  core::Status closed;
  std::thread closer([&] { closed = (*st)->Close(); });
  while (*QueryOne(*holder, "select count(*) from pg_locks where not granted and pid = " + pid) != "1") {
  }
  cancel();
  closer.join();
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error().code(), "57014") << closed.error().text();
  EXPECT_FALSE(cn->InCopy());
  EXPECT_FALSE(cn->Bad());
  EXPECT_TRUE((*tx)->Rollback().ok());
  EXPECT_EQ(*QueryOne(*cn, "select 'usable'"), "usable");
  ASSERT_TRUE(holder->Exec(bg, "select pg_advisory_unlock(4242)", {}).ok());
}

}  // namespace
}  // namespace pq
