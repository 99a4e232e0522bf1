// follow_test.cc: the follow loop against a loopback RDS (signatures
// checked) on a fake clock, asserted by the fake's request log and the
// lines queue: first download, following, rotation with the old file's
// tail, a key change on the same file, many files, binary data, truncation,
// throttling, malformed answers and reset requests.
#include <gtest/gtest.h>

#include <algorithm>

#include "agents/aws/slowlog/slowlog.h"
#include "core/task.h"
#include "testlib/fakeaws/aws_cli.h"
#include "testlib/fakeaws/fake_aws.h"
#include "testlib/fakeaws/fake_rds_logs.h"
#include "testlib/logcapture/log_capture.h"

namespace agents::aws::slowlog {
namespace {

using namespace std::chrono_literals;
using testlib::fakeaws::Answer;
using testlib::fakeaws::Call;
using testlib::fakeaws::FakeAws;
using testlib::fakeaws::FakeRdsLogs;
using testlib::fakeaws::QueryError;
using testlib::fakeaws::QueryOk;

constexpr int64_t kStartMs = 1'700'000'000'000;
const std::string kA = "error/postgresql.log.2023-11-14-22";
const std::string kB = "error/postgresql.log.2023-11-14-23";

class FollowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto a = FakeAws::Start();
    ASSERT_TRUE(a.ok());
    aws_ = std::move(*a);
    logs_ = std::make_unique<FakeRdsLogs>(*aws_);
    ::aws::Config cfg;
    cfg.region = "eu-west-1";
    cfg.env = ::aws::Env::Fixed({{"AWS_ENDPOINT_URL_RDS", aws_->Url()}});
    cfg.credentials = ::aws::StaticProvider(
        ::aws::Credentials{testlib::fakeaws::kAccessKey, testlib::fakeaws::kSecretKey, "", {}, "static"});
    rds_ = std::make_unique<::aws::Client>(cfg, ::aws::services::kRDS);
    ::aws::RetryPolicy once;
    once.max_attempts = 1;  // the loop's own retries are under test
    rds_->SetRetryPolicy(once);
  }
  void TearDown() override {
    if (cancel_) cancel_();
    task_.Join();
    EXPECT_TRUE(aws_->Refused().empty());
    // The server may still be answering the download the loop gave up on,
    // from logs_: it stops before logs_ goes.
    aws_.reset();
  }
  void start() {
    auto [ctx, cancel] = core::WithCancel(core::Context::Background());
    cancel_ = cancel;
    Options o;
    o.clock = &clock_;
    o.ctx = ctx;
    task_ = core::StartTask("slowlog", [this, o] {
      FetchSlowLogFromRDS(lines_, resets_, *rds_, "mydb", 10000, "postgresql", o);
    });
  }
  // The loop sleeps: exactly d (checked to the millisecond) lets it go on.
  void waitSleeping() {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (clock_.PendingTimers() == 0) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the loop never slept";
      std::this_thread::sleep_for(1ms);
    }
  }
  void sleeps(core::Duration d) {
    waitSleeping();
    clock_.Advance(d - 1ms);
    ASSERT_EQ(clock_.PendingTimers(), 1u) << "woke before " << core::FormatDuration(d);
    clock_.Advance(1ms);
  }
  std::string line() {
    std::string l;
    EXPECT_EQ(lines_.ReceiveFor(10s, &l), core::RecvStatus::kOk) << "no line";
    return l;
  }
  std::vector<std::string> lines(size_t n) {
    std::vector<std::string> out;
    for (size_t i = 0; i < n; ++i) out.push_back(line());
    return out;
  }
  void noMoreLines() { EXPECT_FALSE(lines_.TryReceive().has_value()); }
  std::vector<Call> downloads() const { return aws_->Calls("DownloadDBLogFilePortion"); }
  std::vector<Call> listings() const { return aws_->Calls("DescribeDBLogFiles"); }
  void waitDownloads(size_t n) {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (downloads().size() < n) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << downloads().size();
      std::this_thread::sleep_for(1ms);
    }
  }
  // Download n was asked for and its answer taken: the loop sleeps after
  // it. The fake records a request before it reads the file to answer, so a
  // change to the file made once the request is merely seen may land in that
  // answer instead of the next one.
  void waitAnswered(size_t n) {
    waitDownloads(n);
    waitSleeping();
  }
  // Follows kA from its end: the first download and its last line.
  void followA(const std::string& content = "old 1\nold 2\n") {
    logs_->AddFile(kA, kStartMs - 3'600'000, content);
    start();
    std::string last = content.substr(0, content.size() - 1);
    last = last.substr(last.rfind('\n') == std::string::npos ? 0 : last.rfind('\n') + 1);
    EXPECT_EQ(lines(2), (std::vector<std::string>{"", last}));
  }
  // Follows kA, then rotates to kB, whose first bytes the fake answers as
  // binary data, and lets the loop meet them.
  void rotateToABinaryFile() {
    followA();
    sleeps(5s);
    waitAnswered(2);
    logs_->AddFile(kB, kStartMs, "b 1\n");
    logs_->SetBinary(kB, 0, 100);
    sleeps(5s);
  }
  // Follows kA ("l1"), then appends forty 99-byte lines to it whose bytes
  // from offset 3 on, `binary` of them, the fake answers as binary data.
  void fortyLinesWithBinary(int64_t binary) {
    followA("l1\n");
    sleeps(5s);
    waitAnswered(2);
    std::string body;
    for (int i = 0; i < 40; ++i) body += std::string(98, 'a' + i % 26) + "\n";
    logs_->Append(kA, body);
    logs_->SetBinary(kA, 3, binary);
  }
  static std::string param(const Call& c, const std::string& k) {
    auto it = c.params.find(k);
    return it == c.params.end() ? "<none>" : it->second;
  }

  core::FakeClock clock_{core::WallTime(std::chrono::milliseconds(kStartMs))};
  std::unique_ptr<FakeAws> aws_;
  std::unique_ptr<FakeRdsLogs> logs_;
  std::unique_ptr<::aws::Client> rds_;
  Lines lines_{10000};
  Resets resets_{1};
  std::function<void()> cancel_;
  core::Task task_;
};

