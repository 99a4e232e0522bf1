// log.cc: the process-wide level, the current line writer and line decoration.
#include "log/log.h"

#include <unistd.h>

#include <charconv>
#include <mutex>
#include <vector>

namespace logging {
namespace internal {

std::atomic<int> g_level{4};

}  // namespace internal

namespace {

// The level and the writer's source-position flag are changed together under this lock, so two
// calls cannot leave the level of one with the flag of the other. Readers of the level do not take
// it.
std::mutex g_level_mu;  // guards SetLevel

// Every writer ever installed stays here: references handed out by Std()
// must never dangle.
std::mutex g_writers_mu;
std::vector<std::unique_ptr<StdLogger>>& writers() {
  // Allocated and never freed, so the writers outlive the destructors of static objects that may
  // still log at exit.
  static auto* w = new std::vector<std::unique_ptr<StdLogger>>();
  return *w;
}

// Runs while the static in current() is being initialised, so it must not call current() or Std()
// itself.
StdLogger* initialWriter() {
  auto w = std::make_unique<StdLogger>(StderrSink(), StdLogger::kDate | StdLogger::kTime);
  StdLogger* p = w.get();
  std::lock_guard<std::mutex> lock(g_writers_mu);
  writers().push_back(std::move(w));
  return p;
}

std::atomic<StdLogger*>& current() {
  static std::atomic<StdLogger*> c{initialWriter()};
  return c;
}

}  // namespace

std::string_view String(LogLevel level) {
  static constexpr std::string_view kNames[] = {"DISABLED", "FATAL",   "ERROR", "WARN",
                                                "INFO",     "VERBOSE", "DEBUG", "SOURCE"};
  auto i = static_cast<int>(level);
  if (i < 0 || i > 7) return {};
  return kNames[i];
}

void FormatValue(core::FmtState& st, LogLevel level) {
  if (st.verb == 'd') {
    st.Value(static_cast<int>(level));
  } else {
    st.Value(String(level));
  }
}

LogLevel Level() { return static_cast<LogLevel>(internal::g_level.load(std::memory_order_relaxed)); }

void SetLevel(int64_t level) {
  // Out-of-range numbers go to the nearest end: -3 becomes 0, and 9 becomes 7, which is then held
  // as 6 plus the flag.
  if (level < 0) level = 0;
  if (level > 7) level = 7;
  std::lock_guard<std::mutex> lock(g_level_mu);
  StdLogger& w = Std();
  if (level == 7) {
    internal::g_level.store(6, std::memory_order_relaxed);
    w.SetFlags(w.Flags() | StdLogger::kShortFile);
  } else {
    internal::g_level.store(static_cast<int>(level), std::memory_order_relaxed);
    w.SetFlags(w.Flags() & ~StdLogger::kShortFile);
  }
}

// The acquire load pairs with the release store in InstallStdLogger, so a thread that sees a new
// pointer also sees the finished writer behind it.
StdLogger& Std() { return *current().load(std::memory_order_acquire); }

// The writer must not be null, since Std() dereferences whatever is stored here.
void InstallStdLogger(std::unique_ptr<StdLogger> writer) {
  StdLogger* p = writer.get();
  {
    // This lock must end before current() is called: on first use that runs initialWriter, which
    // takes the same mutex and would deadlock.
    std::lock_guard<std::mutex> lock(g_writers_mu);
    writers().push_back(std::move(writer));
  }
  current().store(p, std::memory_order_release);
}

namespace {

class logFileSink : public Sink {
 public:
  explicit logFileSink(std::unique_ptr<logfile::logFileWriter> w) : w_(std::move(w)) {}
  core::Result<size_t> Write(std::string_view data) override { return w_->Write(data); }

 private:
  std::unique_ptr<logfile::logFileWriter> w_;
};

}  // namespace

core::Status UseLogfile(const std::string& path, const logfile::Options& opts) {
  // The file is opened before anything is replaced, so a failure leaves the current writer in
  // place.
  auto w = logfile::New(path, opts);
  if (!w) return w.error();
  const StdLogger& old = Std();
  // Flags and clock are carried over, so a source position switched on by SetLevel(7) stays on in
  // the file.
  InstallStdLogger(std::make_unique<StdLogger>(std::make_shared<logFileSink>(std::move(*w)),
                                               old.Flags(), old.clock()));
  return core::Ok();
}

core::Status UseSyslog(std::string_view /*tag*/) { return core::Error("syslog unsupported"); }

namespace internal {

void AppendDecoration(std::string& out, std::string_view label) {
  out.push_back('[');
  out.append(label);
  out.push_back(']');
  if (g_level.load(std::memory_order_relaxed) >= 4) {
    out.append(" pid[");
    // Room enough for a 32-bit process id, which needs at most 11 characters with its sign.
    char buf[16];
    auto r = std::to_chars(buf, buf + sizeof buf, static_cast<int64_t>(::getpid()));
    out.append(buf, r.ptr);
    out.push_back(']');
  }
  out.push_back(' ');
}

// Takes text that is already formatted and appends it as it is, so a "%" in it is not read as a
// verb. The Panic functions use it because they need the same bare message again as the panic's
// value.
void EmitText(std::string_view label, core::SourceLoc loc, std::string_view text) {
  std::string s;
  s.reserve(text.size() + 32);
  AppendDecoration(s, label);
  s.append(text);
  Std().Output(loc, s);
}

}  // namespace internal
}  // namespace logging
