// log.h: the process-wide levelled logger (namespace `logging`, folder log/:
// a namespace `log` would clash with ::log of <cmath>).
//
// One level for the whole process filters every line; the line gets its
// level's label and, at INFO and above, the process id, then goes to the line
// writer (StdLogger), which puts the local date and time in front:
//   2024/01/31 23:59:01 [INFO] pid[4242] connected to db
//   2024/01/31 23:59:01 [WARN] slow tick                      (level WARN or lower)
//   2024/01/31 23:59:01 poller.cc:88: [DEBUG] pid[4242] x=1   (level SOURCE)
//
// Each family has a plain form (Print: operands with a blank only between two
// non-texts), a format form (Printf: core::Sprintf verbs) and a line form
// (Println: operands separated by blanks, newline-terminated):
//   logging::Printf("listening on %s", addr);
//   logging::Warnln("slow tick", elapsed);
//   logging::Writef(logging::LogLevel::kError, "poll %s: %v", name, err);
// The caller's source position is taken from a default argument of the first
// parameter (FirstArg / FormatArg), so these are plain functions, not macros.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/format.h"
#include "core/result.h"
#include "log/logfile/logfile.h"
#include "log/stdlogger.h"

namespace logging {

enum class LogLevel : int {
  kDisabled = 0,  // "DISABLED": nothing is written
  kFatal = 1,     // "FATAL"
  kError = 2,     // "ERROR"
  kWarn = 3,      // "WARN"
  kInfo = 4,      // "INFO": the level at process start
  kVerbose = 5,   // "VERBOSE"
  kDebug = 6,     // "DEBUG"
  kSource = 7,    // "SOURCE": as DEBUG, with the caller's file:line on every line
};

// The level's name; "" outside 0..7.
std::string_view String(LogLevel level);
// %v and %s print the name, %d the number.
void FormatValue(core::FmtState& st, LogLevel level);
inline const char* FormatTypeName(const LogLevel*) { return "logging.LogLevel"; }

// The current level (never kSource: SOURCE is held as DEBUG plus the writer's
// source-position switch).
LogLevel Level();

// Clamps to 0..7 and stores the level; 7 stores 6 and switches the source
// position on in the line writer, any other level switches it off.
void SetLevel(int64_t level);

// Switches the line writer to the rotating log file at path (same header
// switches, empty prefix). On an open error nothing changes and the error is
// returned. The replaced writer stays alive (code may hold it) and is not closed.
core::Status UseLogfile(const std::string& path, const logfile::Options& opts = {});

// Not available on this platform: always the error "syslog unsupported".
core::Status UseSyslog(std::string_view tag);

// The current line writer, for undecorated lines (fatal exits, plain loggers).
// Writers are never destroyed, so the reference stays valid.
StdLogger& Std();

// Replaces the line writer (tests: a writer on a buffer and a fake clock).
void InstallStdLogger(std::unique_ptr<StdLogger> writer);

namespace internal {

extern std::atomic<int> g_level;

inline bool Enabled(int level) { return g_level.load(std::memory_order_relaxed) >= level; }

// "[LABEL] pid[N] " at INFO and above, "[LABEL] " below (the current level
// decides, not the line's).
void AppendDecoration(std::string& out, std::string_view label);

template <typename... A>
void EmitPlain(std::string_view label, bool line, const FirstArg& first, const A&... rest) {
  std::string s;
  s.reserve(64);
  AppendDecoration(s, label);
  AppendOperands(s, line, first, rest...);
  Std().Output(first.loc, s);
}

template <typename... A>
void EmitFormat(std::string_view label, const FormatArg& format, const A&... args) {
  std::string s;
  s.reserve(format.format.size() + 48);
  AppendDecoration(s, label);
  core::AppendF(s, format.format, args...);
  Std().Output(format.loc, s);
}

void EmitText(std::string_view label, core::SourceLoc loc, std::string_view text);

}  // namespace internal

// DEBUG lines, written from level 6.
template <typename... A>
void Debug(FirstArg first = FirstArg(), const A&... rest) {
  if (internal::Enabled(6)) internal::EmitPlain("DEBUG", false, first, rest...);
}
template <typename... A>
void Debugf(FormatArg format, const A&... args) {
  if (internal::Enabled(6)) internal::EmitFormat("DEBUG", format, args...);
}
template <typename... A>
void Debugln(FirstArg first = FirstArg(), const A&... rest) {
  if (internal::Enabled(6)) internal::EmitPlain("DEBUG", true, first, rest...);
}

// WARN lines, written from level 3.
template <typename... A>
void Warn(FirstArg first = FirstArg(), const A&... rest) {
  if (internal::Enabled(3)) internal::EmitPlain("WARN", false, first, rest...);
}
template <typename... A>
void Warnf(FormatArg format, const A&... args) {
  if (internal::Enabled(3)) internal::EmitFormat("WARN", format, args...);
}
template <typename... A>
void Warnln(FirstArg first = FirstArg(), const A&... rest) {
  if (internal::Enabled(3)) internal::EmitPlain("WARN", true, first, rest...);
}

// INFO lines, written from level 4.
template <typename... A>
void Print(FirstArg first = FirstArg(), const A&... rest) {
  if (internal::Enabled(4)) internal::EmitPlain("INFO", false, first, rest...);
}
template <typename... A>
void Printf(FormatArg format, const A&... args) {
  if (internal::Enabled(4)) internal::EmitFormat("INFO", format, args...);
}
template <typename... A>
void Println(FirstArg first = FirstArg(), const A&... rest) {
  if (internal::Enabled(4)) internal::EmitPlain("INFO", true, first, rest...);
}

// FATAL lines, written from level 1; the process then ends with status 1,
// whether or not the line was written.
template <typename... A>
[[noreturn]] void Fatal(FirstArg first = FirstArg(), const A&... rest) {
  if (internal::Enabled(1)) internal::EmitPlain("FATAL", false, first, rest...);
  core::Exit(1);
}
template <typename... A>
[[noreturn]] void Fatalf(FormatArg format, const A&... args) {
  if (internal::Enabled(1)) internal::EmitFormat("FATAL", format, args...);
  core::Exit(1);
}
template <typename... A>
[[noreturn]] void Fatalln(FirstArg first = FirstArg(), const A&... rest) {
  if (internal::Enabled(1)) internal::EmitPlain("FATAL", true, first, rest...);
  core::Exit(1);
}

// FATAL lines, written from level 2; then a panic whose value is the bare
// message, whether or not the line was written.
template <typename... A>
[[noreturn]] void Panic(FirstArg first = FirstArg(), const A&... rest) {
  std::string s;
  internal::AppendOperands(s, /*line=*/false, first, rest...);
  if (internal::Enabled(2)) internal::EmitText("FATAL", first.loc, s);
  core::Panic(std::move(s));
}
template <typename... A>
[[noreturn]] void Panicf(FormatArg format, const A&... args) {
  std::string s = core::Sprintf(format.format, args...);
  if (internal::Enabled(2)) internal::EmitText("FATAL", format.loc, s);
  core::Panic(std::move(s));
}
template <typename... A>
[[noreturn]] void Panicln(FirstArg first = FirstArg(), const A&... rest) {
  std::string s;
  internal::AppendOperands(s, /*line=*/true, first, rest...);
  if (internal::Enabled(2)) internal::EmitText("FATAL", first.loc, s);
  core::Panic(std::move(s));
}

// Lines at a level given first, labelled with its name: the only way to write
// ERROR and VERBOSE lines.
template <typename... A>
void Write(LogLevel level, FirstArg first = FirstArg(), const A&... rest) {
  if (internal::Enabled(static_cast<int>(level))) {
    internal::EmitPlain(String(level), false, first, rest...);
  }
}
template <typename... A>
void Writef(LogLevel level, FormatArg format, const A&... args) {
  if (internal::Enabled(static_cast<int>(level))) {
    internal::EmitFormat(String(level), format, args...);
  }
}
template <typename... A>
void Writeln(LogLevel level, FirstArg first = FirstArg(), const A&... rest) {
  if (internal::Enabled(static_cast<int>(level))) {
    internal::EmitPlain(String(level), true, first, rest...);
  }
}

// A value that forwards to the package functions, for components that take a
// logger object (the API client's warning sink).
struct Logger {
  template <typename... A>
  void Debug(FirstArg first = FirstArg(), const A&... rest) const { logging::Debug(first, rest...); }
  template <typename... A>
  void Debugf(FormatArg format, const A&... args) const { logging::Debugf(format, args...); }
  template <typename... A>
  void Debugln(FirstArg first = FirstArg(), const A&... rest) const { logging::Debugln(first, rest...); }
  template <typename... A>
  [[noreturn]] void Fatal(FirstArg first = FirstArg(), const A&... rest) const {
    logging::Fatal(first, rest...);
  }
  template <typename... A>
  [[noreturn]] void Fatalf(FormatArg format, const A&... args) const {
    logging::Fatalf(format, args...);
  }
  template <typename... A>
  [[noreturn]] void Fatalln(FirstArg first = FirstArg(), const A&... rest) const {
    logging::Fatalln(first, rest...);
  }
  template <typename... A>
  [[noreturn]] void Panic(FirstArg first = FirstArg(), const A&... rest) const {
    logging::Panic(first, rest...);
  }
  template <typename... A>
  [[noreturn]] void Panicf(FormatArg format, const A&... args) const {
    logging::Panicf(format, args...);
  }
  template <typename... A>
  [[noreturn]] void Panicln(FirstArg first = FirstArg(), const A&... rest) const {
    logging::Panicln(first, rest...);
  }
  template <typename... A>
  void Print(FirstArg first = FirstArg(), const A&... rest) const { logging::Print(first, rest...); }
  template <typename... A>
  void Printf(FormatArg format, const A&... args) const { logging::Printf(format, args...); }
  template <typename... A>
  void Println(FirstArg first = FirstArg(), const A&... rest) const { logging::Println(first, rest...); }
  template <typename... A>
  void Warn(FirstArg first = FirstArg(), const A&... rest) const { logging::Warn(first, rest...); }
  template <typename... A>
  void Warnf(FormatArg format, const A&... args) const { logging::Warnf(format, args...); }
  template <typename... A>
  void Warnln(FirstArg first = FirstArg(), const A&... rest) const { logging::Warnln(first, rest...); }
  template <typename... A>
  void Write(LogLevel level, FirstArg first = FirstArg(), const A&... rest) const {
    logging::Write(level, first, rest...);
  }
  template <typename... A>
  void Writef(LogLevel level, FormatArg format, const A&... args) const {
    logging::Writef(level, format, args...);
  }
  template <typename... A>
  void Writeln(LogLevel level, FirstArg first = FirstArg(), const A&... rest) const {
    logging::Writeln(level, first, rest...);
  }
};

}  // namespace logging