TEST_F(FollowTest, FirstDownloadThenFollowing) {
  followA();
  auto l = listings().at(0);
  EXPECT_EQ(param(l, "DBInstanceIdentifier"), "mydb");
  EXPECT_EQ(param(l, "FilenameContains"), "postgresql");
  EXPECT_EQ(param(l, "FileLastWritten"), std::to_string(kStartMs - 6 * 3'600'000));
  EXPECT_EQ(param(l, "MaxRecords"), "10");
  auto d = downloads().at(0);
  EXPECT_EQ(param(d, "Marker"), "<none>");
  EXPECT_EQ(param(d, "NumberOfLines"), "1");
  EXPECT_EQ(param(d, "LogFileName"), kA);
  sleeps(5s);  // no data pending
  waitAnswered(2);
  EXPECT_EQ(param(downloads()[1], "Marker"), "1:12");
  EXPECT_EQ(param(downloads()[1], "NumberOfLines"), "10000");
  logs_->Append(kA, "new 1\nnew 2\n");
  sleeps(5s);  // nothing had moved: the wait, then a new listing
  EXPECT_EQ(lines(2), (std::vector<std::string>{"new 1", "new 2"}));
  EXPECT_EQ(param(downloads().at(2), "Marker"), "1:12");
  sleeps(5s);
  waitDownloads(4);
  EXPECT_EQ(param(downloads()[3], "Marker"), "1:24");
  noMoreLines();
}

