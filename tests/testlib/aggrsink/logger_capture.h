// logger_capture.h: a plain line writer on a buffer, for the aggregator
// senders' own logger (their statistics lines carry no level and no pid).
//
//   testlib::aggrsink::LoggerCapture log;
//   SendToAggregator(..., &log.logger);
//   EXPECT_EQ(log.Lines()[0], "SendToAggregator(...): cntMetrics=...");
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "log/stdlogger.h"
#include "testlib/logcapture/log_capture.h"

namespace testlib::aggrsink {

class LoggerCapture {
 public:
  // Lines without their line end, in order.
  std::vector<std::string> Lines() const {
    std::lock_guard lk(sink_->mu);
    return sink_->lines;
  }

 private:
  std::shared_ptr<testlib::LineSink> sink_ = std::make_shared<testlib::LineSink>();

 public:
  logging::StdLogger logger{sink_, 0};  // no date: lines compare exactly
};

}  // namespace testlib::aggrsink
