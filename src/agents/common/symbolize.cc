// symbolize.cc: panic stacks with function names, source files and lines,
// read from the program's debug information; inlined calls get a line each.
#include <cxxabi.h>
#include <execinfo.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#if defined(RR_HAVE_LIBBACKTRACE) && __has_include(<backtrace.h>)
#include <backtrace.h>
#define RR_USE_LIBBACKTRACE 1
#endif

namespace agents::common {
namespace {

#ifdef RR_USE_LIBBACKTRACE

std::string demangle(const char* name) {
  if (name == nullptr) return "?";
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> d(abi::__cxa_demangle(name, nullptr, nullptr, &status),
                                           std::free);
  return status == 0 && d ? std::string(d.get()) : std::string(name);
}

struct Frame {
  std::string* out;
  bool found = false;
};

void onError(void*, const char*, int) {}

backtrace_state* state() {
  // Made once and kept: it caches the parsed debug information.
  static backtrace_state* s = backtrace_create_state(nullptr, /*threaded=*/1, onError, nullptr);
  return s;
}

int onPc(void* data, uintptr_t, const char* file, int line, const char* function) {
  auto* f = static_cast<Frame*>(data);
  if (function == nullptr) return 0;
  f->found = true;
  *f->out += "  " + demangle(function);
  if (file != nullptr) {
    const char* base = file;
    for (const char* p = file; *p; ++p) {
      if (*p == '/') base = p + 1;
    }
    *f->out += " (" + std::string(base) + ":" + std::to_string(line) + ")";
  }
  *f->out += '\n';
  return 0;
}

void onSym(void* data, uintptr_t, const char* symname, uintptr_t, uintptr_t) {
  auto* f = static_cast<Frame*>(data);
  if (symname == nullptr) return;
  f->found = true;
  *f->out += "  " + demangle(symname) + '\n';
}

#endif

}  // namespace

std::string SymbolizeFrames(void* const* frames, int n) {
  std::string out;
  char** fallback = nullptr;
  for (int i = 0; i < n; ++i) {
    // A return address points after the call; one byte back is the call.
    uintptr_t pc = reinterpret_cast<uintptr_t>(frames[i]) - 1;
#ifdef RR_USE_LIBBACKTRACE
    if (backtrace_state* s = state()) {
      Frame f{&out};
      backtrace_pcinfo(s, pc, onPc, onError, &f);
      if (!f.found) backtrace_syminfo(s, pc, onSym, onError, &f);
      if (f.found) continue;
    }
#endif
    if (fallback == nullptr) fallback = backtrace_symbols(frames, n);
    char addr[32];
    std::snprintf(addr, sizeof addr, "%#lx", static_cast<unsigned long>(pc + 1));
    out += "  ";
    out += fallback ? fallback[i] : addr;
    out += '\n';
  }
  std::free(fallback);
  return out;
}

}  // namespace agents::common
