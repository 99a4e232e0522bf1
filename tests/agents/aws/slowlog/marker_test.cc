// marker_test.cc: markers, their checked increment, the listing order, the
// portion decoding (absent versus empty data) and the truncation repair.
#include <gtest/gtest.h>

#include <climits>
#include <optional>

#include "agents/aws/slowlog/slowlog.h"

namespace agents::aws::slowlog {
namespace {

TEST(IncrementMarker, Table) {
  std::string max = "7:" + std::to_string(INT64_MAX - 10);
  struct Case {
    std::string marker;
    int64_t n;
    bool ok;
    std::string want;
  } cases[] = {
      {"3:100", 1024, true, "3:1124"},
      {"db.log:0", 5, true, "db.log:5"},
      {"", 1024, false, ""},
      {"0", 1024, false, "0"},  // the beginning of a file has no offset to move
      {"a:b", 1, false, "a:b"},
      {"a:1:2", 1, false, "a:1:2"},
      {max, 10, true, "7:" + std::to_string(INT64_MAX)},
      {max, 11, false, max},  // would overflow: refused, never wrapped
      {"a:-5", 5, true, "a:0"},
  };
  for (const auto& c : cases) {
    std::string m = c.marker;
    EXPECT_EQ(incrementMarker(m, c.n), c.ok) << c.marker;
    EXPECT_EQ(m, c.want) << c.marker;
  }
}

TEST(ParseMarker, Errors) {
  EXPECT_EQ(*ParseMarker("12:345"), (FileIndex{"12", 345}));
  EXPECT_EQ(ParseMarker("17").error().text(), R"(Marker format not recognized ("17"))");
  EXPECT_EQ(ParseMarker("a:b:c").error().text(), R"(Marker format not recognized ("a:b:c"))");
  EXPECT_EQ(ParseMarker("a:x1").error().text(), R"(ParseInt parsing "x1": invalid syntax (a:x1))");
  EXPECT_EQ(ParseMarker("a:99999999999999999999").error().text(),
            R"(ParseInt parsing "99999999999999999999": value out of range (a:99999999999999999999))");
  EXPECT_EQ(wrapError("p: ", core::Error("e"), {"x", "y"}).text(), "p: e (x) (y)");
}

// Two files last written at 10:00 (names of 30 and 28 characters) and one
// at 09:00: the shorter name of the two newest comes first.
TEST(OrderLogFiles, NewestFirstShorterNameOnTies) {
  std::string n30 = "postgresql.log." + std::string(15, 'a');
  std::string n28 = "postgresql.log." + std::string(13, 'b');
  ASSERT_EQ(n30.size(), 30u);
  ASSERT_EQ(n28.size(), 28u);
  std::string old = "error/postgresql.log.2024-01-01-09";
  int64_t ten = 1'704'103'200'000, nine = ten - 3'600'000;
  std::vector<LogFile> files = {{old, nine, 1}, {n30, ten, 1}, {n28, ten, 1}};
  OrderLogFiles(files);
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[0].name, n28);
  EXPECT_EQ(files[1].name, n30);
  EXPECT_EQ(files[2].name, old);
  Listing l = ListingOf(files);
  EXPECT_EQ(l.key, n28 + "|" + n30 + "|" + old);
  EXPECT_EQ(l.newest, n28);
  EXPECT_EQ(l.last_written, core::WallTime(std::chrono::seconds(ten / 1000)));
  // A time past the clock's years (the answer's number may be anything) is
  // held at its end, not wrapped round.
  files[0].last_written_ms = INT64_MAX;
  EXPECT_EQ(ListingOf(files).last_written, core::WallTime::max());
  files[0].last_written_ms = INT64_MIN;
  EXPECT_EQ(ListingOf(files).last_written, core::WallTime::min());
}

::aws::XmlAnswer xml(const std::string& s) {
  ::aws::XmlAnswer x;
  EXPECT_TRUE(x.doc().load_string(s.c_str()));
  return x;
}

TEST(DecodePortion, AbsentAndEmptyData) {
  auto ok = DecodePortion(xml("<R><DownloadDBLogFilePortionResult><LogFileData></LogFileData>"
                              "<AdditionalDataPending>false</AdditionalDataPending><Marker>1:5</Marker>"
                              "</DownloadDBLogFilePortionResult></R>"));
  ASSERT_TRUE(ok.ok()) << ok.error().text();
  EXPECT_EQ(ok->data, "");
  EXPECT_EQ(ok->marker, "1:5");
  struct Case {
    std::string body, error;
  } cases[] = {
      {"<R/>", "result is nil"},
      {"<R><DownloadDBLogFilePortionResult><AdditionalDataPending>false</AdditionalDataPending>"
       "<Marker>1:5</Marker></DownloadDBLogFilePortionResult></R>", "LogFileData is nil"},
      {"<R><DownloadDBLogFilePortionResult><LogFileData>x</LogFileData><Marker>1:5</Marker>"
       "</DownloadDBLogFilePortionResult></R>", "AdditionalDataPending is nil"},
      {"<R><DownloadDBLogFilePortionResult><LogFileData>x</LogFileData>"
       "<AdditionalDataPending>true</AdditionalDataPending></DownloadDBLogFilePortionResult></R>", "Marker is nil"},
  };
  for (const auto& c : cases) {
    auto r = DecodePortion(xml(c.body));
    ASSERT_FALSE(r.ok()) << c.body;
    EXPECT_EQ(r.error().text(), c.error);
  }
  std::string big = "<R><DownloadDBLogFilePortionResult><LogFileData>" + std::string(kMaxPortionBytes + 1, 'a') +
                    "</LogFileData><AdditionalDataPending>true</AdditionalDataPending><Marker>1:5</Marker>"
                    "</DownloadDBLogFilePortionResult></R>";
  EXPECT_FALSE(DecodePortion(xml(big)).ok()) << "a portion over the cap is refused";
}

// AdditionalDataPending in each form an XML boolean takes; anything else is
// refused.
TEST(DecodePortion, PendingAsAnyXmlBoolean) {
  struct Case {
    std::string flag;
    std::optional<bool> pending;  // none: refused
  } cases[] = {{"true", true}, {"false", false}, {"1", true}, {"0", false}, {" true\n", true},
               {"\tfalse ", false}, {"yes", std::nullopt}, {"TRUE", std::nullopt}, {"", std::nullopt}};
  for (const auto& c : cases) {
    auto r = DecodePortion(xml("<R><DownloadDBLogFilePortionResult><LogFileData>a\n</LogFileData>"
                               "<AdditionalDataPending>" + c.flag + "</AdditionalDataPending><Marker>1:5</Marker>"
                               "</DownloadDBLogFilePortionResult></R>"));
    if (!c.pending) {
      EXPECT_FALSE(r.ok()) << c.flag;
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.flag << ": " << r.error().text();
    EXPECT_EQ(r->pending, *c.pending) << c.flag;
  }
}

// Every single corrupted byte of good answers gives a value or an error.
TEST(Decoders, CorruptBytes) {
  const std::string portion =
      "<R><DownloadDBLogFilePortionResult><LogFileData>a\nb\n</LogFileData><AdditionalDataPending>true"
      "</AdditionalDataPending><Marker>1:5</Marker></DownloadDBLogFilePortionResult></R>";
  const std::string page =
      "<R><DescribeDBLogFilesResult><DescribeDBLogFiles><DescribeDBLogFilesDetails><LastWritten>17"
      "</LastWritten><LogFileName>a</LogFileName><Size>3</Size></DescribeDBLogFilesDetails>"
      "</DescribeDBLogFiles><Marker>m</Marker></DescribeDBLogFilesResult></R>";
  for (const std::string* good : {&portion, &page}) {
    for (size_t i = 0; i < good->size(); ++i) {
      for (char c : {'\0', '<', '>', '\xff', ':'}) {
        std::string bad = *good;
        bad[i] = c;
        ::aws::XmlAnswer x;
        if (!x.doc().load_buffer(bad.data(), bad.size()) || !x.Root()) continue;
        if (auto p = DecodePortion(x)) (void)ParseMarker(p->marker);
        if (auto l = DecodeListingPage(x)) {
          OrderLogFiles(l->files);
          (void)ListingOf(l->files);
        }
      }
    }
  }
}

// Previous offset 1000, 499 bytes kept: the next download starts at 1500,
// where the cut line begins.
TEST(RepairTruncated, MovesTheMarkerPastTheKeptData) {
  std::string kept(499, 'k');
  std::string data = kept + "\nthe cut li" + std::string(kTruncatedNotice);
  std::string marker = "4:1600";
  FileIndex cur{"4", 1600}, prev{"4", 1000};
  EXPECT_TRUE(RepairTruncated(data, marker, cur, prev));
  EXPECT_EQ(data, kept);
  EXPECT_EQ(marker, "4:1500");
  EXPECT_EQ(cur.markerIdx, 1500);
  // Another file before, or no known start: the data is cut, the marker stays.
  for (std::optional<FileIndex> p : {std::optional<FileIndex>(FileIndex{"3", 1000}),
                                     std::optional<FileIndex>()}) {
    data = kept + "\nx" + std::string(kTruncatedNotice);
    marker = "4:1600";
    cur = {"4", 1600};
    EXPECT_TRUE(RepairTruncated(data, marker, cur, p));
    EXPECT_EQ(data, kept);
    EXPECT_EQ(marker, "4:1600");
  }
  // From the file's beginning (marker "0"): the cut line starts at 500.
  data = kept + "\nx" + std::string(kTruncatedNotice);
  marker = "4:600";
  cur = {"4", 600};
  EXPECT_TRUE(RepairTruncated(data, marker, cur, FileIndex{"4", 0}));
  EXPECT_EQ(data, kept);
  EXPECT_EQ(marker, "4:500");
  data = "no notice\n";
  EXPECT_FALSE(RepairTruncated(data, marker, cur, prev));
  EXPECT_EQ(data, "no notice\n");
}

// A portion ending inside a line keeps its whole lines and the marker goes
// back to the unfinished line's start; anything it cannot place stays as it came.
TEST(HoldPartialLine, Table) {
  struct Case {
    const char* name;
    std::string data;
    std::optional<FileIndex> start;
    FileIndex current;
    std::string want_data, want_marker;
    size_t want_held;
  };
  const Case cases[] = {
      {"whole lines", "a\nb\n", FileIndex{"4", 10}, {"4", 14}, "a\nb\n", "4:14", 0},
      {"unfinished last line", "a\nbc", FileIndex{"4", 10}, {"4", 14}, "a\n", "4:12", 2},
      {"only an unfinished line", "abc", FileIndex{"4", 10}, {"4", 13}, "", "4:10", 3},
      {"from the beginning", "a\nbc", FileIndex{"4", 0}, {"4", 4}, "a\n", "4:2", 2},
      {"start unknown", "a\nbc", std::nullopt, {"4", 14}, "a\nbc", "4:14", 0},
      {"another file", "a\nbc", FileIndex{"3", 10}, {"4", 4}, "a\nbc", "4:4", 0},
      {"marker not after the data", "a\nbc", FileIndex{"4", 10}, {"4", 20}, "a\nbc", "4:20", 0},
      {"empty", "", FileIndex{"4", 10}, {"4", 10}, "", "4:10", 0},
  };
  for (const Case& c : cases) {
    std::string data = c.data;
    FileIndex cur = c.current;
    std::string marker = cur.fileID + ":" + std::to_string(cur.markerIdx);
    EXPECT_EQ(HoldPartialLine(data, marker, cur, c.start), c.want_held) << c.name;
    EXPECT_EQ(data, c.want_data) << c.name;
    EXPECT_EQ(marker, c.want_marker) << c.name;
    EXPECT_EQ(cur.fileID + ":" + std::to_string(cur.markerIdx), c.want_marker) << c.name;
  }
}

}  // namespace
}  // namespace agents::aws::slowlog
