// value_server_test.cc: values through the whole client against the fixture
// cluster, compared with what psql prints for the same expressions.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include "core/format.h"
#include "pq/driver.h"
#include "pq/psql.h"
#include "pq/value.h"
#include "sql/sql.h"

namespace pq {
namespace {

// Sends literals and parameters to a live server through Query, QueryRow and Scan, and checks the
// Go-like round trip of each value against psql's output or fixed expectations. SetUp opens a
// handle for each test and TearDown closes it; psqlRow fetches the reference text by a separate
// route. Tests that change a server setting do so inside a transaction, because the setting and
// the queries that depend on it must share one connection.
class ValueServer : public ::testing::Test {
 protected:
  void SetUp() override {
    PQTEST_NEED_FIXTURE();
    RegisterDriver();
    auto env = [](const char* k, const char* d) {
      const char* v = std::getenv(k);
      // The default applies when the variable is unset; one set to an empty string is passed on as
      // empty.
      return std::string(v ? v : d);
    };
    std::string dsn = core::Sprintf("host=%s port=%s user=%s dbname=%s sslmode=disable",
                                    env("RR_PG_HOST", "127.0.0.1"), env("RR_PG_PORT", "5432"),
                                    env("RR_PG_SUPERUSER", "postgres"),
                                    env("RR_PG_DATABASE", "postgres"));
    auto d = sql::Open("postgres", dsn);
    ASSERT_TRUE(d) << d.error().text();
    db = *d;
  }
  void TearDown() override { (void)db.Close(); }

  // The one-line psql output of `select <exprs>`, split at '|'.
  std::vector<std::string> psqlRow(const std::string& exprs,
                                   const std::map<std::string, std::string>& env = {}) {
    auto out = pqtest::Psql("select " + exprs, env);
    // EXPECT rather than ASSERT, since ASSERT returns without a value and this function returns
    // one. The check on line content that follows therefore has to cope with a failed run itself.
    EXPECT_TRUE(out && out->size() == 1);
    std::vector<std::string> f;
    if (!out || out->empty()) return f;
    const std::string& l = (*out)[0];
    // Each field is stored before the end is tested, so "a||b" gives three fields and an empty
    // line gives one empty field. A value that itself contains '|' would be split.
    for (size_t p = 0;;) {
      auto bar = l.find('|', p);
      f.push_back(l.substr(p, bar == std::string::npos ? std::string::npos : bar - p));
      if (bar == std::string::npos) break;
      p = bar + 1;
    }
    return f;
  }

