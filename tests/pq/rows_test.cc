// rows_test.cc: command tags, row descriptions and reading rows, against the
// scripted backend (the paths a real server never takes included).
#include "pq/rows.h"

#include <gtest/gtest.h>

#include <chrono>

#include "pq/error.h"
#include "pq/fakebackend.h"
#include "pq/pqtest_util.h"

namespace pq {
namespace {

using pqtest::FakeBackend;
using pqtest::Session;

TEST(RowsTest, CommandTags) {
  struct Case {
    std::string tag;
    int64_t n;
    std::string command;
  };
  std::vector<Case> cases = {{"SELECT 3", 3, "SELECT"},       {"INSERT 0 1", 1, "INSERT"},
                             {"COPY 10", 10, "COPY"},         {"UPDATE 0", 0, "UPDATE"},
                             {"DELETE 7", 7, "DELETE"},       {"FETCH 2", 2, "FETCH"},
                             {"MOVE 4", 4, "MOVE"},           {"CREATE TABLE", 0, "CREATE TABLE"},
                             {"BEGIN", 0, "BEGIN"},           {"SELECT", 0, "SELECT"},
                             {"SET", 0, "SET"},               {"INSERT  5", 5, "INSERT"},
                             {"MERGE 6", 6, "MERGE"},         {"MERGE 0", 0, "MERGE"}};
  for (auto& c : cases) {
    Conn cn(nullptr, {}, nullptr);
    auto [res, command] = ParseComplete(cn, c.tag);
    EXPECT_EQ(*res.RowsAffected(), c.n) << c.tag;
    EXPECT_EQ(command, c.command) << c.tag;
    EXPECT_FALSE(cn.Bad());
  }
  for (std::string bad :
       {"INSERT 1", "INSERT 0 1 2", "INSERT 0 1 ", "UPDATE x", "MERGE x", "SELECT 99999999999999999999"}) {
    Conn cn(nullptr, {}, nullptr);
    auto r = cn.Guard([&]() -> core::Status {
      ParseComplete(cn, bad);
      return core::Ok();
    });
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_TRUE(cn.Bad()) << bad;
    EXPECT_TRUE(r.error().text().starts_with(bad.starts_with("INSERT") ? "pq: unexpected INSERT command tag "
                                                                        : "pq: could not parse commandTag: "))
        << r.error().text();
  }
  EXPECT_EQ(NoRows().LastInsertId().error().text(), "no LastInsertId available after the empty statement");
}

TEST(RowsTest, RowDescriptionBounds) {
  std::string ok = pqtest::RowDescription({{"a", 23, 4, -1, 1}, {"b", 1043, -1, 14, 0}}).substr(5);
  RowsHeader h = ParsePortalRowDescribe(ReadBuf(ok));
  ASSERT_EQ(h.col_names.size(), 2u);
  EXPECT_EQ(h.col_typs[1].oid, 1043u);
  EXPECT_EQ(h.col_typs[1].len, 65535);
  EXPECT_EQ(h.col_typs[1].mod, 14);
  EXPECT_EQ(h.col_fmts, (std::vector<int16_t>{1, 0}));
  // Every truncation, and a count that promises more columns than the body holds.
  for (size_t n = 0; n < ok.size(); ++n) {
    EXPECT_THROW(ParsePortalRowDescribe(ReadBuf(std::string_view(ok).substr(0, n))), Failure) << n;
  }
  std::string liar = pqtest::Int16(60000) + ok.substr(2);
  EXPECT_THROW(ParsePortalRowDescribe(ReadBuf(liar)), Failure);
}

struct Run {
  std::unique_ptr<FakeBackend> fb;
  std::unique_ptr<Conn> cn;
};

// A connection whose backend answers the first simple query with `response`.
Run serve(std::string response, std::function<void(Session&)> after = nullptr, bool byte_by_byte = true) {
  auto [fb, stream] = FakeBackend::Pair();
  Run r{std::move(fb), std::make_unique<Conn>(std::move(stream), Values{}, nullptr)};
  r.fb->Run([response, after, byte_by_byte](Session& s) {
    s.Expect('Q');
    s.Send(response, byte_by_byte && response.size() < 2000);
    if (after) after(s);
  });
  return r;
}

TEST(RowsTest, NullsAndShortAndLongRows) {
  using pqtest::Column;
  auto r = serve(pqtest::RowDescription({Column{"a"}, Column{"b"}, Column{"c"}}) +
                 pqtest::DataRow({std::string("1"), std::nullopt, std::string("3")}) +
                 pqtest::DataRow({std::string("x")}) + pqtest::CommandComplete("SELECT 2") +
                 pqtest::ReadyForQuery('I'));
  auto rows = r.cn->Query(core::Context::Background(), "q", {});
  ASSERT_TRUE(rows.ok()) << rows.error().text();
  std::vector<sql::Value> dest(3);
  ASSERT_TRUE(*(*rows)->Next(dest));
  EXPECT_EQ(pqtest::Text(dest[0]), "1");
  EXPECT_EQ(pqtest::Text(dest[1]), "NULL");
  EXPECT_EQ(pqtest::Text(dest[2]), "3");
  // A row with fewer columns leaves the rest of the destination as it was.
  ASSERT_TRUE(*(*rows)->Next(dest));
  EXPECT_EQ(pqtest::Text(dest[0]), "x");
  EXPECT_EQ(pqtest::Text(dest[2]), "3");
  EXPECT_FALSE(*(*rows)->Next(dest));
  auto* pr = dynamic_cast<Rows*>(rows->get());
  EXPECT_EQ(pr->Tag(), "SELECT");
  EXPECT_EQ(*pr->Result().RowsAffected(), 2);
  // After the end nothing more is read.
  EXPECT_FALSE(*(*rows)->Next(dest));
  EXPECT_TRUE((*rows)->Close().ok());
  EXPECT_EQ(r.fb->Wait(), "");
}

TEST(RowsTest, MalformedDataRowsAreRefused) {
  using pqtest::Column;
  struct Case {
    const char* name;
    std::string row;
  };
  std::vector<Case> cases = {
      {"length past the body", pqtest::Msg('D', pqtest::Int16(1) + pqtest::Int32(10) + "abc")},
      {"length below -1", pqtest::Msg('D', pqtest::Int16(1) + pqtest::Int32(-2))},
      {"count without values", pqtest::Msg('D', pqtest::Int16(2) + pqtest::Int32(1) + "a")},
      {"no count", pqtest::Msg('D', "")},
  };
  for (auto& c : cases) {
    auto r = serve(pqtest::RowDescription({Column{"a"}, Column{"b"}}) + c.row, [](Session& s) { s.WaitClose(); });
    auto rows = r.cn->Query(core::Context::Background(), "q", {});
    ASSERT_TRUE(rows.ok()) << c.name;
    std::vector<sql::Value> dest(2);
    auto n = (*rows)->Next(dest);
    ASSERT_FALSE(n.ok()) << c.name;
    EXPECT_TRUE(n.error().text().starts_with("pq: invalid message format")) << n.error().text();
    EXPECT_TRUE(r.cn->Bad()) << c.name;
    (void)r.cn->Close();
    EXPECT_EQ(r.fb->Wait(), "") << c.name;
  }
}

TEST(RowsTest, ErrorAfterRowsAndDataRowAfterError) {
  using pqtest::Column;
  auto r = serve(pqtest::RowDescription({Column{"a"}}) + pqtest::DataRow({std::string("1")}) +
                 pqtest::DataRow({std::string("2")}) +
                 pqtest::ErrorResponse({{'S', "ERROR"}, {'C', "22012"}, {'M', "division by zero"}}) +
                 pqtest::ReadyForQuery('I'));
  auto rows = r.cn->Query(core::Context::Background(), "q", {});
  ASSERT_TRUE(rows.ok());
  std::vector<sql::Value> d(1);
  EXPECT_TRUE(*(*rows)->Next(d));
  EXPECT_TRUE(*(*rows)->Next(d));
  auto e = (*rows)->Next(d);
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().text(), "pq: division by zero");
  EXPECT_FALSE(r.cn->Bad());
  EXPECT_EQ(r.fb->Wait(), "");

