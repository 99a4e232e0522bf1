// query_test.cc: the messages query execution sends and how it reads the
// answers, against the scripted backend: extended-protocol exchanges, the
// binary-parameters mode, transaction texts, statement close, copy-in framing,
// liveness by what the connection reached, and cancel requests.
#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <thread>

#include "pq/connect.h"
#include "pq/copy.h"
#include "pq/error.h"
#include "pq/fakebackend.h"
#include "pq/pqtest_util.h"
#include "pq/rows.h"
#include "pq/stmt.h"

namespace pq {
namespace {

using pqtest::Column;
using pqtest::FakeBackend;
using pqtest::Session;

// Both ends of one scripted exchange. Members are destroyed in reverse order, so the connection
// goes before the backend it talks to.
struct Run {
  std::unique_ptr<FakeBackend> fb;
  std::unique_ptr<Conn> cn;
};

// Joins a Conn to a fake backend over a ready-made stream, so there is no dialer and no startup
// exchange: a script begins with the first message of the operation under test. The options are
// applied before the script runs. A test ends with Wait, whose empty string means that the script
// met what it expected.
Run start(std::function<void(Session&)> script, Values opts = {}) {
  auto [fb, stream] = FakeBackend::Pair();
  Run r{std::move(fb), std::make_unique<Conn>(std::move(stream), std::move(opts), nullptr)};
  (void)r.cn->HandleDriverSettings();
  r.fb->Run(std::move(script));
  return r;
}

// The server's part of an unnamed-statement query with one int4 parameter.
void serveDescribedQuery(Session& s) {
  // The server answers after Sync, so the client has to send Parse, Describe and Sync together
  // without waiting for a reply in between.
  s.Expect('P');
  s.Expect('D');
  s.Expect('S');
  s.Send(pqtest::ParseComplete() + pqtest::ParameterDescription({23}) +
         pqtest::RowDescription({Column{"n", 23, 4}, Column{"t", 25}}) + pqtest::ReadyForQuery('I'));
  // The argument 7 travels as the one-byte text "7" although its type is int4. The literal is
  // split after \x01 because the digit 7 would otherwise be read as part of the hex escape.
  auto bind = s.Expect('B');
  // Portal "", statement "", 0 parameter formats, 1 parameter "7", then the
  // result formats: a mix, so one code per column (int4 binary, text text).
  EXPECT_EQ(bind.body, std::string("\0\0\0\0\0\1\0\0\0\x01" "7\0\2\0\1\0\0", 17));
  s.Expect('E');
  s.Expect('S');
  // The first value is four raw bytes, 0x2a or 42, because Bind asked for that column in binary;
  // the second is text.
  s.Send(pqtest::BindComplete() + pqtest::DataRow({std::string("\0\0\0\x2a", 4), std::string("x")}) +
         pqtest::CommandComplete("SELECT 1") + pqtest::ReadyForQuery('I'));
}

TEST(QueryTest, ExtendedProtocolExchange) {
  auto r = start([](Session& s) { serveDescribedQuery(s); });
  auto t = pqtest::QueryAll(*r.cn, "select $1::int4, 'x'", {int64_t{7}});
  ASSERT_TRUE(t.ok()) << t.error().text();
  EXPECT_EQ(*t, (std::vector<std::vector<std::string>>{{"42", "x"}}));
  EXPECT_EQ(r.fb->Wait(), "");
  // The trace is read after Wait, when the script is over. It needs at least six entries, for the
  // client's P, D, S, B, E and S.
  auto trace = r.fb->Trace();
  ASSERT_GE(trace.size(), 6u);
  // The unnamed statement gives the leading zero byte. Of the three at the end, one terminates the
  // query and two are a parameter type count of 0, which leaves the types to the server.
  EXPECT_EQ(trace[0], "C P \\0select $1::int4, 'x'\\0\\0\\0");
  EXPECT_EQ(trace[1], "C D S\\0");
}

// The block is what Bind sends for result formats: a count, then codes. The same vector and string
// are passed to each call, so a call must replace what the previous one left there.
TEST(QueryTest, ColumnFormats) {
  std::vector<int16_t> fmts;
  std::string block;
  DecideColumnFormats({}, false, &fmts, &block);
  EXPECT_EQ(block, std::string("\0\0", 2));
  // When every column is binary, the block is one code that stands for all of them (count 1, code
  // 1), while the vector still holds one entry per column.
  DecideColumnFormats({{20}, {23}, {17}, {2950}, {21}}, false, &fmts, &block);
  EXPECT_EQ(block, std::string("\0\1\0\1", 4));
  EXPECT_EQ(fmts, (std::vector<int16_t>{1, 1, 1, 1, 1}));
  // The flag forces text: type 20, binary in the call above, now gets format 0. With text
  // throughout, a count of 0 is enough, as text is the protocol's default.
  DecideColumnFormats({{20}, {25}}, true, &fmts, &block);
  EXPECT_EQ(block, std::string("\0\0", 2));
  EXPECT_EQ(fmts, (std::vector<int16_t>{0, 0}));
  DecideColumnFormats({{25}, {1184}}, false, &fmts, &block);
  EXPECT_EQ(block, std::string("\0\0", 2));
}

// An argument count mismatch must be found before Bind is written. The connection then stays in
// step with the server and usable.
TEST(QueryTest, WrongArgumentCountWritesNothing) {
  auto r = start([](Session& s) {
    s.Expect('P');
    s.Expect('D');
    s.Expect('S');
    s.Send(pqtest::ParseComplete() + pqtest::ParameterDescription({23, 23}) + pqtest::NoData() +
           pqtest::ReadyForQuery('I'));
    // Nothing else may come: the next message must be Terminate.
    s.Expect('X');
  });
  auto st = r.cn->Prepare("select $1 + $2");
  ASSERT_TRUE(st.ok()) << st.error().text();
  std::vector<sql::Value> three = {int64_t{1}, int64_t{2}, int64_t{3}};
  auto e = (*st)->Exec(three);
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().text(), "pq: got 3 parameters but the statement requires 2");
  EXPECT_FALSE(r.cn->Bad());
  // With 65536 arguments the protocol's limit is reported rather than the mismatch with the 2
  // declared parameters: the count is a 16-bit field, so 65535 is the most it can hold.
  std::vector<sql::Value> many(65536, sql::Value(int64_t{1}));
  EXPECT_EQ((*st)->Exec(many).error().text(),
            "pq: got 65536 parameters but PostgreSQL only supports 65535 parameters");
  (void)r.cn->Close();
  EXPECT_EQ(r.fb->Wait(), "");
}

TEST(QueryTest, ParseErrorIsReturnedAfterItsReadyForQuery) {
  auto r = start([](Session& s) {
    s.Expect('P');
    s.Expect('D');
    s.Expect('S');
    s.Send(pqtest::ErrorResponse({{'S', "ERROR"}, {'C', "42601"}, {'M', "syntax error"}}) +
           pqtest::ReadyForQuery('I'));
    // Reached only if the client is in step again. Had it left the ReadyForQuery above unread, the
    // next statement would take that as its own answer.
    s.Expect('Q');
    s.Send(pqtest::EmptyQueryResponse() + pqtest::ReadyForQuery('I'));
  });
  auto q = r.cn->Query(core::Context::Background(), "selec $1", std::vector<sql::Value>{int64_t{1}});
  ASSERT_FALSE(q.ok());
  EXPECT_EQ(q.error().code(), "42601");
  EXPECT_FALSE(r.cn->Bad());
  // With no arguments, Exec uses the simple protocol, which is the Q the script waits for.
  EXPECT_TRUE(r.cn->Exec(core::Context::Background(), "", {}).ok());
  EXPECT_EQ(r.fb->Wait(), "");
}

// A server error record in answer to a simple query or exec: an ERROR comes
// back as it is (its SQLSTATE) with the connection kept in step; a FATAL one
// retires the connection and answers the bad-connection error, whether the
// server then closes the stream (as it does) or, against its habit, sends
// ReadyForQuery first.
TEST(QueryTest, ServerErrorsOfSimpleStatements) {
  // What the server does after its error record: kReady keeps the stream open for another
  // statement, kClose hangs up at once, and kReadyThenClose sends ReadyForQuery before hanging up.
  enum class After { kReady, kClose, kReadyThenClose };
  const struct {
    const char* severity;
    After after;
  } cases[] = {{"ERROR", After::kReady}, {"FATAL", After::kClose}, {"FATAL", After::kReadyThenClose}};
  for (const auto& c : cases) {
    for (bool use_query : {false, true}) {
      const bool fatal = std::string(c.severity) == "FATAL";
      SCOPED_TRACE(std::string(c.severity) + " " + std::to_string(static_cast<int>(c.after)) +
                   (use_query ? " query" : " exec"));
      const After after = c.after;
      const std::string severity = c.severity;
      auto r = start([after, severity](Session& s) {
        s.Expect('Q');
        std::string answer = pqtest::ErrorResponse({{'S', severity}, {'C', "42P01"}, {'M', "no such table"}});
        if (after != After::kClose) answer += pqtest::ReadyForQuery('I');
        s.Send(answer);
        // Both FATAL cases end here. Only the ERROR case goes on to a second statement, so the
        // test must send one in that case or the script would wait in vain.
        if (after != After::kReady) {
          s.Close();
          return;
        }
        s.Expect('Q');
        s.Send(pqtest::EmptyQueryResponse() + pqtest::ReadyForQuery('I'));
      });
      // Query and Exec return different result types, so the error is copied out and both paths
      // share the checks below.
      std::optional<core::Error> failed;
      if (use_query) {
        auto q = r.cn->Query(core::Context::Background(), "select * from t", {});
        if (!q.ok()) failed = q.error();
      } else {
        auto e = r.cn->Exec(core::Context::Background(), "select * from t", {});
        if (!e.ok()) failed = e.error();
      }
      ASSERT_TRUE(failed);
      if (fatal) {
        EXPECT_TRUE(failed->Is(sql::ErrBadConn()));
        EXPECT_TRUE(r.cn->Bad());
      } else {
        EXPECT_EQ(failed->code(), "42P01");
        EXPECT_FALSE(r.cn->Bad());
        EXPECT_TRUE(r.cn->Exec(core::Context::Background(), "", {}).ok());
      }
      EXPECT_EQ(r.fb->Wait(), "");
    }
  }
}

// A message with bytes after its last field is as malformed as a short one:
// skipping them would let the two sides disagree on what was said. Each case
// adds one byte to one reply of a simple query.
TEST(QueryTest, TrailingByteAfterAMessageBodyIsRefused) {
  // Byte 0 of a message is its type and bytes 1 to 4 its length, so the body starts at 5. Msg
  // builds the message anew with a length that counts the added byte: it lies inside the body, not
  // between two messages.
  auto widened = [](const std::string& m) { return pqtest::Msg(m[0], m.substr(5) + "!"); };
  const std::vector<std::pair<std::string, std::string>> replies = {
      {"RowDescription", pqtest::RowDescription({Column{"t", 25}})},
      {"DataRow", pqtest::DataRow({std::string("x")})},
      {"CommandComplete", pqtest::CommandComplete("SELECT 1")},
      {"ReadyForQuery", pqtest::ReadyForQuery('I')},
  };
  // One reply is widened per round and those before it stay valid, so the client has to read that
  // far, and the error must name exactly that reply.
  for (size_t bad = 0; bad < replies.size(); ++bad) {
    std::string answer;
    for (size_t i = 0; i < replies.size(); ++i) {
      answer += i == bad ? widened(replies[i].second) : replies[i].second;
    }
    auto r = start([answer](Session& s) {
      s.Expect('Q');
      s.Send(answer);
      s.Close();
    });
    auto t = pqtest::QueryAll(*r.cn, "select 'x'", {});
    ASSERT_FALSE(t.ok()) << replies[bad].first;
    EXPECT_NE(t.error().text().find("1 trailing bytes after " + replies[bad].first), std::string::npos)
        << t.error().text();
    EXPECT_TRUE(r.cn->Bad()) << replies[bad].first;
    EXPECT_EQ(r.fb->Wait(), "");
  }
}

// The same holds wherever a reply is read: a statement's execute, the
// extended protocol's replies, a statement's close and the end of a copy
// refuse a body with one byte more, as reading rows does. Each case widens
// one reply of one exchange.
TEST(QueryTest, TrailingByteIsRefusedByEveryReader) {
  // Returns the message unchanged when the flag is false, so a script can list its replies once
  // and let the flag pick the wide one.
  auto widen = [](const std::string& m, bool yes) { return yes ? pqtest::Msg(m[0], m.substr(5) + "!") : m; };
  auto bg = core::Context::Background();
  // Turns a result of whatever type into a plain Status, so the operations in the table can share
  // one signature.
  auto status = [](const auto& r) { return r ? core::Status(core::Ok()) : core::Status(r.error()); };
  const std::vector<sql::Value> one = {int64_t{1}};
  // An update with one parameter by the extended protocol; `wide` names the
  // reply made one byte longer.
  auto extended = [widen](std::string wide) {
    // Captured by copy, because the script runs after this call has returned and its parameter is
    // gone.
    return [widen, wide](Session& s) {
      s.Expect('P');
      s.Expect('D');
      s.Expect('S');
      s.Send(widen(pqtest::ParseComplete(), wide == "ParseComplete") + pqtest::ParameterDescription({23}) +
             widen(pqtest::NoData(), wide == "NoData") + pqtest::ReadyForQuery('I'));
      // A bad reply in the prepare phase stops the client before it sends Bind, so the script must
      // not wait for a B.
      if (wide == "ParseComplete" || wide == "NoData") return s.Close();
      s.Expect('B');
      s.Expect('E');
      s.Expect('S');
      s.Send(widen(pqtest::BindComplete(), wide == "BindComplete") +
             widen(pqtest::CommandComplete("UPDATE 1"), wide == "CommandComplete") + pqtest::ReadyForQuery('I'));
      s.Close();
    };
  };
  // Answers one simple query with a widened reply. An optional valid message goes first, such as
  // the RowDescription that takes the client into reading rows before it meets the
  // CommandComplete.
  auto simple = [widen](std::string reply, std::string before = "") {
    return [widen, reply, before](Session& s) {
      s.Expect('Q');
      s.Send(before + widen(reply, true) + pqtest::ReadyForQuery('I'));
      s.Close();
    };
  };
  // The name that the error must mention, the server's part, and the client call that reads the
  // reply.
  struct Case {
    std::string reply;
    std::function<void(Session&)> script;
    std::function<core::Status(Conn&)> op;
  };
  // Reply names repeat on purpose: CommandComplete, for example, is read by Exec, by a query with
  // or without a row description, by the extended protocol and at the end of a copy. Failures are
  // therefore labelled with the index.
  const std::vector<Case> cases = {
      {"CommandComplete", simple(pqtest::CommandComplete("SET")),
       [&](Conn& cn) { return status(cn.Exec(bg, "set a = 1", {})); }},
      {"EmptyQueryResponse", simple(pqtest::EmptyQueryResponse()),
       [&](Conn& cn) { return status(cn.Exec(bg, "", {})); }},
      {"CommandComplete", simple(pqtest::CommandComplete("CREATE TABLE")),
       [&](Conn& cn) { return status(pqtest::QueryAll(cn, "create table t ()")); }},
      {"CommandComplete", simple(pqtest::CommandComplete("SELECT 0"), pqtest::RowDescription({Column{"a", 23}})),
       [&](Conn& cn) { return status(pqtest::QueryAll(cn, "select 1 where false")); }},
      {"EmptyQueryResponse", simple(pqtest::EmptyQueryResponse()),
       [&](Conn& cn) { return status(pqtest::QueryAll(cn, "")); }},
      {"ParseComplete", extended("ParseComplete"),
       [&](Conn& cn) { return status(cn.Exec(bg, "update t set a = $1", one)); }},
      {"NoData", extended("NoData"),
       [&](Conn& cn) { return status(cn.Exec(bg, "update t set a = $1", one)); }},
      {"BindComplete", extended("BindComplete"),
       [&](Conn& cn) { return status(cn.Exec(bg, "update t set a = $1", one)); }},
      {"CommandComplete", extended("CommandComplete"),
       [&](Conn& cn) { return status(cn.Exec(bg, "update t set a = $1", one)); }},
      {"CloseComplete",
       [widen](Session& s) {
         s.Expect('P');
         s.Expect('D');
         s.Expect('S');
         s.Send(pqtest::ParseComplete() + pqtest::ParameterDescription({}) + pqtest::NoData() +
                pqtest::ReadyForQuery('I'));
         // Prepare has succeeded by now; C and S come from the statement's Close, which has to
         // check the CloseComplete it reads.
         s.Expect('C');
         s.Expect('S');
         s.Send(widen(pqtest::CloseComplete(), true) + pqtest::ReadyForQuery('I'));
         s.Close();
       },
       [&](Conn& cn) {
         auto st = cn.Prepare("select");
         if (!st) return core::Status(st.error());
         return (*st)->Close();
       }},
      {"CommandComplete",
       [widen](Session& s) {
         // Preparing a copy statement sends it as a simple query. Closing it with no rows added
         // still sends a d message before the c that ends the copy.
         s.Expect('Q');
         s.Send(pqtest::CopyInResponse(0, 1));
         s.Expect('d');
         s.Expect('c');
         s.Send(widen(pqtest::CommandComplete("COPY 0"), true) + pqtest::ReadyForQuery('T'));
         s.Close();
       },
       [&](Conn& cn) {
         cn.ProcessReadyForQuery(ReadBuf("T"));  // as if a transaction had begun
         auto st = cn.Prepare("copy t from stdin");
         if (!st) return core::Status(st.error());
         return (*st)->Close();
       }},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    auto r = start(c.script);
    core::Status st = c.op(*r.cn);
    EXPECT_EQ(r.fb->Wait(), "") << i;
    // An accepted reply leaves no error whose text could be checked, so the loop records the
    // failure and moves on.
    if (st.ok()) {
      ADD_FAILURE() << i << " " << c.reply << " accepted";
      continue;
    }
    EXPECT_NE(st.error().text().find("1 trailing bytes after " + c.reply), std::string::npos)
        << i << " " << st.error().text();
    EXPECT_TRUE(r.cn->Bad()) << i << " " << c.reply;
  }
}

TEST(QueryTest, BinaryParametersModeIsOneExchange) {
  auto r = start(
      [](Session& s) {
        // All five messages arrive before the server says anything: the parameter types are not
        // asked for first, which is what saves a round trip.
        auto p = s.Expect('P');
        auto b = s.Expect('B');
        // Formats: bytes binary, text as text; then the values.
        EXPECT_EQ(b.body, std::string("\0\0\0\2\0\1\0\0\0\2\0\0\0\2\x01\x02\0\0\0\1x\0\0", 23));
        s.Expect('D');
        s.Expect('E');
        s.Expect('S');
        s.Send(pqtest::ParseComplete() + pqtest::BindComplete() + pqtest::NoData() +
               pqtest::CommandComplete("INSERT 0 1") + pqtest::ReadyForQuery('I'));
      },
      {{"binary_parameters", "yes"}});
  // In the Bind body these become format codes 1 and 0, then length 2 with the bytes 01 02, then
  // length 1 with x. The closing zero count asks for text results.
  std::vector<sql::Value> args = {sql::Bytes{1, 2}, std::string("x")};
  auto e = r.cn->Exec(core::Context::Background(), "insert", args);
  ASSERT_TRUE(e.ok()) << e.error().text();
  // The count is the last number of the tag INSERT 0 1.
  EXPECT_EQ(*e->RowsAffected(), 1);
  EXPECT_EQ(r.fb->Wait(), "");
}

TEST(QueryTest, TransactionTexts) {
  auto r = start([](Session& s) {
    auto q = s.Expect('Q');
    EXPECT_EQ(q.Text(), "BEGIN ISOLATION LEVEL READ COMMITTED READ ONLY");
    s.Send(pqtest::CommandComplete("BEGIN") + pqtest::ReadyForQuery('T'));
    q = s.Expect('Q');
    EXPECT_EQ(q.Text(), "COMMIT");
    s.Send(pqtest::CommandComplete("COMMIT") + pqtest::ReadyForQuery('I'));
    q = s.Expect('Q');
    // Default options leave out the isolation clause, so the server's default applies, but the
    // access mode is still spelled out.
    EXPECT_EQ(q.Text(), "BEGIN READ WRITE");
    s.Send(pqtest::CommandComplete("BEGIN") + pqtest::ReadyForQuery('T'));
    q = s.Expect('Q');
    EXPECT_EQ(q.Text(), "ROLLBACK");
    s.Send(pqtest::CommandComplete("ROLLBACK") + pqtest::ReadyForQuery('I'));
    q = s.Expect('Q');
    EXPECT_EQ(q.Text(), "BEGIN ISOLATION LEVEL SERIALIZABLE READ WRITE");
    // A server that answers with another tag: the connection is retired.
    s.Send(pqtest::CommandComplete("SET") + pqtest::ReadyForQuery('T'));
  });
  auto bg = core::Context::Background();
  auto tx = r.cn->BeginTx(bg, {sql::IsolationLevel::kReadCommitted, true});
  ASSERT_TRUE(tx.ok());
  ASSERT_TRUE((*tx)->Commit().ok());
  auto tx2 = r.cn->BeginTx(bg, {});
  ASSERT_TRUE(tx2.ok());
  ASSERT_TRUE((*tx2)->Rollback().ok());
  // Refused before anything is sent: the script's next Q must be the serializable BEGIN, so a
  // message written here would break it. The 5 in the text is the level's numeric value.
  auto snap = r.cn->BeginTx(bg, {sql::IsolationLevel::kSnapshot, false});
  EXPECT_EQ(snap.error().text(), "pq: isolation level not supported: 5");
  auto tx3 = r.cn->BeginTx(bg, {sql::IsolationLevel::kSerializable, false});
  ASSERT_FALSE(tx3.ok());
  EXPECT_EQ(tx3.error().text(), "unexpected command tag SET");
  EXPECT_TRUE(r.cn->Bad());
  EXPECT_EQ(r.fb->Wait(), "");
}

TEST(QueryTest, StatementNamesAndClose) {
  auto r = start([](Session& s) {
    for (std::string name : {"1", "2"}) {
      auto p = s.Expect('P');
      // The terminator is part of the comparison, so a name such as 10 would not pass for 1. Names
      // are numbers that count up within the connection.
      EXPECT_TRUE(p.body.starts_with(name + std::string("\0", 1)));
      s.Expect('D');
      s.Expect('S');
      s.Send(pqtest::ParseComplete() + pqtest::ParameterDescription({}) + pqtest::NoData() +
             pqtest::ReadyForQuery('I'));
    }
    auto c = s.Expect('C');
    // S says that a statement is being closed, and 1 is its name.
    EXPECT_EQ(c.body, std::string("S1\0", 3));
    s.Expect('S');
    s.Send(pqtest::CloseComplete() + pqtest::ReadyForQuery('I'));
    // The second statement is never closed by itself; closing the connection sends Terminate and
    // no C message for it.
    s.Expect('X');
  });
  auto a = r.cn->Prepare("select 1");
  auto b = r.cn->Prepare("select 2");
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_TRUE((*a)->Close().ok());
  EXPECT_TRUE((*a)->Close().ok());  // writes nothing
  (void)r.cn->Close();
  EXPECT_EQ(r.fb->Wait(), "");
}

TEST(QueryTest, CopyInFraming) {
  auto r = start([](Session& s) {
    auto q = s.Expect('Q');
    EXPECT_EQ(q.Text(), "copy t from stdin");
    // Format 0 is text, and 2 is the number of columns.
    s.Send(pqtest::CopyInResponse(0, 2));
    // All eleven rows arrive in one d message, since rows are collected and not sent one at a
    // time.
    auto d = s.Expect('d');
    std::string want;
    // Real tabs separate fields and real newlines end rows, so those characters inside a value
    // must be escaped: tab, backslash, newline and carriage return become \t, \\, \n and \r, two
    // characters each.
    for (int i = 0; i < 10; ++i) want += std::to_string(i) + "\ta\\tb\\\\\\n\\r\n";
    // A null is written as an unescaped \N, which a text value cannot produce because its
    // backslash would be doubled.
    want += "10\t\\N\n";
    EXPECT_EQ(d.body, want);
    s.Expect('c');
    s.Send(pqtest::CommandComplete("COPY 11") + pqtest::ReadyForQuery('T'));
    s.Expect('X');
  });
  r.cn->ProcessReadyForQuery(ReadBuf("T"));  // as if a transaction had begun
  auto st = r.cn->Prepare("copy t from stdin");
  ASSERT_TRUE(st.ok()) << st.error().text();
  EXPECT_TRUE(r.cn->InCopy());
  for (int64_t i = 0; i < 10; ++i) {
    std::vector<sql::Value> row = {i, std::string("a\tb\\\n\r")};
    ASSERT_TRUE((*st)->Exec(row).ok());
  }
  std::vector<sql::Value> last = {int64_t{10}, sql::Null{}};
  ASSERT_TRUE((*st)->Exec(last).ok());
  // Exec without arguments ends the copy: it sends the collected rows and the c message, then
  // reads the server's answer. The 11 rows come from its tag, COPY 11.
  auto done = (*st)->Exec({});
  ASSERT_TRUE(done.ok()) << done.error().text();
  EXPECT_EQ(*done->RowsAffected(), 11);
  EXPECT_EQ(dynamic_cast<CopyIn*>(st->get())->MessagesSent(), 1);
  EXPECT_FALSE((*st)->Query({}).ok());
  (void)r.cn->Close();
  EXPECT_EQ(r.fb->Wait(), "");
}

TEST(QueryTest, CopyOutResponsesAreAborted) {
  auto r = start([](Session& s) {
    s.Expect('Q');
    // Data follows the response at once, so some is already on its way when the client decides to
    // abort.
    s.Send(pqtest::CopyOutResponse(0, 1) + pqtest::Msg('d', "1\n"));
    auto f = s.Expect('f');
    EXPECT_EQ(f.Text(), "pq: COPY TO is not supported");
    // The copy runs to its end despite the CopyFail. The client has to read past all of this to
    // ReadyForQuery, or the next Prepare would find leftovers.
    s.Send(pqtest::Msg('d', "2\n") + pqtest::Msg('c', "") + pqtest::CommandComplete("COPY 2") +
           pqtest::ReadyForQuery('T'));
    s.Expect('Q');
    // The first argument is the overall format, here 1 for binary, which the client refuses.
    s.Send(pqtest::CopyInResponse(1, 1));
    f = s.Expect('f');
    EXPECT_EQ(f.Text(), "pq: only text format supported for COPY");
    s.Send(pqtest::ErrorResponse({{'S', "ERROR"}, {'M', "COPY from stdin failed"}}) + pqtest::ReadyForQuery('E'));
    s.Expect('X');
  });
  r.cn->ProcessReadyForQuery(ReadBuf("T"));  // as if a transaction had begun
  auto out = r.cn->Prepare("COPY t TO STDOUT");
  ASSERT_FALSE(out.ok());
  EXPECT_TRUE(out.error().Is(ErrCopyToStdoutNotSupported()));
  EXPECT_FALSE(r.cn->Bad());
  auto bin = r.cn->Prepare("Copy t from stdin binary");
  ASSERT_FALSE(bin.ok());
  // The client reports its own reason, not the server's error that answers the CopyFail. That
  // reply's ReadyForQuery still counts, which is why the status is E.
  EXPECT_TRUE(bin.error().Is(ErrBinaryCopyNotSupported()));
  EXPECT_EQ(r.cn->TransactionStatus(), 'E');
  (void)r.cn->Close();
  EXPECT_EQ(r.fb->Wait(), "");
}

TEST(QueryTest, LivenessStatementFollowsWhatWasReached) {
  for (bool console : {false, true}) {
    // Both values of the global mode are tried with each kind of server, and the expected text
    // depends on console alone: the statement must follow what the connection reached, not the
    // setting.
    for (bool mode : {false, true}) {
      auto r = start([console](Session& s) {
        auto q = s.Expect('Q');
        EXPECT_EQ(q.Text(), console ? "SHOW VERSION" : ";");
        if (console) {
          s.Send(pqtest::RowDescription({Column{"version"}}) + pqtest::DataRow({std::string("PgBouncer 1.18.0")}) +
                 pqtest::CommandComplete("SHOW") + pqtest::ReadyForQuery('I'));
        } else {
          s.Send(pqtest::EmptyQueryResponse() + pqtest::ReadyForQuery('I'));
        }
        s.Expect('Q');
        s.Send(pqtest::ErrorResponse({{'S', "ERROR"}, {'M', "no"}}) + pqtest::ReadyForQuery('I'));
      });
      PgBouncerMode = mode;
      r.cn->SetReachedPgBouncerConsole(console);
      EXPECT_TRUE(r.cn->Ping(core::Context::Background()).ok());
      // A failing check makes the connection a bad one.
      auto bad = r.cn->Ping(core::Context::Background());
      ASSERT_FALSE(bad.ok());
      EXPECT_TRUE(bad.error().Is(sql::ErrBadConn()));
      EXPECT_TRUE(r.cn->Bad());
      // The mode is a global, so it is put back before the next round or another test can see it.
      PgBouncerMode = false;
      EXPECT_EQ(r.fb->Wait(), "");
    }
  }
}

// The running query occupies its own connection, so the request to cancel it needs another. Two
// listening backends keep them apart, and the atomic flag lets one script hold its answer until
// the other has seen the request.
TEST(QueryTest, CancelRequestGoesOverASecondConnection) {
  auto fb = FakeBackend::Listen();
  auto cancel_fb = FakeBackend::Listen();
  std::atomic<bool> cancel_seen{false};
  fb->Run([&](Session& s) {
    s.Startup();
    s.Expect('Q');
    // The query "runs" until the cancel request has arrived.
    for (int i = 0; i < 200 && !cancel_seen; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    s.Send(pqtest::ErrorResponse({{'S', "ERROR"}, {'C', "57014"}, {'M', "canceling statement due to user request"}}) +
           pqtest::ReadyForQuery('I'));
    s.Expect('X');
  });
  auto cn = DialOpen(NewDefaultDialer(), fb->Dsn());
  ASSERT_TRUE(cn.ok()) << cn.error().text();
  // Cancel requests go where the settings say: point them at the second backend.
  (*cn)->opts["port"] = std::to_string(cancel_fb->port());
  cancel_fb->Run([&](Session& s) {
    auto m = s.ReadStartup();
    EXPECT_EQ(m.Code(), 80877102);
    // The body is 12 bytes: the request code, then the process ID and the secret key, 4 bytes
    // each.
    EXPECT_EQ(m.body.size(), 12u);
    EXPECT_EQ(m.body.substr(4), pqtest::Int32(4242) + pqtest::Int32(777));
    cancel_seen = true;
  });
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), std::chrono::milliseconds(100));
  auto e = (*cn)->Exec(ctx, "select pg_sleep(10)", {});
  cancel();
  ASSERT_FALSE(e.ok());
  // The caller gets the server's own error, not the context's timeout. As that answer was read
  // through its ReadyForQuery, the connection stays usable.
  EXPECT_EQ(e.error().code(), "57014");
  EXPECT_TRUE(cancel_seen);
  EXPECT_FALSE((*cn)->Bad());
  (void)(*cn)->Close();
  EXPECT_EQ(fb->Wait(), "");
  EXPECT_EQ(cancel_fb->Wait(), "");
}

