// explogger.cc: the back-off logger.
#include "agents/sys/explogger/explogger.h"

#include <optional>

#include "log/log.h"

namespace agents::sys::explogger {
namespace {

class expLoggerState : public ExpLogger {
 public:
  expLoggerState(int max, LineLogger logger, std::string prefix)
      : max_fail_count_(max), logger_(std::move(logger)), prefix_(std::move(prefix)) {}

  void Error(core::WallTime now, const core::Error& err) override {
    ++total_fail_count_;
    // A time before the last line means the wall clock was set back: waiting
    // for the next-log time would hide a failure that goes on for the length
    // of the step (a day for a day's step).
    if (next_log_ && now <= *next_log_ && now >= last_log_) return;
    if (fail_count_ < max_fail_count_) ++fail_count_;
    last_log_ = now;
    next_log_ = now + std::chrono::seconds(int64_t{1} << fail_count_);
    if (logger_) logger_(prefix_, err);
  }
  bool IsFirstError() const override { return total_fail_count_ == 1 && fail_count_ == 1; }
  void Reset() override {
    if (fail_count_ != 0) {
      fail_count_ = 0;
      next_log_.reset();
    }
  }
  bool VerifyNoError(core::WallTime now, const std::optional<core::Error>& err) override {
    if (err) {
      Error(now, *err);
      return false;
    }
    Reset();
    return true;
  }
  bool VerifySuccess(core::WallTime now, bool ok) override {
    if (!ok) {
      Error(now, core::Error("operation failed."));
      return false;
    }
    Reset();
    return true;
  }

 private:
  const int max_fail_count_;
  int fail_count_ = 0;
  uint64_t total_fail_count_ = 0;
  std::optional<core::WallTime> next_log_;
  core::WallTime last_log_{};  // the time of the last line, while next_log_ is set
  LineLogger logger_;
  std::string prefix_;
};

}  // namespace

std::unique_ptr<ExpLogger> NewExpLogger(int max_fail_count, LineLogger logger, std::string prefix) {
  // 2^max seconds must stay a sensible pause: beyond 30 doublings it is decades.
  if (max_fail_count < 0) max_fail_count = 0;
  if (max_fail_count > 30) max_fail_count = 30;
  return std::make_unique<expLoggerState>(max_fail_count, std::move(logger), std::move(prefix));
}

LineLogger WarnLineLogger() {
  return [](const std::string& prefix, const core::Error& err) { logging::Warnln(prefix, err); };
}

LineLogger WarnTextLogger() {
  return [](const std::string&, const core::Error& err) { logging::Warnln(err.text()); };
}

ExpLoggerByCode::ExpLoggerByCode(int max_fail_count, LineLogger logger, std::string prefix)
    : log_(NewExpLogger(max_fail_count, std::move(logger), std::move(prefix))) {}

void ExpLoggerByCode::Error(core::WallTime now, std::string_view code, const core::Error& err) {
  if (code != last_code_) {
    log_->Reset();
    last_code_ = std::string(code);
  }
  log_->Error(now, err);
}

void ExpLoggerByCode::Reset() {
  log_->Reset();
  last_code_.clear();
}

}  // namespace agents::sys::explogger