  auto r2 = serve(pqtest::RowDescription({Column{"a"}}) + pqtest::DataRow({std::string("1")}) +
                      pqtest::ErrorResponse({{'S', "ERROR"}, {'M', "boom"}}) + pqtest::DataRow({std::string("2")}),
                  [](Session& s) { s.WaitClose(); });
  auto rows2 = r2.cn->Query(core::Context::Background(), "q", {});
  ASSERT_TRUE(rows2.ok());
  EXPECT_TRUE(*(*rows2)->Next(d));
  auto e2 = (*rows2)->Next(d);
  ASSERT_FALSE(e2.ok());
  EXPECT_EQ(e2.error().text(), "pq: unexpected DataRow after error pq: boom");
  EXPECT_TRUE(r2.cn->Bad());
  (void)r2.cn->Close();
  EXPECT_EQ(r2.fb->Wait(), "");
}

TEST(RowsTest, UnexpectedMessageAfterExecuteKeepsTheConnection) {
  using pqtest::Column;
  auto r = serve(pqtest::RowDescription({Column{"a"}}) + pqtest::DataRow({std::string("1")}) +
                 pqtest::Msg('W', "") + pqtest::CommandComplete("SELECT 1") + pqtest::ReadyForQuery('I'));
  auto rows = r.cn->Query(core::Context::Background(), "q", {});
  ASSERT_TRUE(rows.ok());
  std::vector<sql::Value> d(1);
  EXPECT_TRUE(*(*rows)->Next(d));
  auto e = (*rows)->Next(d);
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().text(), "pq: unexpected message after execute: 'W'");
  EXPECT_FALSE(r.cn->Bad());
  // Close reads the rest, so the connection is in step again.
  EXPECT_TRUE((*rows)->Close().ok());
  EXPECT_EQ(r.cn->TransactionStatus(), 'I');
  EXPECT_EQ(r.fb->Wait(), "");
}

