// stdlogger.cc: line headers and the single write of each line.
#include "log/stdlogger.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>

#include "core/escape.h"
#include "core/fdwait.h"
#include "core/timefmt.h"

namespace logging {
namespace {

class FdSink : public Sink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  core::Result<size_t> Write(std::string_view data) override {
    size_t done = 0;
    while (done < data.size()) {
      ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        // Standard error can come from a parent that made its own end
        // non-blocking (the flag belongs to the open pipe or terminal, which
        // both share): a write to a full pipe then fails at once instead of
        // waiting, and every line written while the reader lagged was lost,
        // a long one cut after its first part. It waits as on a blocking one.
        if (errno == EAGAIN) {
          auto ready = core::WaitFd(fd_, POLLOUT, /*deadline=*/std::nullopt);
          if (ready) continue;
          return ready.error();
        }
        return core::ErrnoError("write", errno);
      }
      done += static_cast<size_t>(n);
    }
    return done;
  }

 private:
  int fd_;
};

}  // namespace

std::shared_ptr<Sink> StderrSink() {
  static const std::shared_ptr<Sink> sink = std::make_shared<FdSink>(STDERR_FILENO);
  return sink;
}

StdLogger::StdLogger(std::shared_ptr<Sink> sink, int flags, const core::Clock* clock)
    : sink_(std::move(sink)), flags_(flags), clock_(clock) {}

std::string StdLogger::Prefix() const {
  std::lock_guard<std::mutex> lock(mu_);
  return prefix_;
}

void StdLogger::SetPrefix(std::string prefix) {
  std::lock_guard<std::mutex> lock(mu_);
  prefix_ = std::move(prefix);
}

void StdLogger::Output(core::SourceLoc loc, std::string_view text) {
  auto now = clock_ != nullptr ? clock_->Now() : std::chrono::system_clock::now();
  int flags = Flags();
  std::string line;
  line.reserve(48 + text.size());
  if (flags & (kDate | kTime)) {
    core::AppendLogStamp(line, now);  // "2006/01/02 15:04:05 "
    if (!(flags & kDate)) {
      line.erase(0, 11);
    } else if (!(flags & kTime)) {
      line.resize(11);
    }
  }
  if (flags & kShortFile) {
    std::string_view file = loc.file_name();
    if (size_t slash = file.rfind('/'); slash != std::string_view::npos) {
      file.remove_prefix(slash + 1);
    }
    line.append(file);
    line.push_back(':');
    char buf[16];
    auto r = std::to_chars(buf, buf + sizeof buf, loc.line());
    line.append(buf, r.ptr);
    line.append(": ");
  }
  // Messages carry text from outside: server errors, role, database and
  // application names, query texts, cloud and HTTP error bodies. A line feed
  // inside one could start what reads as a line of its own, with any date,
  // level and pid; a carriage return or a terminal escape could hide what
  // precedes it. So a line inside the message that would begin at the margin
  // is indented by a tab, which marks it as a continuation (a stack's frames,
  // indented already, are written as they are), and the other control bytes
  // and invalid UTF-8 are written as escapes.
  std::string_view body = text;
  if (!body.empty() && body.back() == '\n') body.remove_suffix(1);
  core::AppendEscapedUnquoted(line, body, /*continuation=*/"\t");
  line.push_back('\n');
  std::lock_guard<std::mutex> lock(mu_);
  if (!prefix_.empty()) line.insert(0, prefix_);
  // A failed write loses the line; the next line tries again.
  (void)sink_->Write(line);
}

}  // namespace logging
