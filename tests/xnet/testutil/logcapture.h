// logcapture.h: collects the process log in memory for a test, at a chosen
// level, and puts standard error back afterwards.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "log/log.h"

namespace xnet::testutil {

class LogCapture {
 public:
  explicit LogCapture(int level = 6) {
    sink_ = std::make_shared<Buffer>();
    logging::InstallStdLogger(std::make_unique<logging::StdLogger>(sink_, 0));
    logging::SetLevel(level);
  }
  ~LogCapture() {
    logging::InstallStdLogger(
        std::make_unique<logging::StdLogger>(logging::StderrSink(), logging::StdLogger::kDate |
                                                                        logging::StdLogger::kTime));
    logging::SetLevel(4);
  }
  // The lines so far, without their newlines.
  std::vector<std::string> Lines() const {
    std::lock_guard lk(sink_->mu);
    std::vector<std::string> out;
    size_t start = 0;
    const std::string& t = sink_->text;
    while (start < t.size()) {
      size_t nl = t.find('\n', start);
      if (nl == std::string::npos) nl = t.size();
      out.push_back(t.substr(start, nl - start));
      start = nl + 1;
    }
    return out;
  }
  std::string Text() const {
    std::lock_guard lk(sink_->mu);
    return sink_->text;
  }

 private:
  struct Buffer : logging::Sink {
    core::Result<size_t> Write(std::string_view data) override {
      std::lock_guard lk(mu);
      text.append(data);
      return data.size();
    }
    mutable std::mutex mu;
    std::string text;
  };
  std::shared_ptr<Buffer> sink_;
};

}  // namespace xnet::testutil