// A COPY FROM STDIN after a query's rows leaves the server waiting for copy
// data: the rows answer it with a CopyFail, so the server ends the copy and
// the response comes to its end, which Close reads as for any other stray
// message (it waited for ever for a response the server never sent).
TEST(RowsTest, CopyInResponseAmongRowsIsFailedSoTheResponseEnds) {
  using pqtest::Column;
  auto r = serve(pqtest::RowDescription({Column{"a"}}) + pqtest::DataRow({std::string("1")}) +
                     pqtest::CommandComplete("SELECT 1") + pqtest::CopyInResponse(0, 1),
                 [](Session& s) {
                   auto f = s.Read();
                   EXPECT_EQ(f.type, 'f');
                   EXPECT_EQ(f.Text(), "pq: unexpected message after execute: 'G'");
                   s.Send(pqtest::ErrorResponse({{'S', "ERROR"}, {'C', "57014"}, {'M', "COPY from stdin failed"}}) +
                          pqtest::ReadyForQuery('I'));
                 });
  // Only a client that sends nothing meets this limit: the backend answers
  // the CopyFail at once.
  r.cn->c->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(60));
  auto rows = r.cn->Query(core::Context::Background(), "select 1; copy t from stdin", {});
  ASSERT_TRUE(rows.ok());
  std::vector<sql::Value> d(1);
  EXPECT_TRUE(*(*rows)->Next(d));
  auto e = (*rows)->Next(d);
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().text(), "pq: unexpected message after execute: 'G'");
  auto st = (*rows)->Close();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().code(), "57014") << st.error().text();
  EXPECT_FALSE(r.cn->Bad());
  EXPECT_EQ(r.cn->TransactionStatus(), 'I');
  EXPECT_EQ(r.fb->Wait(), "");
}

