// errlogger.cc: the error-change logger and coded errors.
#include "agents/common/errlogger.h"

#include <string_view>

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

namespace {

bool isSocketNetwork(std::string_view w) {
  for (std::string_view n : {"tcp", "tcp4", "tcp6", "udp", "udp4", "udp6", "unix", "unixgram", "unixpacket"}) {
    if (w == n) return true;
  }
  return false;
}

// The text without the local ends of socket operations ("read tcp
// 127.0.0.1:40312->127.0.0.1:5432: ..." becomes "read tcp ->127.0.0.1:5432:
// ..."). Every new connection has a new local port, so a server that keeps
// resetting the agent's connections would otherwise give a "new" error on
// every attempt and be warned about every second for as long as it lasts.
std::string withoutLocalEnds(std::string text) {
  size_t pos = 0;
  while ((pos = text.find("->", pos)) != std::string::npos) {
    size_t local = text.rfind(' ', pos);  // the local end runs from here to "->"
    if (local != std::string::npos && local > 0) {
      size_t net = text.rfind(' ', local - 1);
      net = net == std::string::npos ? 0 : net + 1;
      if (isSocketNetwork(std::string_view(text).substr(net, local - net))) {
        text.erase(local + 1, pos - local - 1);
        pos = local + 1;
      }
    }
    pos += 2;
  }
  return text;
}

}  // namespace

std::string ErrorCode(const core::Error& err) {
  const CodedPayload* p = err.As<CodedPayload>();
  // As<> looks through wraps; only the error's own payload makes it coded.
  if (p != nullptr && (err.cause() == nullptr || err.cause()->As<CodedPayload>() != p)) {
    return p->code;
  }
  return withoutLocalEnds(err.text());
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
