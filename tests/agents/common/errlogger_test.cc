// The error-change logger's repeat rules, on a fake clock.
#include "agents/common/errlogger.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/format.h"
#include "log/log.h"

namespace agents::common {
namespace {

using namespace std::chrono_literals;

// Collects logged lines.
class LinesSink : public logging::Sink {
 public:
  core::Result<size_t> Write(std::string_view data) override {
    // The text is copied because the view need not outlive the call. There is no lock, so logging
    // and reading the lines must stay on one thread.
    lines.emplace_back(data);
    return data.size();
  }
  std::vector<std::string> lines;
};

class ErrLoggerTest : public testing::Test {
 protected:
  void SetUp() override {
    sink_ = std::make_shared<LinesSink>();
    // Flags of 0 leave out the date and time, so each line starts with its level tag; taken()
    // looks for that tag at position 0.
    logging::InstallStdLogger(std::make_unique<logging::StdLogger>(sink_, 0));
    logging::SetLevel(3);  // WARN: no pid in the lines
  }
  // The logger and its level outlive the fixture, so both are put back; otherwise later tests
  // would go on writing to this test's sink.
  void TearDown() override {
    logging::InstallStdLogger(std::make_unique<logging::StdLogger>(
        logging::StderrSink(), logging::StdLogger::kDate | logging::StdLogger::kTime));
    logging::SetLevel(4);
  }
  // "W:text" for WARN lines, "D:text" for DEBUG lines.
  std::vector<std::string> taken() {
    // Each call drains the sink and so returns just the lines logged since the last one. Lines of
    // other levels are dropped without notice.
    std::vector<std::string> out;
    for (auto& l : sink_->lines) {
      std::string s = l;
      if (!s.empty() && s.back() == '\n') s.pop_back();
      // 7 and 8 are the lengths of the tags with their space: "[WARN] A" becomes "W:A".
      if (s.rfind("[WARN] ", 0) == 0) out.push_back("W:" + s.substr(7));
      if (s.rfind("[DEBUG] ", 0) == 0) out.push_back("D:" + s.substr(8));
    }
    sink_->lines.clear();
    return out;
  }
  // Shared with the installed logger: the logger writes to it while the fixture reads the same
  // lines.
  std::shared_ptr<LinesSink> sink_;
  core::FakeClock clock_;
};

struct Step {
  std::optional<core::Error> err;  // nullopt: a success
  core::Duration after = 0s;       // fake time passed before this step
  // With the defaults, {std::nullopt} is a success at the same moment, for which Update must
  // return false.
  bool new_error = false;          // Update's result
};

core::Error err(const char* text) { return core::Error(text); }

TEST_F(ErrLoggerTest, RepeatRules) {
  logging::SetLevel(6);  // DEBUG lines too (and so the pid): compare by suffix
  struct Case {
    const char* what;
    const char* prefix;
    core::Duration interval;
    bool sticky;
    std::vector<Step> steps;
    // Interval 0 means a repeat is never warned about again, only logged at DEBUG. With an
    // interval, repeats inside it leave no line at all. In the 10 minute case the steps fall at
    // 0:00, 9:00, 9:59, 10:00, 19:59 and 20:00, and the warnings at 0:00, 10:00 and 20:00. The
    // last two still return false: the result says that the error is new, not that it was logged.
    std::vector<std::string> want;
  } cases[] = {
      {"interval 0, sticky: a success does not forget",
       "db",
       0s,
       true,
       {{err("A"), 0s, true}, {std::nullopt}, {err("A"), 0s, false}, {err("B"), 0s, true}},
       {"W:db A", "D:db A", "W:db B"}},
      {"interval 0, not sticky: a success forgets",
       "",
       0s,
       false,
       {{err("A"), 0s, true}, {std::nullopt}, {err("A"), 0s, true}, {err("B"), 0s, true}},
       {"W:A", "W:A", "W:B"}},
      {"interval 10 min: warned again only once it has passed",
       "connect:",
       10min,
       true,
       {{err("A"), 0s, true},
        {err("A"), 9min, false},
        {err("A"), 59s, false},
        {err("A"), 1s, false},    // 10 min since the first warning
        {err("A"), 10min - 1s, false},
        {err("A"), 1s, false}},   // 10 min since the second
       {"W:connect: A", "W:connect: A", "W:connect: A"}},
      {"a changed error is warned at once, whatever the interval",
       "",
       1h,
       false,
       {{err("A"), 0s, true}, {err("B"), 1s, true}, {err("A"), 1s, true}},
       {"W:A", "W:B", "W:A"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets its own logger, so no remembered error carries over. The clock does carry on
    // from the last case, which is harmless as only time differences count.
    CurrentError logger = ErrLogger(c.prefix, c.interval, c.sticky, clock_);
    for (size_t i = 0; i < c.steps.size(); ++i) {
      // Time moves before the update, so a step's delay is counted from the step before it.
      clock_.Advance(c.steps[i].after);
      EXPECT_EQ(logger.Update(c.steps[i].err), c.steps[i].new_error) << "step " << i;
    }
    std::vector<std::string> got;
    for (auto& l : taken()) {
      // Lines at DEBUG carry "pid[N] ": drop it for the comparison.
      auto p = l.find("pid[");
      // The erased length runs from "pid[" through the space after the bracket: in "D:pid[42] db
      // A" p is 2 and "] " is at 8, so 8 characters go and "D:db A" is left.
      if (p != std::string::npos) l.erase(p, l.find("] ", p) + 2 - p);
      got.push_back(l);
    }
    EXPECT_EQ(got, c.want);
  }
}

TEST_F(ErrLoggerTest, TenMinuteIntervalOverAnHourOfErrors) {
  CurrentError logger = ErrLogger("", 10min, true, clock_);
  // Updates happen at seconds 0 to 3599, so warnings fall at 0, 600, 1200, 1800, 2400 and 3000.
  // The seventh would be due at 3600, just after the loop.
  for (int s = 0; s < 3600; ++s) {
    logger.Update(err("connection refused"));
    clock_.Advance(1s);
  }
  EXPECT_EQ(taken().size(), 6u) << "once every 10 minutes";
}

TEST_F(ErrLoggerTest, CodedErrorsCompareByCode) {
  CurrentError logger = ErrLogger("", 0s, true, clock_);
  EXPECT_TRUE(logger.Update(*GetCodedError(err("timeout after 5s"), "timeout")));
  // The text differs but the code is the same, so this is a repeat. The next line has the same
  // text under another code and is new.
  EXPECT_FALSE(logger.Update(*GetCodedError(err("timeout after 6s"), "timeout")));
  EXPECT_TRUE(logger.Update(*GetCodedError(err("timeout after 6s"), "other")));
  EXPECT_EQ(taken(), (std::vector<std::string>{"W:timeout after 5s", "W:timeout after 6s"}))
      << "the text is logged, never the code";
  // No error or an empty code gives no value, so the result may be dereferenced only when both are
  // present, as above.
  EXPECT_FALSE(GetCodedError(std::nullopt, "x").has_value());
  EXPECT_FALSE(GetCodedError(err("e"), "").has_value());
  auto coded = GetCodedError(err("text"), "code");
  EXPECT_EQ(coded->text(), "text");
  EXPECT_EQ(ErrorCode(*coded), "code");
  EXPECT_EQ(ErrorCode(coded->Wrap("ctx")), "ctx: text") << "a wrapped coded error is not coded";
  EXPECT_EQ(ErrorCode(err("plain")), "plain");
}

// A server that resets every new connection fails each attempt with the same
// error on a new local port: one warning, not one a second.
TEST_F(ErrLoggerTest, NewLocalPortIsNotANewError) {
  CurrentError logger = ErrLogger("getUptime:", 0s, true, clock_);
  for (int s = 0; s < 3600; ++s) {
    std::string text = core::Sprintf("read tcp 127.0.0.1:%d->127.0.0.1:5432: Connection reset by peer",
                                     30000 + s);
    // Ports 30000 to 33599 all count as one error. With interval 0 a repeat is not warned about
    // again, hence the single line at the end.
    EXPECT_EQ(logger.Update(core::Error(text)), s == 0) << "second " << s;
    clock_.Advance(1s);
  }
  EXPECT_EQ(taken().size(), 1u);

  // Only the port before the arrow is ignored. A different remote port, operation or cause still
  // makes a different error, and text ahead of the operation, such as "pq: ", does not prevent the
  // match.
  struct Case {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"read tcp 127.0.0.1:40000->127.0.0.1:5432: Connection reset by peer",
       "read tcp 127.0.0.1:40001->127.0.0.1:5432: Connection reset by peer", true},
      {"pq: write tcp [::1]:40000->[::1]:5432: Broken pipe", "pq: write tcp [::1]:51234->[::1]:5432: Broken pipe",
       true},
      {"read unix ->/run/pg/.s.PGSQL.5432: Connection reset by peer",
       "read unix ->/run/pg/.s.PGSQL.5432: Connection reset by peer", true},
      {"read tcp 127.0.0.1:40000->127.0.0.1:5432: Connection reset by peer",
       "read tcp 127.0.0.1:40000->127.0.0.1:5433: Connection reset by peer", false},
      {"read tcp 127.0.0.1:40000->127.0.0.1:5432: Connection reset by peer",
       "write tcp 127.0.0.1:40000->127.0.0.1:5432: Connection reset by peer", false},
      {"read tcp 127.0.0.1:40000->127.0.0.1:5432: Connection reset by peer",
       "read tcp 127.0.0.1:40000->127.0.0.1:5432: i/o timeout", false},
      {"value a:1->b", "value a:2->b", false},  // not a socket operation
  };
  for (const auto& c : cases) {
    // The codes are compared directly, without a logger, since equal codes are what makes an error
    // a repeat.
    EXPECT_EQ(ErrorCode(err(c.a)) == ErrorCode(err(c.b)), c.same) << c.a << " / " << c.b;
  }
  // A dial error has no local address, so its code stays the full text, remote port included.
  EXPECT_EQ(ErrorCode(err("dial tcp 127.0.0.1:5432: connect: Connection refused")),
            "dial tcp 127.0.0.1:5432: connect: Connection refused");
}

TEST_F(ErrLoggerTest, SetRemembersWithoutLogging) {
  CurrentError logger = ErrLogger("", 10min, true, clock_);
  // Set also starts the interval: the same error is silent now and warned about 10 minutes later.
  logger.Set(err("A"));
  EXPECT_TRUE(taken().empty());
  EXPECT_FALSE(logger.Update(err("A"))) << "a repetition of what Set remembered";
  EXPECT_TRUE(taken().empty());
  clock_.Advance(10min);
  logger.Update(err("A"));
  EXPECT_EQ(taken().size(), 1u);
  // This clears the memory even though the logger is sticky, unlike a success passed to Update, so
  // the next A is new again.
  logger.Set(std::nullopt);
  EXPECT_EQ(logger.LastErrCode(), "");
  EXPECT_TRUE(logger.Update(err("A")));
}

// A Status follows the same rules as an optional error: Ok() is a success, returns false, logs
// nothing and, as this logger is not sticky, makes the second A new.
TEST_F(ErrLoggerTest, StatusForms) {
  CurrentError logger = ErrLogger("p", 0s, false, clock_);
  EXPECT_TRUE(logger.Update(core::Status(err("A"))));
  EXPECT_FALSE(logger.Update(core::Ok()));
  EXPECT_TRUE(logger.Update(core::Status(err("A")))) << "the success forgot it";
  EXPECT_EQ(taken(), (std::vector<std::string>{"W:p A", "W:p A"}));
}

}  // namespace
}  // namespace agents::common
