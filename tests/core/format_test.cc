// format_test.cc: the formatter's verbs, flags, widths and fault forms, on the
// formats the system's messages actually use.
#include "core/format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <unordered_map>
#include <vector>

#include "core/timefmt.h"

namespace demo {

// Holds the formatter to exact text, for built-in values as well as for the three small types
// declared here, which reach it by different routes: a record through overloads beside it, a text
// through its String() method, and a bare enum. The large tables format their texts while they are
// being built and compare them afterwards in a loop, so a row is just a finished string and the
// string it should be. Later tests cover Sprint spacing, error wrapping, float forms and local
// time. The time tests change the TZ variable of the whole process, so each change is followed by
// a reload and each test ends by unsetting it.
struct State {
  std::string name;
  int64_t count;
  bool ok;
};
// Record receives the type name, then each field with its label, and picks the parts the verb asks
// for. For State{"x", 3, true}, %v gives {x 3 true}, %+v adds the labels as in {Name:x Count:3
// Ok:true}, and %#v also writes the type name and quotes the text. The labels are literals, not
// taken from the member names, and they appear in the order passed here. A width applies to each
// field on its own: %6v pads x, 3 and true separately.
void FormatValue(core::FmtState& st, const State& s) {
  st.Record("demo.State", core::Field("Name", s.name), core::Field("Count", s.count),
            core::Field("Ok", s.ok));
}
// The pointer is unnamed and unread; its type alone selects this overload, so no State is needed
// to ask for the name. This supplies the text %T expects, and it must be kept equal to the name
// given to Record, because the table expects demo.State from both %T and %#v.
const char* FormatTypeName(const State*) { return "demo.State"; }

// %v, %s and %q all write the result of String(), and flags then treat it like any other text:
// %-4.3s first cuts "named!" to "nam" and then pads it on the right to "nam ".
struct Named {
  std::string String() const { return "named!"; }
};

// Has no text form of its own, so both %v and %d write the underlying number. The explicit value 2
// makes that visible, since a first enumerator would otherwise be 0.
enum class Color { kRed = 2 };

}  // namespace demo