// Lines written to the old file just before it rotated all arrive, then the
// new file from its start after a parser reset.
TEST_F(FollowTest, RotationReadsTheOldFilesTail) {
  followA();
  sleeps(5s);
  waitAnswered(2);  // nothing new
  // While the loop waits: the old file gets its last lines and rotates.
  logs_->Append(kA, "tail 1\ntail 2\n");
  logs_->AddFile(kB, kStartMs, "b 1\nb 2\n");
  sleeps(5s);
  EXPECT_EQ(lines(5), (std::vector<std::string>{"tail 1", "tail 2", "", "b 1", "b 2"}));
  auto d = downloads();
  ASSERT_GE(d.size(), 4u);
  EXPECT_EQ(param(d[2], "LogFileName"), kA);
  EXPECT_EQ(param(d[3], "LogFileName"), kB);
  EXPECT_EQ(param(d[3], "Marker"), "0");
  noMoreLines();
}

// Two files written side by side (the server's CSV log next to its text
// log) take turns as the newest: each turn goes on where that file was left,
// so no line is sent twice and none is lost.
TEST_F(FollowTest, FilesTakingTurnsAsNewestGoOnWhereTheyWereLeft) {
  const std::string csv = kB + ".csv";
  followA();
  sleeps(5s);
  waitAnswered(2);
  logs_->AddFile(kB, kStartMs, "b 1\n");
  sleeps(5s);
  EXPECT_EQ(lines(2), (std::vector<std::string>{"", "b 1"}));
  logs_->AddFile(csv, kStartMs + 1000, "c 1\n");
  logs_->Append(kB, "b 2\n");
  sleeps(5s);  // "b 2"
  sleeps(5s);  // nothing more: a listing follows
  sleeps(5s);  // the CSV file is the newest: kB's end, then the CSV file from its beginning
  EXPECT_EQ(lines(3), (std::vector<std::string>{"b 2", "", "c 1"}));
  logs_->Append(kB, "b 3\n", kStartMs + 2000);
  sleeps(5s);  // nothing more in the CSV file
  sleeps(5s);  // kB is the newest again: on from "b 3"
  EXPECT_EQ(lines(2), (std::vector<std::string>{"", "b 3"}));
  logs_->Append(csv, "c 2\n", kStartMs + 3000);
  logs_->Append(kB, "b 4\n");
  sleeps(5s);
  sleeps(5s);
  sleeps(5s);
  EXPECT_EQ(lines(3), (std::vector<std::string>{"b 4", "", "c 2"}));
  waitSleeping();
  noMoreLines();
}

// The old file goes (removed by the service) before its tail was read: the
// loop moves on to the new file from its beginning, once, and follows it.
TEST_F(FollowTest, OldFileGoneBeforeItsTailMovesOnOnce) {
  testlib::LogCapture log(6);
  followA();
  sleeps(5s);
  waitAnswered(2);
  logs_->Append(kA, "never read\n");
  logs_->AddFile(kB, kStartMs, "b 1\n");
  logs_->RemoveFile(kA);
  sleeps(5s);  // the listing sees kB alone; kA's download fails
  sleeps(5s);  // the wait after the failure
  EXPECT_EQ(lines(2), (std::vector<std::string>{"", "b 1"}));
  EXPECT_EQ(log.Grep("DBLogFileNotFoundFault").size(), 1u);
  logs_->Append(kB, "b 2\n");
  sleeps(5s);
  sleeps(5s);
  EXPECT_EQ(line(), "b 2");
  waitSleeping();
  noMoreLines();
}

// A download of the old file's tail that fails for a passing reason
// (throttled, a server error) is tried again: the tail is given up only when
// the file is gone or its downloads keep failing.
TEST_F(FollowTest, OldFilesTailSurvivesPassingErrors) {
  struct Case {
    const char* name;
    std::vector<Answer> failures;
    std::vector<core::Duration> waits;  // from the listing that finds kB on
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"throttled once",
       {QueryError(400, "Throttling", "Rate exceeded")},
       {5s, 25s, 5s},
       {"tail 1", "tail 2", "", "b 1", "b 2"}},
      {"two server errors",
       {QueryError(500, "InternalFailure", "x"), QueryError(500, "InternalFailure", "x")},
       {5s, 5s, 5s},
       {"tail 1", "tail 2", "", "b 1", "b 2"}},
      {"failing on", std::vector<Answer>(kMaxTailFailures, QueryError(500, "InternalFailure", "x")),
       {5s, 5s, 5s, 5s},
       {"", "b 1", "b 2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (&c != &cases.front()) {  // a loop and a loopback RDS of its own
      TearDown();
      cancel_ = nullptr;
      lines_ = Lines(10000);
      SetUp();
    }
    followA();
    sleeps(5s);
    waitAnswered(2);
    logs_->Append(kA, "tail 1\ntail 2\n");
    logs_->AddFile(kB, kStartMs, "b 1\nb 2\n");
    for (const Answer& a : c.failures) logs_->FailNextDownload(a);
    for (core::Duration d : c.waits) sleeps(d);
    EXPECT_EQ(lines(c.want.size()), c.want);
    waitSleeping();
    noMoreLines();
  }
}

