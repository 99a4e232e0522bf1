// log_capture.h: collects the process log's lines (without the date) for a
// test, and puts the standard-error writer back afterwards.
//
//   testlib::LogCapture log(6);                  // level DEBUG
//   ... code that logs ...
//   EXPECT_EQ(log.Grep("checkin OK").size(), 1u);
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "log/log.h"

namespace testlib {

// A log writer that keeps each written line without its line end; shared by
// the captures of the process log and of the plain loggers.
struct LineSink : logging::Sink {
  core::Result<size_t> Write(std::string_view data) override {
    std::lock_guard lk(mu);
    std::string s(data);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    lines.push_back(std::move(s));
    return data.size();
  }
  mutable std::mutex mu;
  std::vector<std::string> lines;  // guarded by mu
};

class LogCapture {
 public:
  explicit LogCapture(int level = 6) : sink_(std::make_shared<LineSink>()) {
    logging::InstallStdLogger(std::make_unique<logging::StdLogger>(sink_, 0));
    logging::SetLevel(level);
  }
  ~LogCapture() {
    logging::InstallStdLogger(std::make_unique<logging::StdLogger>(
        logging::StderrSink(), logging::StdLogger::kDate | logging::StdLogger::kTime));
    logging::SetLevel(4);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> Lines() const {
    std::lock_guard lk(sink_->mu);
    return sink_->lines;
  }
  // The lines holding the text.
  std::vector<std::string> Grep(std::string_view text) const {
    std::lock_guard lk(sink_->mu);
    std::vector<std::string> out;
    for (auto& l : sink_->lines) {
      if (l.find(text) != std::string::npos) out.push_back(l);
    }
    return out;
  }
  // All lines, each followed by a line end: for a failure message.
  std::string Text() const {
    std::string all;
    for (const auto& l : Lines()) all += l + "\n";
    return all;
  }
  // Some line holds the text.
  bool Has(std::string_view text) const { return !Grep(text).empty(); }
  void Clear() {
    std::lock_guard lk(sink_->mu);
    sink_->lines.clear();
  }

 private:
  std::shared_ptr<LineSink> sink_;
};

}  // namespace testlib
