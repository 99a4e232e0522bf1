// panic.cc: panic values, stacks and the process-ending handler.
#include "core/panic.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "core/exit.h"

namespace core {
namespace {

std::string demangle(const char* name) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> d(abi::__cxa_demangle(name, nullptr, nullptr, &status),
                                           std::free);
  return status == 0 && d ? std::string(d.get()) : std::string(name);
}

void defaultHandler(std::exception_ptr e, std::string_view where) {
  ArmWatchdog(kPanicExitStatus, kExitWatchdog);
  std::string text = PanicText(e);
  std::string stack = PanicStack(e);
  if (stack.empty()) stack = CurrentStack(2);
  std::fprintf(stderr, "PANIC: %s [%.*s]\n%s", text.c_str(), static_cast<int>(where.size()),
               where.data(), stack.c_str());
  Exit(kPanicExitStatus);
}

std::atomic<PanicHandler> g_handler{defaultHandler};

}  // namespace

void Panic(std::string text) { throw PanicError(std::move(text), CurrentStack(2)); }

std::string CurrentStack(int skip) {
  void* frames[64];
  int n = backtrace(frames, 64);
  char** syms = backtrace_symbols(frames, n);
  std::string out;
  for (int i = skip; i < n; ++i) {
    std::string line = syms ? syms[i] : "?";
    // "binary(mangled+0x12) [0xaddr]": demangle the function part.
    auto open = line.find('('), plus = line.find('+', open == std::string::npos ? 0 : open);
    if (open != std::string::npos && plus != std::string::npos && plus > open + 1) {
      line = line.substr(0, open + 1) + demangle(line.substr(open + 1, plus - open - 1).c_str()) +
             line.substr(plus);
    }
    out += "  ";
    out += line;
    out += '\n';
  }
  std::free(syms);
  return out;
}

std::string PanicText(const std::exception_ptr& e) {
  if (!e) return "unknown panic (no exception)";
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s ? s : "(null)";
  } catch (...) {
    const std::type_info* t = abi::__cxa_current_exception_type();
    return "unknown panic (" + (t ? demangle(t->name()) : std::string("?")) + ")";
  }
}

std::string PanicStack(const std::exception_ptr& e) {
  if (!e) return {};
  try {
    std::rethrow_exception(e);
  } catch (const PanicError& p) {
    return p.stack();
  } catch (...) {
    return {};
  }
}

void SetPanicHandler(PanicHandler h) { g_handler.store(h ? h : defaultHandler); }

void HandlePanic(std::exception_ptr e, std::string_view where) {
  g_handler.load()(std::move(e), where);
  // A handler must not return; make sure the process still ends.
  ExitWithWatchdog(kPanicExitStatus);
}

}  // namespace core
