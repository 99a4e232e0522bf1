// errlogger.h: the error-change logger, which keeps a repeated error out of
// the log: a changed error is warned about at once, an unchanged one again
// only after its interval (with no interval, each repetition goes to the
// debug log only).
//
//   auto errs = agents::common::ErrLogger("connect:", 10min, /*sticky=*/true);
//   if (!st) errs.Update(st.error()); else errs.Update(std::nullopt);
//
// Errors are the same when their codes are: the code of a coded error
// (GetCodedError), else the error's text. The logged text is always the
// error's text. No lock: a logger belongs to one task.
#pragma once

#include <optional>
#include <string>

#include "core/clock.h"
#include "core/result.h"

namespace agents::common {

class CurrentError {
 public:
  CurrentError(std::string prefix, core::Duration interval, bool sticky,
               const core::Clock& clock = core::RealClock());

  // True when err was logged as a new error. A success (no error) forgets the
  // last error unless the logger is sticky.
  bool Update(const core::Error& err);
  bool Update(std::nullopt_t);
  bool Update(const core::Status& st);
  bool Update(const std::optional<core::Error>& err);

  // Remembers err as already logged now, without logging it; no error clears.
  void Set(const std::optional<core::Error>& err);

  const std::string& LastErrCode() const { return last_err_code_; }

 private:
  std::string prefix_;
  core::Duration interval_;
  bool sticky_;
  const core::Clock* clock_;
  std::string last_err_code_;
  std::optional<core::SteadyTime> last_log_;
};

// A non-empty prefix gets one blank appended.
CurrentError ErrLogger(std::string prefix, core::Duration interval, bool sticky,
                       const core::Clock& clock = core::RealClock());

// An error with the text of err and the given code, or nothing when err is
// absent or the code empty.
std::optional<core::Error> GetCodedError(const std::optional<core::Error>& err, std::string code);

// What the error-change logger compares: the code of a coded error, else the
// error's text without the local ends of socket operations (a new connection's
// new local port does not make a new error). A coded error wrapped in another
// is no longer coded.
std::string ErrorCode(const core::Error& err);

}  // namespace agents::common
