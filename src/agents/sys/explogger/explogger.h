// explogger.h: logs a repeating error with a pause that doubles after each
// logged line (2, 4, 8, ... seconds, up to 2^max), until a success resets it.
// One logger belongs to one task; it does not lock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/error.h"

namespace agents::sys::explogger {

// Writes one line of its operands (the prefix and the error).
using LineLogger = std::function<void(const std::string& prefix, const core::Error& err)>;

class ExpLogger {
 public:
  virtual ~ExpLogger() = default;
  virtual void Error(core::WallTime now, const core::Error& err) = 0;
  // True right after the first logged error and never again.
  virtual bool IsFirstError() const = 0;
  virtual void Reset() = 0;
  // With an error: Error and false; without: Reset and true.
  virtual bool VerifyNoError(core::WallTime now, const std::optional<core::Error>& err) = 0;
  // When not ok: Error with "operation failed." and false; else Reset and true.
  virtual bool VerifySuccess(core::WallTime now, bool ok) = 0;
};

// The CloudWatch reader passes 10, a WARN line logger and "CW/GetLogEvents:".
std::unique_ptr<ExpLogger> NewExpLogger(int max_fail_count, LineLogger logger, std::string prefix);

// A LineLogger writing a WARN line of the prefix and the error.
LineLogger WarnLineLogger();

// A LineLogger writing the error's text alone as a WARN line, for errors
// that carry their whole line.
LineLogger WarnTextLogger();

// The back-off logger for a retry whose failure may change: a failure of
// another code than the last (an SQLSTATE, an AWS error code, ...: the
// caller says) is told at once, the same one again with the growing pauses.
// One owner task; no lock.
class ExpLoggerByCode {
 public:
  ExpLoggerByCode(int max_fail_count, LineLogger logger, std::string prefix = "");
  void Error(core::WallTime now, std::string_view code, const core::Error& err);
  // A success: the next failure is told at once.
  void Reset();

 private:
  std::unique_ptr<ExpLogger> log_;
  std::string last_code_;
};

}  // namespace agents::sys::explogger