namespace {

using core::Sprintf;

// Both members own their text, so a row stays valid after the temporaries passed to the formatter
// are gone. The float table further down uses this type too.
struct Case {
  std::string got;
  std::string want;
};

// One table: each row is a formatted text and the exact text expected.
TEST(FormatTest, Table) {
  // A variable rather than a literal, so that one row passes a named 64-bit integer to %d.
  const int64_t big = 1234567;
  // Has eight hex digits, so %016x must add eight zeros in front. It is also above the largest
  // signed 32-bit value, so narrowing it to int would change the output.
  const uint64_t id = 0xdeadbeefULL;
  // Rows worth tracing: a width of -3 taken through %*d means left-justify in 3, giving "5" and
  // two blanks. A precision of zero writes the integer 0 as nothing. Widths count characters, not
  // bytes: the accented three-character text takes five bytes, yet %4s adds one blank. An
  // unordered_map comes out sorted by key, so its row does not depend on hash order. The string
  // holding a zero byte is given its length, as a plain literal would end there. A mismatched verb
  // or argument count yields marked text instead of a failure, as in %!d(string=abc).
  const std::vector<Case> cases = {
      // Plain verbs, the bulk of all messages.
      {Sprintf("%s %d %v", "abc", 42, 7), "abc 42 7"},
      {Sprintf("%d|%d|%d", int8_t{-5}, int64_t{-9223372036854775807 - 1},
               uint64_t{18446744073709551615ULL}),
       "-5|-9223372036854775808|18446744073709551615"},
      {Sprintf("%v %t %t", true, false, true), "true false true"},
      {Sprintf("100%%"), "100%"},
      {Sprintf("%5d|%-5d|%05d|%+d|% d", 42, 42, -42, 42, 42), "   42|42   |-0042|+42| 42"},
      {Sprintf("%.3d|%8.3d|%.0d|", 7, -7, 0), "007|    -007||"},
      {Sprintf("%*d|%-*d|%.*f", 4, 1, 4, 2, 2, 3.14159), "   1|2   |3.14"},
      {Sprintf("%*d", -3, 5), "5  "},
      // Hex: query ids are "%016x".
      {Sprintf("%016x", id), "00000000deadbeef"},
      {Sprintf("%x %X %#x %#X %o %#o %b %O", 255, 255, 255, 255, 8, 8, 5, 8),
       "ff FF 0xff 0XFF 10 010 101 0o10"},
      {Sprintf("%x", -255), "-ff"},
      {Sprintf("%#v %#v", 42, uint32_t{42}), "42 0x2a"},
      {Sprintf("host.queries.q.%016x.waits.%016x.%s", uint64_t{1}, uint64_t{2}, "cnt"),
       "host.queries.q.0000000000000001.waits.0000000000000002.cnt"},
      // Characters and code points.
      {Sprintf("%c|%c|%q|%q|%q", 'A', char32_t{0x4E16}, 'x', '\n', '\''),
       "A|\xE4\xB8\x96|'x'|'\\n'|'\\''"},
      {Sprintf("%v %d", 'a', 'a'), "97 97"},
      {Sprintf("%U %#U", char32_t{0x1F600}, char32_t{'A'}), "U+1F600 U+0041 'A'"},
      // Floats.
      {Sprintf("%f %.2f %0.4f %.3f %F", 1.5, 2.346, 0.1, -1.0, 3.0),
       "1.500000 2.35 0.1000 -1.000 3.000000"},
      {Sprintf("%v %v %v %v %v %v", 1e6, 0.1, 1.5e-7, 100.0, 123456789.0, 1e-4),
       "1e+06 0.1 1.5e-07 100 1.23456789e+08 0.0001"},
      {Sprintf("%v %v %v %v", std::numeric_limits<double>::infinity(),
               -std::numeric_limits<double>::infinity(), std::nan(""), -0.0),
       "+Inf -Inf NaN -0"},
      {Sprintf("%e %E %.2e %g %G %.3g", 1234.5678, 1234.5678, 1234.5678, 1234.5678, 1e-10, 1234.5),
       "1.234568e+03 1.234568E+03 1.23e+03 1234.5678 1E-10 1.23e+03"},
      {Sprintf("%8.2f|%-8.2f|%08.2f|%+.1f|% .1f", 3.14159, 3.14159, -3.14159, 2.0, 2.0),
       "    3.14|3.14    |-0003.14|+2.0| 2.0"},
      {Sprintf("%v", 0.1f), "0.1"},
      {Sprintf("%05v", std::numeric_limits<double>::infinity()), " +Inf"},
      {Sprintf("PostgreSQL Server Stall - Duration %.2fs, Severity %.2f", 12.0, 0.756),
       "PostgreSQL Server Stall - Duration 12.00s, Severity 0.76"},
      {Sprintf("(a=%0.4f, b=%0.4f)", 0.5, 1.0 / 3), "(a=0.5000, b=0.3333)"},
      // Texts, widths in characters.
      {Sprintf("[%5s][%-5s][%.2s][%5.1s]", "ab", "ab", "abcdef", "xyz"),
       "[   ab][ab   ][ab][    x]"},
      {Sprintf("[%4s][%.1s]", "\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"),
       "[ \xC3\xA9t\xC3\xA9][\xC3\xA9]"},
      {Sprintf("  -%-27s %q\n", "log-level", "info"),
       "  -log-level" + std::string(27 - 9, ' ') + " \"info\"\n"},
      {Sprintf("%s %v", std::string("str"), std::string_view("view")), "str view"},
      // Quoting.
      {Sprintf("%q", "a\"b\\c\n\t\r"), "\"a\\\"b\\\\c\\n\\t\\r\""},
      {Sprintf("%q", std::string("\x00\x7f\x01", 3)), "\"\\x00\\x7f\\x01\""},
      {Sprintf("%q", "nb\xC2\xA0sp"), "\"nb\\u00a0sp\""},
      {Sprintf("%q", "bad\xff\xfe"), "\"bad\\xff\\xfe\""},
      {Sprintf("%q %+q", "h\xC3\xA9", "h\xC3\xA9"), "\"h\xC3\xA9\" \"h\\u00e9\""},
      {Sprintf("%#q %#q", "plain", "has`tick"), "`plain` \"has`tick\""},
      {Sprintf("%8q|%-8q|%.2q", "ab", "ab", "abcd"), "    \"ab\"|\"ab\"    |\"ab\""},
      {Sprintf("%q", "\xF0\x9F\x98\x80"), "\"\xF0\x9F\x98\x80\""},
      {Sprintf("%q", "\xEF\xBB\xBF"), "\"\\ufeff\""},
      // Hex of texts and bytes.
      {Sprintf("%x %X % x %#x", "hi", "hi", "hi", "hi"), "6869 6869 68 69 0x6869"},
      {Sprintf("%x %s %v %d", std::vector<uint8_t>{1, 0xab}, std::vector<uint8_t>{'o', 'k'},
               std::vector<uint8_t>{1, 2}, std::vector<uint8_t>{3}),
       "01ab ok [1 2] [3]"},
      {Sprintf("%#v", std::vector<uint8_t>{1, 16}), "[]uint8{0x1, 0x10}"},
      // %v, %+v, %#v of records, lists, maps.
      {Sprintf("%v", demo::State{"x", 3, true}), "{x 3 true}"},
      {Sprintf("%+v", demo::State{"x", 3, true}), "{Name:x Count:3 Ok:true}"},
      {Sprintf("%#v", demo::State{"x", 3, true}), "demo.State{Name:\"x\", Count:3, Ok:true}"},
      {Sprintf("%T", demo::State{}), "demo.State"},
      {Sprintf("%v %q %#v", std::vector<std::string>{"a", "b"}, std::vector<std::string>{"a"},
               std::vector<std::string>{"a", "b"}),
       "[a b] [\"a\"] []string{\"a\", \"b\"}"},
      {Sprintf("%v %v", std::vector<int>{}, std::vector<double>{1.5, 2}), "[] [1.5 2]"},
      {Sprintf("%3d", std::vector<int>{1, 2}), "[  1   2]"},
      {Sprintf("%v", std::map<std::string, int>{{"b", 2}, {"a", 1}}), "map[a:1 b:2]"},
      {Sprintf("%v", std::unordered_map<int, std::string>{{3, "c"}, {1, "a"}, {2, "b"}}),
       "map[1:a 2:b 3:c]"},
      {Sprintf("%#v", std::map<std::string, std::string>{{"user", "u"}, {"password", "*"}}),
       "map[string]string{\"password\":\"*\", \"user\":\"u\"}"},
      {Sprintf("%v", std::vector<demo::State>{{"a", 1, false}}), "[{a 1 false}]"},
      // Absent values, optionals, pointers.
      {Sprintf("%v %v %v %v", nullptr, std::nullopt, std::optional<int>(), std::optional<int>(5)),
       "<nil> <nil> <nil> 5"},
      {Sprintf("%d %s", nullptr, std::optional<std::string>()), "%!d(<nil>) %!s(<nil>)"},
      {Sprintf("%p %v", static_cast<const int*>(nullptr), static_cast<const int*>(nullptr)),
       "0x0 <nil>"},
      {Sprintf("%p", reinterpret_cast<const int*>(0xc0ffee)), "0xc0ffee"},
      {Sprintf("%s", static_cast<const char*>(nullptr)), "%!s(<nil>)"},
      // Errors and %w.
      {Sprintf("failed: %v / %s / %q", core::Error("boom"), core::Error("boom"),
               core::Error("boom")),
       "failed: boom / boom / \"boom\""},
      {Sprintf("%d", core::Error("boom")), "%!d(core.Error=boom)"},
      // Durations and own types.
      {Sprintf("%v %s %d", std::chrono::seconds(80), std::chrono::milliseconds(1500),
               std::chrono::microseconds(2)),
       "1m20s 1.5s 2000"},
      {Sprintf("[%8v]", std::chrono::milliseconds(500)), "[   500ms]"},
      {Sprintf("%v %s %q", demo::Named{}, demo::Named{}, demo::Named{}),
       "named! named! \"named!\""},
      {Sprintf("[%8v][%-4.3s]", demo::Named{}, demo::Named{}), "[  named!][nam ]"},
      {Sprintf("%6v", demo::State{"x", 3, true}), "{     x      3   true}"},
      {Sprintf("%v %d", demo::Color::kRed, demo::Color::kRed), "2 2"},
      {Sprintf("%v|%q", std::filesystem::path("a"), std::filesystem::path("/x/y")),
       "a|\"/x/y\""},
      // %T of the basic types.
      {Sprintf("%T %T %T %T %T %T %T %T", 1, int64_t{1}, uint8_t{1}, 1.0, true, "s",
               std::string("s"), 1.0f),
       "int int64 uint8 float64 bool string string float32"},
      {Sprintf("%T %T %T", std::vector<int>{}, std::map<std::string, int64_t>{}, nullptr),
       "[]int map[string]int64 <nil>"},
      {Sprintf("%T", core::Error("x")), "core.Error"},
      // Faults are written into the text.
      {Sprintf("%d", "abc"), "%!d(string=abc)"},
      {Sprintf("%s", 5), "%!s(int=5)"},
      {Sprintf("%t", 1), "%!t(int=1)"},
      {Sprintf("%d", 1.5), "%!d(float64=1.5)"},
      {Sprintf("%z", true), "%!z(bool=true)"},
      {Sprintf("%d %s"), "%!d(MISSING) %!s(MISSING)"},
      {Sprintf("%d", 1, 2, "x"), "1%!(EXTRA int=2, string=x)"},
      {Sprintf("x", nullptr), "x%!(EXTRA <nil>)"},
      {Sprintf("%*d", "w", 1), "%!(BADWIDTH)1"},
      {Sprintf("%.*d", "p", 1), "%!(BADPREC)1"},
      {Sprintf("trailing %"), "trailing %!(NOVERB)"},
      {Sprintf("%!", 1), "%!!(int=1)"},
      {Sprintf("%w", 1), "%!w(int=1)"},
      {Sprintf("big %d", big), "big 1234567"},
      // Formats written verbatim from the system's messages.
      {Sprintf("Dial(%t, %s, %s, %s, %s) failed: %s", true, "tcp", "db:5432",
               std::chrono::seconds(60), std::chrono::seconds(80), core::Error("refused")),
       "Dial(true, tcp, db:5432, 1m0s, 1m20s) failed: refused"},
      {Sprintf("Can't EXPLAIN query %s / %016x (%d bytes): %s - %s", "app", uint64_t{255},
               size_t{12}, "42601", "syntax"),
       "Can't EXPLAIN query app / 00000000000000ff (12 bytes): 42601 - syntax"},
      {Sprintf("%s%s with %T: %s%s", "pre ", "dsn", core::Error("e"), "e", " post"),
       "pre dsn with core.Error: e post"},
      {Sprintf("Bad pg-vacuum-events level %q in %q", "bad", "bad:1m"),
       "Bad pg-vacuum-events level \"bad\" in \"bad:1m\""},
      {Sprintf("capturing sample for %016x/%s db=%q len=%d warn=%t error=%t tags=%d",
               uint64_t{0xabc}, "q", "db", 10, false, true, 0),
       "capturing sample for 0000000000000abc/q db=\"db\" len=10 warn=false error=true tags=0"},
      {Sprintf("unknown error: %#v", "text"), "unknown error: \"text\""},
      {Sprintf("%#v %#v %#v", 1.5, true, std::optional<int>()), "1.5 true <nil>"},
  };
  // All formatting is done by now, and EXPECT lets the remaining rows run after a mismatch. The
  // reported row is the zero-based index in the table, so inserting a row shifts the numbers after
  // it.
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(cases[i].got, cases[i].want) << "row " << i;
  }
}