// Close that stops before the response's end (a second stray message) must
// retire the connection: the rest of the response, arriving later, would be
// read as the next statement's answer.
TEST(RowsTest, CloseStoppedBeforeTheEndRetiresTheConnection) {
  using pqtest::Column;
  struct Case {
    const char* name;
    bool read_first;  // Next meets the first stray message before Close
  };
  for (Case c : {Case{"closed early", false}, Case{"closed after an error", true}}) {
    // The whole answer goes in one write, the rest of the response (which the
    // next statement must not take) included: the client hangs up as soon as
    // it meets the stray message, and a write after that would fail the fake.
    const std::string answer = pqtest::RowDescription({Column{"a"}}) + pqtest::DataRow({std::string("1")}) +
                               pqtest::Msg('W', "") + pqtest::Msg('W', "") + pqtest::CommandComplete("SELECT 1") +
                               pqtest::ReadyForQuery('I');
    auto r = serve(answer, [](Session& s) { s.WaitClose(); }, /*byte_by_byte=*/false);
    auto rows = r.cn->Query(core::Context::Background(), "q", {});
    ASSERT_TRUE(rows.ok()) << c.name;
    std::vector<sql::Value> d(1);
    EXPECT_TRUE(*(*rows)->Next(d)) << c.name;
    if (c.read_first) {
      EXPECT_FALSE((*rows)->Next(d).ok()) << c.name;
    }
    auto st = (*rows)->Close();
    ASSERT_FALSE(st.ok()) << c.name;
    EXPECT_EQ(st.error().text(), "pq: unexpected message after execute: 'W'") << c.name;
    EXPECT_TRUE(r.cn->Bad()) << c.name;
    auto next = r.cn->Query(core::Context::Background(), "next", {});
    ASSERT_FALSE(next.ok()) << c.name;
    EXPECT_TRUE(next.error().Is(sql::ErrBadConn())) << c.name;
    (void)r.cn->Close();
    EXPECT_EQ(r.fb->Wait(), "") << c.name;
  }
}

TEST(RowsTest, DescriptionWithoutRowsComesBackFinished) {
  using pqtest::Column;
  auto r = serve(pqtest::RowDescription({Column{"a"}}) + pqtest::CommandComplete("SELECT 0") +
                 pqtest::ReadyForQuery('I'));
  auto rows = r.cn->Query(core::Context::Background(), "q", {});
  ASSERT_TRUE(rows.ok());
  auto* pr = dynamic_cast<Rows*>(rows->get());
  EXPECT_TRUE(pr->Done());
  EXPECT_EQ(pr->Tag(), "");
  EXPECT_FALSE(pr->Result().RowsAffected().ok());
  std::vector<sql::Value> d(1);
  EXPECT_FALSE(*pr->Next(d));
  EXPECT_EQ(r.fb->Wait(), "");
}

TEST(RowsTest, EmptyQueryAndCommandOnlyResponses) {
  auto r = serve(pqtest::EmptyQueryResponse() + pqtest::ReadyForQuery('I'));
  auto rows = r.cn->Query(core::Context::Background(), "", {});
  ASSERT_TRUE(rows.ok());
  auto* pr = dynamic_cast<Rows*>(rows->get());
  EXPECT_TRUE(pr->Done());
  EXPECT_TRUE((*rows)->Columns().empty());
  EXPECT_EQ(r.fb->Wait(), "");

  auto r2 = serve(pqtest::ReadyForQuery('I'));
  auto none = r2.cn->Query(core::Context::Background(), "q", {});
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(none.error().Is(ErrUnexpectedReady()));
  EXPECT_FALSE(r2.cn->Bad());
  EXPECT_EQ(r2.fb->Wait(), "");
}

}  // namespace
}  // namespace pq