// The cancelled operation waits for its cancel request to be over, so the
// request's limit must hold from the dial on: a server that takes the cancel
// connection but never answers its SSL request ends it at the limit.
TEST(QueryTest, CancelRequestEndsWhenTheServerNeverAnswersTheSSLRequest) {
  auto cancel_fb = FakeBackend::Listen();
  std::atomic<bool> release{false};
  cancel_fb->Run([&](Session& s) {
    EXPECT_EQ(s.ReadStartup().Code(), 80877103);
    // Holds the connection open and silent for up to 3000 times 10 ms, or 30 seconds. That is
    // longer than the 20 seconds the test waits, so the server hanging up cannot be what ends the
    // request in time.
    for (int i = 0; i < 3000 && !release; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  });
  // This connection has no stream: the request dials its own from the host and port given here.
  // With sslmode require, the SSL request comes first.
  Conn cn(nullptr, Values{{"host", "127.0.0.1"}, {"port", std::to_string(cancel_fb->port())}, {"sslmode", "require"}},
          NewDefaultDialer());
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), std::chrono::milliseconds(200));
  std::promise<core::Status> done;
  auto result = done.get_future();
  // Runs on a thread of its own so that a request that never ends shows up as a failed check and
  // does not hang the test.
  std::thread t([&] { done.set_value(Cancel(cn, ctx)); });
  const bool ended = result.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  release = true;  // lets a request that is still waiting end, so the test does
  // The thread uses the connection, context and promise by reference, so it must finish before
  // they go. After the join the promise is set, and get below cannot block.
  t.join();
  cancel();
  EXPECT_TRUE(ended) << "the cancel request outlived its limit";
  EXPECT_FALSE(result.get().ok());
  EXPECT_EQ(cancel_fb->Wait(), "");
}

}  // namespace
}  // namespace pq