// The list key changes but the newest file is still the one being read: no
// reset, no line sent twice.
TEST_F(FollowTest, KeyChangeOnTheSameFileSendsNothingTwice) {
  testlib::LogCapture log(6);
  followA();
  sleeps(5s);
  waitAnswered(2);
  logs_->AddFile("error/postgresql.log.2023-11-14-20", kStartMs - 7'000'000, "older\n");
  sleeps(5s);  // the listing after it sees the new key
  waitDownloads(3);
  sleeps(5s);
  waitAnswered(4);
  logs_->Append(kA, "new 1\n");
  sleeps(5s);
  EXPECT_EQ(line(), "new 1");
  noMoreLines();
  EXPECT_EQ(log.Grep("Unexpected: slow log rotated (list from").size(), 1u);
}

// Twelve files written within six hours are followed like two: the listing
// pages through them and picks the newest.
TEST_F(FollowTest, TwelveFilesAreFollowed) {
  std::string newest;
  for (int i = 0; i < 12; ++i) {
    newest = "error/postgresql.log.2023-11-14-" + std::to_string(10 + i);
    logs_->AddFile(newest, kStartMs - (12 - i) * 60'000, "x" + std::to_string(i) + "\n");
  }
  start();
  EXPECT_EQ(lines(2), (std::vector<std::string>{"", "x11"}));
  EXPECT_EQ(param(downloads().at(0), "LogFileName"), newest);
  auto l = listings();
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(param(l[0], "Marker"), "<none>");
  EXPECT_EQ(param(l[1], "Marker"), "10");
}

// A listing whose page markers lead back to a page already read (m1, m2,
// m1) ends there with the files it has: it is not followed up to the page
// limit, failed, and begun again every minute.
TEST_F(FollowTest, ListingMarkersThatCycleEndTheListing) {
  logs_->AddFile(kA, kStartMs - 60'000, "a 1\na 2\n");
  logs_->AddFile(kB, kStartMs - 120'000, "b 1\n");
  auto detail = [](const std::string& name, int64_t ms) {
    return "<DescribeDBLogFilesDetails><LastWritten>" + std::to_string(ms) + "</LastWritten><LogFileName>" + name +
           "</LogFileName><Size>1</Size></DescribeDBLogFilesDetails>";
  };
  aws_->OnQuery("rds", "DescribeDBLogFiles", [detail](const Call& c) {
    std::string m = param(c, "Marker");
    std::string files = m == "<none>" ? detail(kA, kStartMs - 60'000) : m == "m1" ? detail(kB, kStartMs - 120'000) : "";
    std::string next = m == "<none>" ? "m1" : m == "m1" ? "m2" : "m1";
    return QueryOk("DescribeDBLogFiles",
                   "<DescribeDBLogFiles>" + files + "</DescribeDBLogFiles><Marker>" + next + "</Marker>",
                   testlib::fakeaws::kRdsNs);
  });
  start();
  EXPECT_EQ(lines(2), (std::vector<std::string>{"", "a 2"}));
  auto l = listings();
  ASSERT_EQ(l.size(), 3u);
  EXPECT_EQ(param(l[2], "Marker"), "m2");
  EXPECT_EQ(param(downloads().at(0), "LogFileName"), kA);
}

// Refused as binary data: 5000, 2500, 1250, 625 lines at once, then skips of
// 1024 and 2048 bytes, each after a parser reset and a 5 s wait.
TEST_F(FollowTest, BinaryDataIsSkipped) {
  testlib::LogCapture log(6);
  fortyLinesWithBinary(3072);
  sleeps(5s);  // the listing, then the refusals
  EXPECT_EQ(line(), "");
  sleeps(5s);
  EXPECT_EQ(line(), "");
  sleeps(5s);
  std::string first = line();  // the skip lands inside a line: its rest comes first
  EXPECT_EQ(first, std::string((3 + 3072 - 3) % 99 == 0 ? 0 : 99 - (3072 % 99) - 1, 'a' + (3072 / 99) % 26));
  std::vector<std::string> got;
  std::vector<std::string> want;
  for (int i = 3072 / 99 + 1; i < 40; ++i) want.push_back(std::string(98, 'a' + i % 26));
  EXPECT_EQ(lines(want.size()), want);
  auto d = downloads();
  std::vector<std::string> sizes, markers;
  for (size_t i = 2; i < d.size(); ++i) {
    sizes.push_back(param(d[i], "NumberOfLines"));
    markers.push_back(param(d[i], "Marker"));
  }
  EXPECT_EQ(sizes, (std::vector<std::string>{"10000", "5000", "2500", "1250", "625", "625", "625"}));
  EXPECT_EQ(markers, (std::vector<std::string>{"1:3", "1:3", "1:3", "1:3", "1:3", "1:1027", "1:3075"}));
  EXPECT_EQ(log.Grep("successfully skipped binary data; skipped 3072 bytes with 6 API calls").size(), 1u);
  EXPECT_EQ(log.Grep("will skip 1024 bytes").size(), 1u);
  EXPECT_EQ(log.Grep("will skip 2048 bytes").size(), 1u);
  // The full size is back.
  logs_->Append(kA, "after\n");
  sleeps(5s);
  EXPECT_EQ(line(), "after");
  EXPECT_EQ(param(downloads().back(), "NumberOfLines"), "10000");
}

// Right after a rotation the new file's first portion is refused: it cannot
// be skipped ("0" has no offset), so it is given up until the next rotation.
TEST_F(FollowTest, BinaryNewFileWaitsForRotation) {
  testlib::LogCapture log(6);
  rotateToABinaryFile();
  EXPECT_EQ(line(), "");  // the switch to the new file
  EXPECT_EQ(line(), "");  // the file given up
  sleeps(5s);
  sleeps(60s);
  sleeps(60s);
  EXPECT_EQ(log.Grep("Slow log reading error, skipping file:").size(), 1u);
  EXPECT_GE(log.Grep("waiting for rotation: lastLogFileName=\"" + kB).size(), 2u);
  noMoreLines();
}

// After a file given up as binary data, the next file is read from its
// beginning: the lines written to it before the listing found it are new, and
// following it from its end would lose all but the last one.
TEST_F(FollowTest, FileAfterAGivenUpOneIsReadWhole) {
  testlib::LogCapture log(6);
  const std::string kC = "error/postgresql.log.2023-11-15-00";
  rotateToABinaryFile();
  EXPECT_EQ(lines(2), (std::vector<std::string>{"", ""}));  // the switch, then kB given up
  sleeps(5s);
  sleeps(60s);  // waiting for rotation
  waitSleeping();  // and waiting again, after the next listing
  logs_->AddFile(kC, kStartMs + 3'600'000, "c 1\nc 2\n");
  sleeps(60s);
  EXPECT_EQ(lines(3), (std::vector<std::string>{"", "c 1", "c 2"}));
  EXPECT_EQ(param(downloads().back(), "LogFileName"), kC);
  EXPECT_EQ(param(downloads().back(), "Marker"), "0");
  waitSleeping();
  noMoreLines();
}

// A file given up as binary data, then the one followed before it is the
// newest again (files written side by side): it goes on where it was left,
// and its lines already sent are not sent again.
TEST_F(FollowTest, FileFollowedBeforeAGivenUpOneGoesOnWhereItWasLeft) {
  testlib::LogCapture log(6);
  rotateToABinaryFile();
  EXPECT_EQ(lines(2), (std::vector<std::string>{"", ""}));  // the switch, then kB given up
  sleeps(5s);
  sleeps(60s);     // waiting for rotation
  waitSleeping();  // and waiting again, after the next listing
  logs_->Append(kA, "a 3\n", kStartMs + 1000);
  sleeps(60s);
  EXPECT_EQ(lines(2), (std::vector<std::string>{"", "a 3"}));
  auto d = downloads();
  EXPECT_EQ(param(d.back(), "LogFileName"), kA);
  EXPECT_EQ(param(d.back(), "Marker"), "1:12");
  EXPECT_EQ(log.Grep("was followed before; going on from \"1:12\"").size(), 1u);
  waitSleeping();
  noMoreLines();
}

// Previous offset 1000, 499 bytes kept of a cut portion: the next download
// starts at 1500 and brings the cut line whole.
TEST_F(FollowTest, TruncatedPortionIsReadAgain) {
  std::string head(999, 'h');
  followA(head + "\n");
  logs_->SetPortionCap(600);
  std::string kept = std::string(249, 'k') + "\n" + std::string(249, 'm');  // 499 bytes
  std::string cut(300, 'c');
  sleeps(5s);
  waitAnswered(2);
  logs_->Append(kA, kept + "\n" + cut + "\n");
  sleeps(5s);
  EXPECT_EQ(lines(3), (std::vector<std::string>{std::string(249, 'k'), std::string(249, 'm'), cut}));
  auto d = downloads();
  ASSERT_GE(d.size(), 4u);
  EXPECT_EQ(param(d[2], "Marker"), "1:1000");
  EXPECT_EQ(param(d[3], "Marker"), "1:1500");
}

// Lines ending in CR LF (statements sent from Windows clients keep theirs)
// in a portion cut short: the next download starts where the cut line
// starts, counted in the file's bytes, so no piece of a line already sent
// comes again as a line of its own; the lines go out without their CR.
TEST_F(FollowTest, TruncatedPortionWithCrLfLinesIsReadAgainWhereTheCutLineStarts) {
  followA(std::string(999, 'h') + "\n");
  logs_->SetPortionCap(600);
  const std::string a(150, 'a'), b(150, 'b'), c(150, 'c'), cut(300, 'x');
  sleeps(5s);
  waitAnswered(2);
  logs_->Append(kA, a + "\r\n" + b + "\r\n" + c + "\r\n" + cut + "\n");
  sleeps(5s);
  EXPECT_EQ(lines(4), (std::vector<std::string>{a, b, c, cut}));
  auto d = downloads();
  ASSERT_GE(d.size(), 4u);
  EXPECT_EQ(param(d[3], "Marker"), "1:1456");
  waitSleeping();
  noMoreLines();
}

// The first portions of a new file, asked for from "0", come back cut: the
// cut line is read again whole by the next download, counted from the file's
// beginning, and not lost with its rest arriving as a line of its own.
TEST_F(FollowTest, TruncatedPortionsOfANewFileAreReadAgain) {
  followA();
  sleeps(5s);
  waitAnswered(2);
  logs_->SetPortionCap(600);
  const std::string l1(249, 'k'), l2(249, 'm'), cut(300, 'c'), l4(500, 'n');
  logs_->AddFile(kB, kStartMs, l1 + "\n" + l2 + "\n" + cut + "\n" + l4 + "\n");
  sleeps(5s);  // the listing finds kB; kA has nothing more
  EXPECT_EQ(lines(5), (std::vector<std::string>{"", l1, l2, cut, l4}));
  auto d = downloads();
  ASSERT_GE(d.size(), 6u);
  EXPECT_EQ(param(d[3], "LogFileName"), kB);
  std::vector<std::string> markers;
  for (size_t i = 3; i < 6; ++i) markers.push_back(param(d[i], "Marker"));
  EXPECT_EQ(markers, (std::vector<std::string>{"0", "2:500", "2:801"}));
  waitSleeping();
  noMoreLines();
}

// A line the server is still writing when a portion is read goes to the
// parser whole, once, and not as two broken lines: the marker stays at its
// start until its line feed is there.
TEST_F(FollowTest, LineBeingWrittenIsSentWhole) {
  logs_->ServePartialLines(true);
  followA();
  sleeps(5s);
  waitAnswered(2);
  logs_->Append(kA, "new 1\nnew 2 be");
  sleeps(5s);
  EXPECT_EQ(line(), "new 1");
  sleeps(5s);  // the download after it finds only the part again
  waitDownloads(4);
  waitSleeping();
  noMoreLines();
  logs_->Append(kA, "ing written\n");
  sleeps(5s);
  EXPECT_EQ(line(), "new 2 being written");
  std::vector<std::string> markers;
  for (size_t i = 2; i < 5; ++i) markers.push_back(param(downloads().at(i), "Marker"));
  EXPECT_EQ(markers, (std::vector<std::string>{"1:12", "1:18", "1:18"}));
  waitSleeping();
  noMoreLines();
}

// A portion cut short right after skips over binary data: the next download
// starts after its kept data, counted from where the skips led and not from
// the end of the download before them, which lies inside the binary bytes
// (the loop would fall back into them and send the lines again).
TEST_F(FollowTest, TruncatedPortionAfterASkipGoesOn) {
  fortyLinesWithBinary(1500);
  logs_->SetPortionCap(600);
  sleeps(5s);  // refused at 1:3 down to 625 lines, then 1024 bytes skipped
  EXPECT_EQ(line(), "");
  sleeps(5s);  // 1:1027 refused too, 2048 bytes skipped
  EXPECT_EQ(line(), "");
  sleeps(5s);  // 1:3075: 600 bytes and the notice, then the rest
  std::vector<std::string> want = {std::string(95, 'a' + 31 % 26)};  // 3075 is inside line 31
  for (int i = 32; i < 40; ++i) want.push_back(std::string(98, 'a' + i % 26));
  EXPECT_EQ(lines(want.size()), want);
  auto d = downloads();
  ASSERT_GE(d.size(), 2u);
  EXPECT_EQ(param(d[d.size() - 2], "Marker"), "1:3075");
  EXPECT_EQ(param(d.back(), "Marker"), "1:3666");  // 3075 + 590 kept + 1: line 37
  waitSleeping();
  noMoreLines();
}

// Throttling waits 25 s and then 5 s; malformed answers 5 s. Each error is
// followed by a new listing.
TEST_F(FollowTest, ErrorsWaitAndRetry) {
  testlib::LogCapture log(6);
  followA();
  logs_->FailNextDownload(QueryError(400, "Throttling", "Rate exceeded"));
  sleeps(5s);
  sleeps(25s);
  sleeps(5s);
  EXPECT_EQ(log.Grep("Slow log reading error: DownloadDBLogFilePortion failed: RDS DownloadDBLogFilePortion: "
                     "HTTP 400 Bad Request: Throttling: Rate exceeded").size(), 1u);
  logs_->FailNextDownload(Answer::Json(200, "<DownloadDBLogFilePortionResponse><DownloadDBLogFilePortionRes"));
  sleeps(5s);
  logs_->FailNextDownload(QueryOk("DownloadDBLogFilePortion",
                                  "<LogFileData>x</LogFileData><AdditionalDataPending>false"
                                  "</AdditionalDataPending><Marker>17</Marker>", testlib::fakeaws::kRdsNs));
  sleeps(5s);
  sleeps(5s);
  EXPECT_EQ(log.Grep("Slow log reading error: DownloadDBLogFilePortion failed: RDS DownloadDBLogFilePortion: "
                     "malformed XML answer").size(), 1u);
  EXPECT_EQ(log.Grep("Slow log reading error: DownloadDBLogFilePortion failed: Marker format not recognized "
                     "(\"17\")").size(), 1u);
  EXPECT_GE(listings().size(), 4u);
  logs_->Append(kA, "still here\n");
  sleeps(5s);
  EXPECT_EQ(line(), "still here");
}

// A reset request is acted on after a download that moved the marker: the
// loop starts again at the end of the newest file, skipping the backlog.
TEST_F(FollowTest, ResetJumpsToTheEnd) {
  testlib::LogCapture log(6);
  followA();
  waitSleeping();  // past the first download's look at the reset queue
  ASSERT_TRUE(resets_.Send(true));
  logs_->SetPortionCap(6);  // two lines per download: a backlog builds up
  logs_->Append(kA, "n1\nn2\nn3\nn4\nn5\nn6\nn7\nn8\nn9\n");
  sleeps(5s);
  EXPECT_EQ(lines(4), (std::vector<std::string>{"n1", "n2", "", "n9"}));
  auto d = downloads();
  EXPECT_EQ(param(d.back(), "Marker"), "<none>");
  EXPECT_EQ(param(d.back(), "NumberOfLines"), "1");
  EXPECT_EQ(log.Grep("resetting read pointer (was \"1:18\" @ \"" + kA + "\")").size(), 1u);
  sleeps(5s);
  waitDownloads(d.size() + 1);
  EXPECT_EQ(param(downloads().back(), "Marker"), "1:39");
  noMoreLines();
}

// A server clock behind the agent's reads as a log far behind: the feeder asks
// for resets though the loop is at the file's end. Jumping to the end again
// would lose what is written meanwhile, on every request; the loop goes on
// from its marker instead.
TEST_F(FollowTest, ResetWithNothingPendingKeepsTheMarker) {
  testlib::LogCapture log(6);
  followA();
  waitSleeping();
  ASSERT_TRUE(resets_.Send(true));
  logs_->Append(kA, "n1\nn2\n");
  sleeps(5s);
  EXPECT_EQ(lines(2), (std::vector<std::string>{"n1", "n2"}));
  waitSleeping();  // past the look at the reset queue
  EXPECT_EQ(log.Grep("resetting read pointer").size(), 0u);
  EXPECT_EQ(log.Grep("reset request ignored: nothing pending at \"1:18\" @ \"" + kA + "\"").size(), 1u);
  logs_->Append(kA, "n3\n");
  sleeps(5s);
  EXPECT_EQ(line(), "n3");
  auto d = downloads();
  // Only the very first download follows from the file's end.
  EXPECT_EQ(std::count_if(d.begin(), d.end(), [](const Call& c) { return param(c, "Marker") == "<none>"; }), 1);
  EXPECT_EQ(param(d.back(), "Marker"), "1:18");
  noMoreLines();
}

}  // namespace
}  // namespace agents::aws::slowlog

namespace agents::aws::slowlog {
namespace {

// A manual cross-check, not run by default (CI does not have awscli): the
// published client reads the RDS log fake's listing and portions.
TEST_F(FollowTest, DISABLED_AwsCliReadsTheFakesAnswers) {
  if (!testlib::fakeaws::AwsCliInstalled()) GTEST_SKIP() << "no awscli";
  logs_->AddFile(kA, kStartMs - 1000, "line 1\nline 2\n");
  auto run = [&](const std::string& args) {
    auto j = testlib::fakeaws::RunAwsCliJson(aws_->Url(), args);
    EXPECT_FALSE(j.is_discarded()) << args << ": " << testlib::fakeaws::RunAwsCli(aws_->Url(), args);
    return j.is_discarded() ? core::Json::object() : j;
  };
  auto files = run("rds describe-db-log-files --db-instance-identifier mydb --filename-contains postgresql");
  EXPECT_EQ(files["DescribeDBLogFiles"][0]["LogFileName"], kA) << files.dump();
  auto portion = run("rds download-db-log-file-portion --db-instance-identifier mydb --log-file-name " + kA +
                     " --starting-token 0");
  EXPECT_EQ(portion["LogFileData"], "line 1\nline 2\n") << portion.dump();
  auto d = downloads().at(0);
  EXPECT_EQ(param(d, "Marker"), "0");
}

}  // namespace
}  // namespace agents::aws::slowlog