// Sprint puts a blank between two neighbours only when neither is a text. In the first line that
// leaves two blanks, between 1 and 2 and between 3.5 and true, because "c" suppresses the blank on
// both of its sides.
TEST(FormatTest, SprintPutsBlanksOnlyBetweenNonTexts) {
  EXPECT_EQ(core::Sprint("a", "b", 1, 2, "c", 3.5, true), "ab1 2c3.5 true");
  EXPECT_EQ(core::Sprint(), "");
  EXPECT_EQ(core::Sprint(1), "1");
  // A null pointer counts as a non-text here although it is written as a word, so it is separated
  // from the number.
  EXPECT_EQ(core::Sprint(nullptr, 1), "<nil> 1");
  // Sprintln differs in both respects: it separates neighbours even when they are texts, and it
  // ends with a newline, which it writes even for no arguments.
  EXPECT_EQ(core::Sprintln("a", "b", 1), "a b 1\n");
  EXPECT_EQ(core::Sprintln(), "\n");
}

TEST(FormatTest, ErrorfWrapsOnlyUnderW) {
  const core::Error& sentinel = core::ErrTimeout();
  // %w contributes the text of the error and also keeps the error itself reachable, which is what
  // Is looks for.
  core::Error wrapped = core::Errorf("read %s: %w", "x", sentinel);
  EXPECT_EQ(wrapped.text(), "read x: timeout");
  EXPECT_TRUE(wrapped.Is(sentinel));
  // %v writes the same text but does not wrap: a caller must not see through it.
  core::Error plain = core::Errorf("read %s: %v", "x", sentinel);
  // The texts must match those of the wrapped case exactly, so that Is is the one thing telling
  // the two errors apart.
  EXPECT_EQ(plain.text(), "read x: timeout");
  EXPECT_FALSE(plain.Is(sentinel));
  EXPECT_EQ(core::Errorf("no args").text(), "no args");
}

