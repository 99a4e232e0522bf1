// logcapture.h: the agent's log lines, collected for a test.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "log/log.h"

namespace slowlogtest {

class LinesSink : public logging::Sink {
 public:
  core::Result<size_t> Write(std::string_view data) override {
    std::string s(data);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    lines.push_back(std::move(s));
    return data.size();
  }
  std::vector<std::string> lines;
};

// Installs a collecting writer at DEBUG level (no header, no pid below INFO is
// not possible at DEBUG, so lines read "[DEBUG] pid[N] text"); restores the
// standard writer when it goes.
class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<LinesSink>()) {
    logging::InstallStdLogger(std::make_unique<logging::StdLogger>(sink_, 0));
    logging::SetLevel(6);
  }
  ~LogCapture() {
    logging::InstallStdLogger(std::make_unique<logging::StdLogger>(
        logging::StderrSink(), logging::StdLogger::kDate | logging::StdLogger::kTime));
    logging::SetLevel(4);
  }
  // "D:text" / "W:text" per line, in order; taken lines are forgotten.
  std::vector<std::string> Take() {
    std::vector<std::string> out;
    for (const auto& l : sink_->lines) {
      const bool debug = l.rfind("[DEBUG] ", 0) == 0;
      const bool warn = l.rfind("[WARN] ", 0) == 0;
      size_t text = l.find("] ", l.find("pid[") == std::string::npos ? 0 : l.find("pid[")) + 2;
      if (debug || warn) out.push_back(std::string(debug ? "D:" : "W:") + l.substr(text));
    }
    sink_->lines.clear();
    return out;
  }
  const std::vector<std::string>& Raw() const { return sink_->lines; }

 private:
  std::shared_ptr<LinesSink> sink_;
};

}  // namespace slowlogtest
