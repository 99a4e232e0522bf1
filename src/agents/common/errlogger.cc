// errlogger.cc: the error-change logger and coded errors.
#include "agents/common/errlogger.h"

#include "log/log.h"

namespace agents::common {
namespace {

struct CodedPayload : core::ErrorPayload {
  explicit CodedPayload(std::string c) : code(std::move(c)) {}
  std::string code;
};

}  // namespace

std::optional<core::Error> GetCodedError(const std::optional<core::Error>& err, std::string code) {
  if (!err || code.empty()) return std::nullopt;
  return core::Error::WithPayload(err->text(), std::make_shared<CodedPayload>(code), code);
}

std::string ErrorCode(const core::Error& err) {
  const CodedPayload* p = err.As<CodedPayload>();
  // As<> looks through wraps; only the error's own payload makes it coded.
  if (p != nullptr && (err.cause() == nullptr || err.cause()->As<CodedPayload>() != p)) {
    return p->code;
  }
  return err.text();
}

CurrentError::CurrentError(std::string prefix, core::Duration interval, bool sticky,
                           const core::Clock& clock)
    : prefix_(std::move(prefix)), interval_(interval), sticky_(sticky), clock_(&clock) {}

CurrentError ErrLogger(std::string prefix, core::Duration interval, bool sticky,
                       const core::Clock& clock) {
  if (!prefix.empty()) prefix += ' ';
  return CurrentError(std::move(prefix), interval, sticky, clock);
}

bool CurrentError::Update(std::nullopt_t) {
  if (!sticky_) {
    last_err_code_.clear();
    last_log_.reset();
  }
  return false;
}

bool CurrentError::Update(const core::Status& st) {
  return st ? Update(std::nullopt) : Update(st.error());
}

bool CurrentError::Update(const std::optional<core::Error>& err) {
  return err ? Update(*err) : Update(std::nullopt);
}

bool CurrentError::Update(const core::Error& err) {
  std::string code = ErrorCode(err);
  core::SteadyTime now = clock_->Steady();
  if (code != last_err_code_) {
    last_err_code_ = std::move(code);
    last_log_ = now;
    logging::Warn(prefix_ + err.text());
    return true;
  }
  if (interval_ > core::Duration::zero()) {
    if (!last_log_ || now - *last_log_ >= interval_) {
      last_log_ = now;
      logging::Warn(prefix_ + err.text());
    }
    return false;
  }
  logging::Debug(prefix_ + err.text());
  return false;
}

void CurrentError::Set(const std::optional<core::Error>& err) {
  last_err_code_ = err ? ErrorCode(*err) : std::string();
  if (last_err_code_.empty()) {
    last_log_.reset();
  } else {
    last_log_ = clock_->Steady();
  }
}

}  // namespace agents::common