TEST(FormatTest, FormatFloatShortest) {
  const std::vector<Case> cases = {
      {core::FormatFloat(1e6), "1e+06"},
      {core::FormatFloat(0.1), "0.1"},
      {core::FormatFloat(1.5e-7), "1.5e-07"},
      {core::FormatFloat(100), "100"},
      {core::FormatFloat(0), "0"},
      {core::FormatFloat(123456), "123456"},
      {core::FormatFloat(std::numeric_limits<double>::infinity()), "+Inf"},
      {core::FormatFloat(std::nan("")), "NaN"},
      {core::FormatFloat(0.30000000000000004), "0.30000000000000004"},
      {core::FormatFloat(1e21, 'f'), "1000000000000000000000"},
      {core::FormatFloat(1.25, 'f', 1), "1.2"},
      {core::FormatFloat(1.5, 'e'), "1.5e+00"},
      {core::FormatFloat(1e100), "1e+100"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(cases[i].got, cases[i].want) << "row " << i;
  }
}

TEST(FormatTest, TimePointIsLocalWithZone) {
  setenv("TZ", "Asia/Kolkata", 1);  // +0530: a half-hour offset catches minute mistakes
  // setenv changes just the environment; the reload makes the formatter take up the new zone, so
  // the two calls belong together in this order.
  core::ReloadTimeZone();
  // This second is 2023-11-14 22:13:20 in UTC. Adding 5:30 crosses midnight to 03:43:20 on the
  // 15th, so the date must be shifted along with the hour. The 250 milliseconds check the
  // fraction, which is written without its trailing zero as .25.
  auto t = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)) +
           std::chrono::milliseconds(250);
  EXPECT_EQ(core::Sprintf("%v", t), "2023-11-15 03:43:20.25 +0530 IST");
  // Second zero is an ordinary time, not an absent one, and a whole second is written with no
  // fraction at all.
  EXPECT_EQ(core::Sprint(std::chrono::system_clock::time_point(std::chrono::seconds(0))),
            "1970-01-01 05:30:00 +0530 IST");
  std::string stamp;
  // The log stamp has slashes in the date, drops the fraction and the zone, and ends in a blank so
  // that the message can follow directly.
  core::AppendLogStamp(stamp, t);
  EXPECT_EQ(stamp, "2023/11/15 03:43:20 ");
  setenv("TZ", "America/Los_Angeles", 1);
  core::ReloadTimeZone();
  // AppendLogStamp adds to what is there, so without clearing, the first stamp would still stand
  // in front of the second.
  stamp.clear();
  core::AppendLogStamp(stamp, t);  // same second: the cache must not survive a zone change
  EXPECT_EQ(stamp, "2023/11/14 14:13:20 ");
  // TZ belongs to the process, so it is removed and the zone reloaded, or tests running later in
  // the same program would format in Los Angeles time.
  unsetenv("TZ");
  core::ReloadTimeZone();
}

