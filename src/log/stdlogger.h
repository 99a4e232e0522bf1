// stdlogger.h: the line writer under the levelled logger: puts the local date
// and time (and, when switched on, the caller's file:line) in front of a text
// and hands the whole line to its sink in one write, under its own mutex.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include "core/source_loc.h"
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/exit.h"
#include "core/format.h"
#include "core/panic.h"
#include "core/result.h"

namespace logging {

// Where whole lines go. Write gets one complete line per call; the writer's
// mutex is held, so a sink needs no lock of its own.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual core::Result<size_t> Write(std::string_view data) = 0;
};

// Standard error (file descriptor 2), unbuffered.
std::shared_ptr<Sink> StderrSink();

// The first operand of a plain or line form, together with the source
// position of the call: a default argument is evaluated at the call site, so
// every logging call records where it was made without a macro.
class FirstArg {
 public:
  template <typename T>
    requires(!std::is_same_v<std::remove_cvref_t<T>, FirstArg>)
  FirstArg(const T& v,  // NOLINT: implicit by design
           core::SourceLoc loc = core::SourceLoc::current())
      : arg(core::fmt_internal::MakeArg(v)), loc(loc) {}
  // No operand at all (Println()): the line is empty.
  struct None {};
  FirstArg(None = {}, core::SourceLoc loc = core::SourceLoc::current())
      : arg{}, loc(loc) {}

  core::fmt_internal::Arg arg;  // arg.format == nullptr: no operand
  core::SourceLoc loc;
};

// The format of a format form, together with the source position of the call.
class FormatArg {
 public:
  template <typename S>
    requires std::is_convertible_v<const S&, std::string_view>
  FormatArg(const S& format,  // NOLINT: implicit by design
            core::SourceLoc loc = core::SourceLoc::current())
      : format(format), loc(loc) {}

  std::string_view format;
  core::SourceLoc loc;
};

namespace internal {

// The plain (Sprint) or line (Sprintln) text of operands, appended to out.
template <typename... A>
void AppendOperands(std::string& out, bool line, const FirstArg& first, const A&... rest) {
  const core::fmt_internal::Arg list[] = {first.arg, core::fmt_internal::MakeArg(rest)...};
  if (first.arg.format == nullptr) {
    core::fmt_internal::DoSprint(out, list + 1, sizeof...(A), line);
  } else {
    core::fmt_internal::DoSprint(out, list, 1 + sizeof...(A), line);
  }
}

}  // namespace internal

class StdLogger {
 public:
  // Header switches.
  static constexpr int kDate = 1;       // 2006/01/02 (local)
  static constexpr int kTime = 2;       // 15:04:05 (local)
  static constexpr int kShortFile = 4;  // base name of the caller's file, ":", line, ": "

  // `clock` gives the header time; nullptr: the system clock.
  StdLogger(std::shared_ptr<Sink> sink, int flags, const core::Clock* clock = nullptr);

  // Writes one line: headers, text and a newline unless text ends with one.
  // A line inside the text that would begin at the margin is indented by a
  // tab; other control bytes and invalid UTF-8 in it are escaped (\r, \x1b).
  // `loc` is the position shown under kShortFile: code that logs on behalf of
  // its caller passes the caller's position.
  void Output(core::SourceLoc loc, std::string_view text);

  int Flags() const { return flags_.load(std::memory_order_relaxed); }
  void SetFlags(int flags) { flags_.store(flags, std::memory_order_relaxed); }
  std::string Prefix() const;
  void SetPrefix(std::string prefix);
  const std::shared_ptr<Sink>& sink() const { return sink_; }
  const core::Clock* clock() const { return clock_; }

  // Plain, format and line printing: no level test, no label, no pid.
  template <typename... A>
  void Print(FirstArg first = FirstArg(), const A&... rest) {
    std::string s;
    internal::AppendOperands(s, /*line=*/false, first, rest...);
    Output(first.loc, s);
  }
  template <typename... A>
  void Printf(FormatArg format, const A&... args) {
    Output(format.loc, core::Sprintf(format.format, args...));
  }
  template <typename... A>
  void Println(FirstArg first = FirstArg(), const A&... rest) {
    std::string s;
    internal::AppendOperands(s, /*line=*/true, first, rest...);
    Output(first.loc, s);
  }
  // As the print forms, then the process ends with status 1.
  template <typename... A>
  [[noreturn]] void Fatal(FirstArg first = FirstArg(), const A&... rest) {
    Print(first, rest...);
    core::Exit(1);
  }
  template <typename... A>
  [[noreturn]] void Fatalf(FormatArg format, const A&... args) {
    Printf(format, args...);
    core::Exit(1);
  }
  template <typename... A>
  [[noreturn]] void Fatalln(FirstArg first = FirstArg(), const A&... rest) {
    Println(first, rest...);
    core::Exit(1);
  }
  // As the print forms, then a panic with the text.
  template <typename... A>
  [[noreturn]] void Panic(FirstArg first = FirstArg(), const A&... rest) {
    std::string s;
    internal::AppendOperands(s, /*line=*/false, first, rest...);
    Output(first.loc, s);
    core::Panic(std::move(s));
  }
  template <typename... A>
  [[noreturn]] void Panicf(FormatArg format, const A&... args) {
    std::string s = core::Sprintf(format.format, args...);
    Output(format.loc, s);
    core::Panic(std::move(s));
  }
  template <typename... A>
  [[noreturn]] void Panicln(FirstArg first = FirstArg(), const A&... rest) {
    std::string s;
    internal::AppendOperands(s, /*line=*/true, first, rest...);
    Output(first.loc, s);
    core::Panic(std::move(s));
  }

 private:
  std::shared_ptr<Sink> sink_;
  std::atomic<int> flags_;
  const core::Clock* clock_;
  mutable std::mutex mu_;  // serialises whole lines on the sink; guards prefix_
  std::string prefix_;
};

}  // namespace logging
