// log_capture.h: collects the process log's lines during a test and puts the
// standard writer back afterwards.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "log/log.h"

namespace agents::queryagent::testing {

// Swaps the process-wide logger for one that writes to memory while the object lives, so tests can
// search what was logged; the sink is shared with that logger.
class LogCapture {
 public:
  explicit LogCapture(int level = 6) : sink_(std::make_shared<Lines>()) {
    logging::InstallStdLogger(std::make_unique<logging::StdLogger>(sink_, 0));
    logging::SetLevel(level);
  }
  ~LogCapture() {
    // Sets fixed defaults, not the logger and level found at construction, so an inner capture's
    // end also stops an outer one.
    logging::InstallStdLogger(std::make_unique<logging::StdLogger>(
        logging::StderrSink(), logging::StdLogger::kDate | logging::StdLogger::kTime));
    logging::SetLevel(4);
  }
  std::string Text() const {
    std::string all;
    for (const auto& l : sink_->lines) all += l;
    return all;
  }
  // Searches the joined writes, so a match may span two of them.
  bool Has(const std::string& part) const { return Text().find(part) != std::string::npos; }
  void Clear() { sink_->lines.clear(); }

 private:
  struct Lines : logging::Sink {
    core::Result<size_t> Write(std::string_view data) override {
      lines.emplace_back(data);
      return data.size();
    }
    std::vector<std::string> lines;
  };
  std::shared_ptr<Lines> sink_;
};

}  // namespace agents::queryagent::testing