// Each second is its own local reading: across a daylight-saving change
// (the skipped spring hour, the repeated autumn hour, a half-hour zone, a
// zone whose abbreviation is a number) the stamp and the offset follow the
// zone, and the autumn repeat shows in the offset, not in a wrong hour.
TEST(FormatTest, LocalStampsAcrossDaylightSavingChanges) {
  // The instant is given in Unix seconds, which carry no zone, so a row's two texts depend on the
  // zone name alone.
  struct Row {
    const char* zone;
    int64_t unix;
    const char* text;   // %v
    const char* stamp;  // log stamp
  };
  // Apart from the last, rows come in pairs one second apart. In Berlin, 1616893199 reads 01:59:59
  // and the next second 03:00:00; in autumn 02:59:59 is followed by 02:00:00. St. John's falls
  // back from 01:59:59 to 01:00:00 with offsets that end in 30 minutes. Sao Paulo stands alone for
  // its abbreviation, so -03 rightly follows -0300.
  const Row rows[] = {
      {"Europe/Berlin", 1616893199, "2021-03-28 01:59:59 +0100 CET", "2021/03/28 01:59:59 "},
      {"Europe/Berlin", 1616893200, "2021-03-28 03:00:00 +0200 CEST", "2021/03/28 03:00:00 "},
      {"Europe/Berlin", 1635641999, "2021-10-31 02:59:59 +0200 CEST", "2021/10/31 02:59:59 "},
      {"Europe/Berlin", 1635642000, "2021-10-31 02:00:00 +0100 CET", "2021/10/31 02:00:00 "},
      {"America/St_Johns", 1636259399, "2021-11-07 01:59:59 -0230 NDT", "2021/11/07 01:59:59 "},
      {"America/St_Johns", 1636259400, "2021-11-07 01:00:00 -0330 NST", "2021/11/07 01:00:00 "},
      {"America/Sao_Paulo", 1625140800, "2021-07-01 09:00:00 -0300 -03", "2021/07/01 09:00:00 "},
  };
  for (const auto& r : rows) {
    setenv("TZ", r.zone, 1);
    core::ReloadTimeZone();
    const auto t = std::chrono::system_clock::time_point(std::chrono::seconds(r.unix));
    // The offset is checked here because the log stamp has none: after the autumn change the stamp
    // steps back in time, and this text alone shows which of the two readings it is.
    EXPECT_EQ(core::Sprintf("%v", t), r.text) << r.zone << " " << r.unix;
    std::string stamp;
    core::AppendLogStamp(stamp, t);
    EXPECT_EQ(stamp, r.stamp) << r.zone << " " << r.unix;
  }
  unsetenv("TZ");
  core::ReloadTimeZone();
}

}  // namespace
