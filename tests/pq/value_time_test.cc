// value_time_test.cc: timestamp and time-of-day text, compared with what the
// real server prints for the same values in several zones.
#include <gtest/gtest.h>

#include <charconv>
#include <optional>

#include "core/format.h"
#include "pq/error.h"
#include "pq/psql.h"
#include "pq/value.h"
#include "pq/value_time.h"

namespace pq {
namespace {

// Checks ParseTimestamp, ParseTimeOfDay and FormatTimestamp, first on fixed tables and then on
// text printed by a live server. ParseTimestamp returns its error while ParseTimeOfDay raises
// Failure, so each has its own wrapper that turns a refusal into text. In the zone test the path
// is a full circle: psql output goes through Decode, is compared with the server's epoch seconds,
// is formatted again and sent back for the server to compare. Years run through zero, with 1 BC as
// year 0.
sql::Time parse(std::string_view s, const sql::Location* loc = nullptr) {
  auto t = ParseTimestamp(loc, s);
  EXPECT_TRUE(t) << s << ": " << (t ? "" : t.error().text());
  return t ? *t : sql::Time();
}

std::string parseErr(std::string_view s) {
  auto t = ParseTimestamp(nullptr, s);
  // The null location means no session zone, so only the text's own offset counts.
  return t ? "<no error>" : t.error().text();
}

TEST(Timestamp, ParsesTheServersText) {
  auto t = parse("2021-03-30 12:34:56.789+02");
  EXPECT_EQ(t.UTC().String(), "2021-03-30 10:34:56.789 +0000 UTC");
  // Locations are compared by pointer, so GetLocation has to hand out the same object for the same
  // offset.
  EXPECT_EQ(t.Loc(), GetLocation(7200));  // the shared +02:00 zone
  EXPECT_EQ(t.Loc()->Name(), "");

  // The session zone is used when it has that offset at that instant.
  auto berlin = sql::Location::Load("Europe/Berlin").value();
  // Berlin moved to summer time on 28 March 2021, so +02 fits the zone on 30 March. On 30 January
  // it stood at +01, and the fixed +02:00 zone is used instead.
  EXPECT_EQ(parse("2021-03-30 12:34:56.789+02", berlin).Loc(), berlin);
  EXPECT_EQ(parse("2021-01-30 12:34:56.789+02", berlin).Loc(), GetLocation(7200));

  auto bc = parse("0044-03-15 BC");
  EXPECT_EQ(bc.Fields().year, -43);
  // The year is turned back as 1 - (-43) = 44, and BC goes after the zone.
  EXPECT_EQ(FormatTimestamp(bc), "0044-03-15 00:00:00Z BC");

  // The digits are scaled to nanoseconds: 1234567 has seven, so it is multiplied by 100.
  EXPECT_EQ(parse("2021-03-30 12:34:56.1234567").Nanosecond(), 123'456'700);
  EXPECT_EQ(parse("2021-03-30 12:34:56.1234567891").Nanosecond(), 0);
  EXPECT_EQ(parse("2021-03-30").String(), "2021-03-30 00:00:00 +0000 +0000");
  EXPECT_EQ(parse("2021-03-30").Loc(), GetLocation(0));

  auto odd = parse("1900-01-01 00:00:00-04:56:02");
  // The minus covers all three parts: -(14400 + 3360 + 2) = -17762. The formatter prints the
  // seconds part again because it is not zero.
  EXPECT_EQ(odd.Offset(), -(4 * 3600 + 56 * 60 + 2));
  EXPECT_EQ(FormatTimestamp(odd), "1900-01-01 00:00:00-04:56:02");
  EXPECT_EQ(parse("2021-06-01 01:02:03+05:30").Offset(), 5 * 3600 + 30 * 60);
  EXPECT_EQ(parse("12021-06-01 01:02:03+00").Fields().year, 12021);
}

TEST(Timestamp, RejectsWhatIsNotATimestamp) {
  EXPECT_EQ(parseErr("2021-03-30 12:34:56xyz"), "expected end of input, got xyz");
  EXPECT_EQ(parseErr("20210330"), "invalid timestamp");
  EXPECT_EQ(parseErr(""), "invalid timestamp");
  // The message gives bytes as decimal codes and positions from zero: 45 is '-', 47 is '/', 32 is
  // a space and 84 is 'T'.
  EXPECT_EQ(parseErr("2021-03/30"), "expected '45' at position 7; got '47'");
  EXPECT_EQ(parseErr("2021-03-30T12:34:56"), "expected '32' at position 10; got '84'");
  EXPECT_EQ(parseErr("2021-aa-30"), "expected number; got '2021-aa-30'");
  EXPECT_EQ(parseErr("2021-03-30 12:34"), "invalid timestamp");
  EXPECT_EQ(parseErr("-"), "expected number; got '-'");
  // Absurd years cannot come from a server; no calendar overflow for them.
  EXPECT_EQ(parseErr("9223372036854775807-01-01"), "invalid timestamp");
  // Nor for a fraction of any length (the undefined-behaviour checks watch
  // the sums): too many digits for a number.
  EXPECT_EQ(parseErr("2021-03-30 12:34:56.12345678901234567890123+02"),
            "expected number; got '2021-03-30 12:34:56.12345678901234567890123+02'");
  // The decoder raises the parser's text as it is; infinities stay bytes.
  sql::Value v;
  try {
    Decode(ParameterStatus{}, "2021-13", 1114, 0, &v);
    // Reached only if Decode accepts the text, which would otherwise go unnoticed.
    FAIL();
  } catch (const Failure& f) {
    EXPECT_EQ(f.error().text(), "invalid timestamp");
  }
  Decode(ParameterStatus{}, "infinity", 1184, 0, &v);
  EXPECT_EQ(std::get<sql::Bytes>(v), sql::Bytes({'i', 'n', 'f', 'i', 'n', 'i', 't', 'y'}));
  sql::NullTime nt;
  // Scanning the infinity succeeds but leaves Valid false, so through NullTime it looks the same
  // as a null.
  ASSERT_TRUE(nt.Scan(v));
  EXPECT_FALSE(nt.Valid);
}

TEST(Timestamp, FormatsAsTheServerReads) {
  struct Case {
    sql::Time t;
    std::string want;
  } cases[] = {
      {sql::Time::Date(2021, 3, 30, 12, 34, 56, 500'000'000, sql::Location::Fixed("", 7200)),
       "2021-03-30 12:34:56.5+02:00"},
      {sql::Time::Date(2021, 3, 30, 10, 34, 56, 500'000'000, sql::Location::UTC()),
       "2021-03-30 10:34:56.5Z"},
      {sql::Time::Date(0, 1, 1, 0, 0, 0, 0, sql::Location::UTC()), "0001-01-01 00:00:00Z BC"},
      {sql::Time::Date(-1, 1, 1, 0, 0, 0, 0, sql::Location::UTC()), "0002-01-01 00:00:00Z BC"},
      // 29 February of 1 BC (year 0, a leap year) moves to year 1, which has
      // none: 1 March.
      {sql::Time::Date(0, 2, 29, 0, 0, 0, 0, sql::Location::UTC()), "0001-03-01 00:00:00Z BC"},
      {sql::Time::Date(2021, 1, 1, 0, 0, 0, 1, sql::Location::Fixed("", -3 * 3600 - 1800)),
       "2021-01-01 00:00:00.000000001-03:30"},
      {sql::Time::Date(12345, 1, 1, 0, 0, 0, 0, sql::Location::UTC()), "12345-01-01 00:00:00Z"},
  };
  // For years up to 0 the printed year is 1 - year: 0 gives 0001 BC and -1 gives 0002 BC. A
  // fraction loses its trailing zeros, so 500,000,000 ns prints as .5, while 1 ns needs all nine
  // digits. UTC prints Z, other zones a signed offset.
  for (const auto& c : cases) EXPECT_EQ(FormatTimestamp(c.t), c.want);
}

TEST(TimeOfDay, Table) {
  // Success and failure both come back as text, so one list of comparisons covers them.
  auto tod = [](std::string_view s, bool zone) {
    try {
      return ParseTimeOfDay(s, zone).String();
    } catch (const Failure& f) {
      return f.error().text();
    }
  };
  EXPECT_EQ(tod("13:45:30", false), "0000-01-01 13:45:30 +0000 UTC");
  EXPECT_EQ(tod("13:45:30.25", false), "0000-01-01 13:45:30.25 +0000 UTC");
  // Hour 24 is accepted as the end of the day and becomes midnight of 2 January, with or without
  // seconds. It must be exact: the half second further down is refused as out of range.
  EXPECT_EQ(tod("24:00:00", false), "0000-01-02 00:00:00 +0000 UTC");
  EXPECT_EQ(tod("24:00", false), "0000-01-02 00:00:00 +0000 UTC");
  EXPECT_EQ(tod("24:00:00.000", false), "0000-01-02 00:00:00 +0000 UTC");
  EXPECT_EQ(tod("24:00:00+05", true), "0000-01-02 00:00:00 +0500 +0500");
  EXPECT_EQ(tod("13:45:30+05:30", true), "0000-01-01 13:45:30 +0530 +0530");
  EXPECT_EQ(tod("13:45:30-02", true), "0000-01-01 13:45:30 -0200 -0200");
  // An offset of whole seconds, as the server prints a local mean time's.
  auto offset = [](std::string_view s) -> std::optional<int32_t> {
    try {
      return ParseTimeOfDay(s, true).Offset();
    } catch (const Failure&) {
      return std::nullopt;
    }
  };
  // The first 19 characters are date and time. How String prints an offset with seconds is left
  // open here, and the offset is checked as a number next.
  EXPECT_EQ(tod("12:00:00+05:30:15", true).substr(0, 19), "0000-01-01 12:00:00");
  EXPECT_EQ(offset("12:00:00+05:30:15"), 5 * 3600 + 30 * 60 + 15);
  EXPECT_EQ(tod("24:00:00-00:00:45", true).substr(0, 19), "0000-01-02 00:00:00");
  EXPECT_EQ(offset("24:00:00-00:00:45"), -45);
  EXPECT_EQ(tod("12:00:00+05:30:1x", true), "pq: decode: parsing time \"12:00:00+05:30:1x\": expected zone offset");
  // Offset seconds stop at 59; a 60 is not carried into the minutes.
  EXPECT_EQ(tod("12:00:00+05:30:60", true), "pq: decode: parsing time \"12:00:00+05:30:60\": zone offset out of range");
  EXPECT_EQ(tod("12:00:00+05:30:15:00", true),
            "pq: decode: parsing time \"12:00:00+05:30:15:00\": extra text: \":00\"");
  EXPECT_EQ(tod("24:00:00.5", false), "pq: decode: parsing time \"24:00:00.5\": hour out of range");
  EXPECT_EQ(tod("13:45", false), "pq: decode: parsing time \"13:45\": expected hh:mm:ss");
  EXPECT_EQ(tod("13:45:30x", false), "pq: decode: parsing time \"13:45:30x\": extra text: \"x\"");
  // A short time-with-zone must not be indexed from its end.
  EXPECT_EQ(tod("1", true), "pq: decode: parsing time \"1\": value too short");
  EXPECT_EQ(tod("", true), "pq: decode: parsing time \"\": value too short");
  // The same text is valid without a zone, so the flag makes the offset mandatory.
  EXPECT_EQ(tod("13:45:30", true), "pq: decode: parsing time \"13:45:30\": expected zone offset");
}

// ---- Against the server ------------------------------------------------------

// "seconds.micros" of extract(epoch ...) into whole seconds and nanoseconds.
void epochParts(const std::string& s, int64_t* sec, int64_t* nsec) {
  // The sign is taken from the text because the whole part of "-0.5" converts to 0 and would lose
  // it.
  bool neg = !s.empty() && s[0] == '-';
  std::string t = neg ? s.substr(1) : s;
  auto dot = t.find('.');
  int64_t whole = std::stoll(t.substr(0, dot));
  int64_t frac = 0;
  if (dot != std::string::npos) {
    std::string f = t.substr(dot + 1);
    // Padding on the right to nine digits turns a decimal fraction into nanoseconds: "000001"
    // becomes "000001000", which is 1000.
    f.resize(9, '0');
    frac = std::stoll(f);
  }
  // Nanoseconds count forward from the second below, also before 1970. So "-1.25" becomes second
  // -2 and 750,000,000 ns; a negative value without a fraction needs no such shift.
  if (neg) {
    whole = -whole;
    if (frac != 0) {
      whole -= 1;
      frac = 1'000'000'000 - frac;
    }
  }
  *sec = whole;
  *nsec = frac;
}

// The server prints each value in the session zone; the parse of that text
// must be the same instant, and the formatted instant must read back equal.
// (psql 15 prints the results of every statement of one -c text, so one run
// covers all zones.)
TEST(TimestampServer, SameInstantsAsTheServerInSeveralZones) {
  PQTEST_NEED_FIXTURE();
  const char* zones[] = {"UTC", "Europe/Berlin", "America/St_Johns", "Asia/Kolkata",
                         "Pacific/Chatham", "Europe/Amsterdam", "America/New_York"};
  const char* values[] = {
      "2021-03-30 12:34:56.789+02", "2021-03-28 01:30:00+00",  "2021-10-31 00:30:00+00",
      "2021-10-31 01:30:00+00",    "0044-03-15 12:00:00+00 BC", "4713-01-01 00:00:00+00 BC",
      "1900-01-01 00:00:00+00",    "1883-11-18 12:00:00+00",  "1999-12-31 23:59:59.999999+00",
      "2000-02-29 00:00:00.5+00",  "294276-12-31 23:59:59+00", "1970-01-01 00:00:00.000001+00",
      "2038-01-19 03:14:08.1+00",  "0001-01-01 00:00:00+00",   "1000-06-15 11:11:11.11+00"};
  // Each zone yields 15 values and two infinities, 17 lines.
  const size_t per_zone = std::size(values) + 2;
  std::string select =
      "select v::timestamptz::text, extract(epoch from v::timestamptz)::text from (values ";
  for (size_t i = 0; i < std::size(values); ++i) {
    select += core::Sprintf("%s('%s')", i ? "," : "", values[i]);
  }
  // The infinities come last, so that an index past the values array identifies them below.
  select += ", ('infinity'), ('-infinity')) x(v);";
  std::string sql = "set datestyle = 'ISO, MDY';";
  for (const char* zone : zones) sql += core::Sprintf("set timezone = '%s';", zone) + select;
  auto out = pqtest::Psql(sql);
  ASSERT_TRUE(out);
  // Lines are found by z * per_zone + i, so one line too many or too few would pair values with
  // the wrong zone.
  ASSERT_EQ(out->size(), per_zone * std::size(zones));

  std::string back = "select ";
  for (size_t z = 0; z < std::size(zones); ++z) {
    auto loc = sql::Location::Load(zones[z]).value();
    ParameterStatus ps{150000, loc};
    for (size_t i = 0; i < per_zone; ++i) {
      const std::string& line = (*out)[z * per_zone + i];
      auto bar = line.find('|');
      std::string text = line.substr(0, bar), epoch = line.substr(bar + 1);
      sql::Value v;
      Decode(ps, text, 1184, 0, &v);
      if (i >= std::size(values)) {
        EXPECT_TRUE(std::holds_alternative<sql::Bytes>(v)) << text;  // the infinities
        // Infinities are left out of the second query, as there is no sql::Time to format.
        continue;
      }
      const auto& t = std::get<sql::Time>(v);
      int64_t sec = 0, nsec = 0;
      epochParts(epoch, &sec, &nsec);
      EXPECT_EQ(t.UnixSeconds(), sec) << zones[z] << " " << text;
      EXPECT_EQ(t.Nanosecond(), nsec) << zones[z] << " " << text;
      // In the session zone whenever its offset matches (always, here).
      EXPECT_EQ(t.Loc(), loc) << zones[z] << " " << text;
      // "select " has 7 characters, so a longer string means an earlier item and calls for a
      // comma; testing i would fail at the start of each later zone. The right-hand text carries
      // its own offset, so the session zone of this run does not affect the answer.
      back += core::Sprintf("%s('%s'::timestamptz = '%s'::timestamptz)", back.size() > 7 ? "," : "",
                            FormatTimestamp(t), values[i]);
    }
  }
  auto eq = pqtest::Psql(back);
  ASSERT_TRUE(eq && eq->size() == 1) << back;
  std::string all_true = "t";
  // One answer for each finite value in each zone: 15 * 7 = 105.
  for (size_t i = 1; i < std::size(values) * std::size(zones); ++i) all_true += "|t";
  EXPECT_EQ((*eq)[0], all_true) << back;
}

TEST(TimestampServer, DatesTimestampsAndTimesAsTheServerPrintsThem) {
  PQTEST_NEED_FIXTURE();
  auto out = pqtest::Psql(
      "select '0044-03-15 BC'::date::text, '2021-03-30 12:34:56.5'::timestamp::text,"
      " '0001-01-01 00:00:00 BC'::timestamp::text, '24:00'::time::text,"
      " '13:45:30.25+05:30'::timetz::text, '01:02:03-02'::timetz::text",
      {{"PGTZ", "UTC"}});
  ASSERT_TRUE(out && out->size() == 1);
  std::vector<std::string> f;
  std::string line = (*out)[0];
  for (size_t p = 0;;) {
    auto bar = line.find('|', p);
    // For the last field bar is npos; npos - p is still far beyond the line, and substr stops at
    // its end.
    f.push_back(line.substr(p, bar - p));
    if (bar == std::string::npos) break;
    p = bar + 1;
  }
  ASSERT_EQ(f.size(), 6u);
  // One slot serves the decodes in turn, so each result must be read before the next call replaces
  // it.
  sql::Value v;
  Decode(ParameterStatus{}, f[0], 1082, 0, &v);
  EXPECT_EQ(std::get<sql::Time>(v).Fields().year, -43);
  Decode(ParameterStatus{}, f[1], 1114, 0, &v);
  EXPECT_EQ(FormatTimestamp(std::get<sql::Time>(v)), "2021-03-30 12:34:56.5Z");
  Decode(ParameterStatus{}, f[2], 1114, 0, &v);
  EXPECT_EQ(FormatTimestamp(std::get<sql::Time>(v)), "0001-01-01 00:00:00Z BC");
  Decode(ParameterStatus{}, f[3], 1083, 0, &v);
  // The server prints this time as 24:00:00, which lands on the next day as in the table test.
  EXPECT_EQ(std::get<sql::Time>(v).String(), "0000-01-02 00:00:00 +0000 UTC");
  Decode(ParameterStatus{}, f[4], 1266, 0, &v);
  EXPECT_EQ(std::get<sql::Time>(v).String(), "0000-01-01 13:45:30.25 +0530 +0530");
  Decode(ParameterStatus{}, f[5], 1266, 0, &v);
  EXPECT_EQ(std::get<sql::Time>(v).Offset(), -7200);
}

}  // namespace
}  // namespace pq