  sql::DB db;
};

TEST_F(ValueServer, NumericsAndArraysArriveAsTheServersText) {
  const std::string exprs =
      "1.50::numeric(10,2), '123456789012345678901234567890.123'::numeric, 'NaN'::numeric,"
      " array[1,2,3], array['a b', NULL, 'c\"d'], '{{1.5,2},{3,4}}'::float8[],"
      " '{\"k\": [1, 2]}'::jsonb, 'x'::name";
  auto want = psqlRow(exprs);
  ASSERT_EQ(want.size(), 8u);
  for (bool extended : {false, true}) {
    // With an argument the statement takes the extended protocol.
    auto rows = extended ? db.Query("select " + exprs + ", $1::int", 1)
                         : db.Query("select " + exprs);
    ASSERT_TRUE(rows) << rows.error().text();
    ASSERT_TRUE(rows->Next()) << rows->Err().error().text();
    // The ninth slot receives the $1 column, which is there to force the protocol; the comparison
    // stops at the eight psql fields.
    std::vector<sql::Value> v(extended ? 9 : 8);
    std::vector<sql::Dest> dests;
    // Each Dest is built from the address of an element, so v must keep its size from here until
    // ScanInto is done.
    for (auto& x : v) dests.emplace_back(&x);
    ASSERT_TRUE(rows->ScanInto(dests));
    for (size_t i = 0; i < want.size(); ++i) {
      // std::get throws for another alternative, so this also requires numerics, arrays, jsonb and
      // name to arrive as bytes.
      const auto& b = std::get<sql::Bytes>(v[i]);
      EXPECT_EQ(std::string(b.begin(), b.end()), want[i]) << i;
    }
    auto types = rows->ColumnTypes();
    ASSERT_TRUE(types);
    EXPECT_EQ((*types)[0].precision_scale, std::make_pair(int64_t{10}, int64_t{2}));
    // Without a declared precision the modifier is -1. Less the 4 that modifiers carry it is -5,
    // whose upper and lower 16 bits are 65535 and 65531.
    EXPECT_EQ((*types)[1].precision_scale, std::make_pair(int64_t{65535}, int64_t{65531}));
    EXPECT_EQ((*types)[3].database_type_name, "_INT4");
    EXPECT_EQ((*types)[6].database_type_name, "JSONB");
  }
  double d = 0;
  std::string s;
  ASSERT_TRUE(db.QueryRow("select 1.50::numeric(10,2), 1.25::numeric").Scan(&s, &d));
  EXPECT_EQ(s, "1.50");
  EXPECT_EQ(d, 1.25);
  auto vc = db.Query("select 'ab'::varchar(10), 'x'::varchar");
  ASSERT_TRUE(vc);
  auto vt = vc->ColumnTypes();
  ASSERT_TRUE(vt);
  EXPECT_EQ((*vt)[0].length, 10);
  EXPECT_EQ((*vt)[1].length, -5);
}

TEST_F(ValueServer, ByteaInBothOutputFormsAndAsAParameter) {
  // The explicit length keeps the leading zero byte, at which a plain C string would end. It
  // counts 14 written bytes and the literal's own terminator, so the data ends in a zero byte too.
  const std::string data("\x00\x01\\'\"\x7f\x80\xff hello", 15);
  std::string hex;
  // Hex text holds no quote character, so it can be spliced into the SQL literal below although
  // the data contains one.
  EncodeBytea(90000, data, &hex);
  for (const char* form : {"hex", "escape"}) {
    auto tx = db.Begin();
    ASSERT_TRUE(tx);
    // The setting ends with the transaction, so both reads must go through tx.
    ASSERT_TRUE(tx->Exec(core::Sprintf("set local bytea_output = '%s'", form)));
    // Simple protocol: text form; with an argument: the binary form.
    sql::Bytes a, b;
    ASSERT_TRUE(tx->QueryRow("select '" + hex + "'::bytea").Scan(&a));
    ASSERT_TRUE(tx->QueryRow("select $1::bytea", sql::Bytes(data.begin(), data.end())).Scan(&b));
    EXPECT_EQ(std::string(a.begin(), a.end()), data) << form;
    EXPECT_EQ(std::string(b.begin(), b.end()), data) << form;
    ASSERT_TRUE(tx->Commit());
  }
  // A text parameter for a bytea parameter is bytea-encoded, not sent raw.
  bool same = false;
  // The two characters \x are bytes 5c 78. Sent raw, they would be read as an empty hex string and
  // the comparison would be false.
  ASSERT_TRUE(db.QueryRow("select $1::bytea = '\\x5c78'::bytea", std::string("\\x")).Scan(&same));
  EXPECT_TRUE(same);
}

TEST_F(ValueServer, FloatsAndIntegersAsParameters) {
  bool same = false;
  ASSERT_TRUE(db.QueryRow("select $1::float8 = '0.1'::float8 and $2::float8 = 1e21"
                          " and $3::float8 = '-Infinity' and $4::int8 = -9223372036854775808",
                          0.1, 1e21, -INFINITY, INT64_MIN)
                  .Scan(&same));
  EXPECT_TRUE(same);
  // NaN is unequal to itself in C++, so the value is fetched and tested with isnan.
  double nan = 0;
  ASSERT_TRUE(db.QueryRow("select $1::float8", std::nan("")).Scan(&nan));
  EXPECT_TRUE(std::isnan(nan));
  int64_t a = 0, b = 0, c = 0;
  ASSERT_TRUE(db.QueryRow("select $1::int2, $2::int4, $3::int8", -5, -70000, INT64_MAX)
                  .Scan(&a, &b, &c));
  EXPECT_EQ(a, -5);
  EXPECT_EQ(b, -70000);
  EXPECT_EQ(c, INT64_MAX);
}

TEST_F(ValueServer, TimestampsInTheSessionZone) {
  const std::string exprs =
      "'2021-03-30 12:34:56.789+02'::timestamptz, '0044-03-15 12:00:00+00 BC'::timestamptz,"
      " 'infinity'::timestamptz, null::timestamptz, '2021-03-30 12:34:56.5'::timestamp,"
      " '0044-03-15 BC'::date, '24:00'::time, '13:45:30+05:30'::timetz";
  for (const char* zone : {"UTC", "Europe/Berlin", "America/St_Johns", "Asia/Kolkata"}) {
    auto tx = db.Begin();
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->Exec(core::Sprintf("set local timezone = '%s'", zone)));
    // NullTime is needed for the infinity as well as the null: both scan without error and leave
    // Valid false.
    NullTime t1, t2, inf, null;
    sql::Time ts, d, tod, todz;
    ASSERT_TRUE(tx->QueryRow("select " + exprs).Scan(&t1, &t2, &inf, &null, &ts, &d, &tod, &todz));
    auto loc = sql::Location::Load(zone).value();
    EXPECT_TRUE(t1.Valid);
    EXPECT_EQ(t1.Time.UTC().String(), "2021-03-30 10:34:56.789 +0000 UTC") << zone;
    EXPECT_EQ(t1.Time.Loc(), loc) << zone;
    // Years count through zero: 1 BC is year 0, so 44 BC is 1 - 44 = -43.
    EXPECT_EQ(t2.Time.UTC().Fields().year, -43);
    EXPECT_FALSE(inf.Valid);
    EXPECT_FALSE(null.Valid);
    EXPECT_EQ(FormatTimestamp(ts), "2021-03-30 12:34:56.5Z");
    EXPECT_EQ(d.Fields().year, -43);
    EXPECT_EQ(tod.String(), "0000-01-02 00:00:00 +0000 UTC");
    EXPECT_EQ(todz.Offset(), 5 * 3600 + 1800);
    // A time parameter reads back as the same instant.
    bool same = false;
    // Both times carry the session zone, so this also sends old local mean time offsets, such as
    // Berlin's for the BC date, and the server must read the same instants from them.
    ASSERT_TRUE(tx->QueryRow("select $1::timestamptz = '2021-03-30 12:34:56.789+02'::timestamptz"
                             " and $2::timestamptz = '0044-03-15 12:00:00+00 BC'::timestamptz",
                             t1.Time, t2.Time)
                    .Scan(&same));
    EXPECT_TRUE(same) << zone;
    ASSERT_TRUE(tx->Commit());
  }
}

// The server keeps a time-with-zone's offset to the second and prints the
// seconds when there are any (a local mean time's, such as +05:30:15): the
// row read fails otherwise.
TEST_F(ValueServer, TimesWithZoneKeepAnOffsetOfSeconds) {
  sql::Time a, b;
  ASSERT_TRUE(db.QueryRow("select '12:00:00+05:30:15'::timetz, '23:59:59.5-00:00:45'::timetz").Scan(&a, &b));
  EXPECT_EQ(a.Offset(), 5 * 3600 + 30 * 60 + 15);
  EXPECT_EQ(a.Fields().hour, 12);
  // The sign governs the seconds even when hours and minutes are zero, so it cannot be taken from
  // the hour number.
  EXPECT_EQ(b.Offset(), -45);
  EXPECT_EQ(b.Fields().second, 59);
  EXPECT_EQ(b.Nanosecond(), 500'000'000);
  // The instants agree with the server's own reading of the same texts.
  EXPECT_EQ(psqlRow("extract(epoch from '12:00:00+05:30:15'::timetz)::text,"
                    " extract(epoch from '23:59:59.5-00:00:45'::timetz)::text"),
            (std::vector<std::string>{"23385.000000", "86444.500000"}));
  // UTC is local time less the offset: 43200 - 19815 = 23385.
  EXPECT_EQ(a.Fields().hour * 3600 + a.Fields().minute * 60 + a.Fields().second - a.Offset(), 23385);
  // Here the offset is negative and adds: 86399 + 45 = 86444. The remaining half second is covered
  // by the Nanosecond check.
  EXPECT_EQ(b.Fields().hour * 3600 + b.Fields().minute * 60 + b.Fields().second - b.Offset(), 86444);
}

}  // namespace
}  // namespace pq
