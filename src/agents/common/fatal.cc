// fatal.cc: the fatal exits and the unexpected-panic path.
#include "agents/common/fatal.h"

#include <unistd.h>

#include <mutex>

#include "core/exit.h"
#include "core/task.h"
#include "log/log.h"

namespace agents::common {

// Defined in symbolize.cc.
std::string SymbolizeFrames(void* const* frames, int n);

namespace {

void writeFatalLine(core::SourceLoc loc, std::string_view text) {
  if (logging::Level() < logging::LogLevel::kFatal) return;
  logging::Std().Output(loc, core::Sprintf("[%s] pid[%d] %s", "FATAL", getpid(), text));
}

void panicHandler(std::exception_ptr e, std::string_view where) {
  PanicExit(std::move(e), where);
}

}  // namespace

void FatalExit(ExitStatus status, std::string_view text) {
  core::ArmWatchdog(status.code, core::kExitWatchdog);
  try {
    writeFatalLine(status.loc, text);
  } catch (...) {
    // The exit must happen; a failing log line must not turn it into a panic.
  }
  core::Exit(status.code);
}

std::string PanicStackText(const std::exception_ptr& e, std::string_view where) {
  std::string stack = core::PanicStack(e);
  if (stack.empty()) stack = core::CurrentStack(2);
  std::string task = core::CurrentTaskName();
  std::string head = "[task " + task;
  if (!where.empty() && where != task) head += " via " + std::string(where);
  return head + "]\n" + stack;
}

void PanicExit(std::exception_ptr e, std::string_view where, core::SourceLoc loc) {
  core::ArmWatchdog(kPanicExitStatus, core::kExitWatchdog);
  try {
    std::string text = "PANIC: " + core::PanicText(e) + " " + PanicStackText(e, where);
    if (text.back() != '\n') text += '\n';
    writeFatalLine(loc, text);
  } catch (...) {
    // A panic while reporting a panic: still exit with the panic status.
  }
  core::Exit(kPanicExitStatus);
}

void InstallPanicHandler() {
  static std::once_flag once;
  std::call_once(once, [] {
    core::SetStackSymbolizer(SymbolizeFrames);
    core::SetPanicHandler(panicHandler);
    std::set_terminate([] { core::HandlePanic(std::current_exception(), "terminate"); });
  });
}

}  // namespace agents::common
