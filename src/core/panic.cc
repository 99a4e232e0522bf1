// panic.cc: panic values, stacks and the process-ending handler.
#include "core/panic.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>

#include "core/exit.h"

namespace core {
namespace {

// The frames of one throw.
struct ThrowRecord {
  const void* obj;
  const std::type_info* type;
  int n;
  void* frames[kThrowStackFrames];
};

// A thread's last throws, newest at next - 1. The records are made on the
// thread's first throw: most tasks never throw, and every thread's copy of
// the static thread-local data is written when the thread starts, so rings
// kept there cost each of the agent's forty-odd threads a page of memory. A
// throw that finds no memory for them (std::bad_alloc itself) goes
// unrecorded rather than needing any. Plain data, so no access registers a
// thread-exit destructor (the C library allocates for that, and ends the
// process when it cannot); a thread's records are freed at its exit through
// a key set only once they exist.
struct ThrowRing {
  ThrowRecord* records;  // kThrowStackRing of them, or none yet
  unsigned next;
};
thread_local ThrowRing t_throws;

// At the thread's exit. The thread's pointer goes too: a later key's
// destructor on this thread may still throw, and must find no records (it
// makes new ones, which the C library's next round of destructors frees)
// rather than these freed ones.
void freeRecords(void* records) {
  if (t_throws.records == records) t_throws = ThrowRing{nullptr, 0};
  delete[] static_cast<ThrowRecord*>(records);
}

// Made during static initialisation, before any task runs.
const pthread_key_t* ringKey() {
  static const pthread_key_t* key = [] {
    static pthread_key_t k;
    return pthread_key_create(&k, &freeRecords) == 0 ? &k : nullptr;
  }();
  return key;
}
const pthread_key_t* const g_ring_key = ringKey();

// The thread's records, made on first use; null when there is no memory (or
// no key to free them with).
ThrowRecord* recordsOfThisThread() {
  ThrowRing& ring = t_throws;
  if (ring.records != nullptr) return ring.records;
  const pthread_key_t* key = ringKey();
  if (key == nullptr) return nullptr;
  auto* records = new (std::nothrow) ThrowRecord[kThrowStackRing]();
  if (records == nullptr) return nullptr;
  if (pthread_setspecific(*key, records) != 0) {
    delete[] records;
    return nullptr;
  }
  ring.records = records;
  return records;
}

std::atomic<const std::type_info*> g_exempt[kThrowStackExempt];

bool exempt(const std::type_info* type) {
  for (const auto& slot : g_exempt) {
    const std::type_info* t = slot.load(std::memory_order_acquire);
    if (t == nullptr) return false;
    if (*t == *type) return true;
  }
  return false;
}

// The thrown object of an exception_ptr. libstdc++'s exception_ptr is one
// pointer to the thrown object (for a rethrown exception too): the address
// that __cxa_throw received.
const void* thrownObject(const std::exception_ptr& e) {
  static_assert(sizeof(std::exception_ptr) == sizeof(void*));
  return *reinterpret_cast<const void* const*>(&e);
}

std::string formatFrames(void* const* frames, int n);

// Copies the frames from the one that returns to `caller` on (the frames of
// the recording function itself, and of a sanitizer's wrapper of backtrace,
// are left out); all of them when it is not found.
int keepFrom(void* const* frames, int n, const void* caller, void** out) {
  int from = 0;
  for (int i = 0; i < n; ++i) {
    if (frames[i] == caller) {
      from = i;
      break;
    }
  }
  int kept = std::min(n - from, kThrowStackFrames);
  for (int i = 0; i < kept; ++i) out[i] = frames[from + i];
  return kept;
}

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
std::atomic<StackSymbolizer> g_symbolizer{nullptr};

}  // namespace

struct PanicError::Stack {
  std::once_flag once;
  int n = 0;
  void* frames[kThrowStackFrames];
  std::string text;
};

PanicError::PanicError(std::string text, std::string stack)
    : std::runtime_error(std::move(text)), stack_(std::make_shared<Stack>()) {
  stack_->text = std::move(stack);
}

PanicError::PanicError(std::string text, std::shared_ptr<Stack> stack)
    : std::runtime_error(std::move(text)), stack_(std::move(stack)) {}

const std::string& PanicError::stack() const {
  std::call_once(stack_->once, [s = stack_.get()] {
    if (s->n > 0) s->text = formatFrames(s->frames, s->n);
  });
  return stack_->text;
}

void Panic(std::string text) {
  auto st = std::make_shared<PanicError::Stack>();
  void* frames[kThrowStackFrames + 4];
  int n = backtrace(frames, kThrowStackFrames + 4);
  st->n = keepFrom(frames, n, __builtin_return_address(0), st->frames);
  throw PanicError(std::move(text), std::move(st));
}

void SetStackSymbolizer(StackSymbolizer s) { g_symbolizer.store(s); }

void ExemptFromThrowStacks(const std::type_info& type) {
  for (auto& slot : g_exempt) {
    const std::type_info* expected = nullptr;
    if (slot.compare_exchange_strong(expected, &type) || *expected == type) return;
  }
}

namespace {

std::string formatFrames(void* const* frames, int n) {
  if (StackSymbolizer sym = g_symbolizer.load()) return sym(frames, n);
  char** syms = backtrace_symbols(frames, n);
  std::string out;
  for (int i = 0; i < n; ++i) {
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

}  // namespace

std::string CurrentStack(int skip) {
  void* frames[64];
  int n = backtrace(frames, 64);
  if (skip >= n) return {};
  return formatFrames(frames + skip, n - skip);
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
  const std::type_info* type = nullptr;
  try {
    std::rethrow_exception(e);
  } catch (const PanicError& p) {
    return p.stack();
  } catch (...) {
    type = abi::__cxa_current_exception_type();
  }
  const void* obj = thrownObject(e);
  // Newest first: an address reused by a later exception must find the later
  // record. The type check keeps an exception made without a throw
  // (make_exception_ptr) from taking the record of an earlier, freed one.
  const ThrowRing& ring = t_throws;
  if (ring.records == nullptr) return {};
  for (int k = 1; k <= kThrowStackRing; ++k) {
    const ThrowRecord& r = ring.records[(ring.next - k) % kThrowStackRing];
    if (r.obj == obj && r.n > 0 && type && r.type && *r.type == *type) {
      return formatFrames(r.frames, r.n);
    }
  }
  return {};
}

void SetPanicHandler(PanicHandler h) { g_handler.store(h ? h : defaultHandler); }

void HandlePanic(std::exception_ptr e, std::string_view where) {
  g_handler.load()(std::move(e), where);
  // A handler must not return; make sure the process still ends.
  ExitWithWatchdog(kPanicExitStatus);
}

}  // namespace core

// Every throw passes here first (this definition in the program takes the
// place of the C++ runtime's), records the thrower's frames, then hands over to
// the runtime's own __cxa_throw. Its own frame is left out.
namespace __cxxabiv1 {
extern "C" void __cxa_throw(void* obj, std::type_info* tinfo, void (*dest)(void*)) {
  using namespace core;
  ThrowRecord* records = exempt(tinfo) ? nullptr : recordsOfThisThread();
  if (records != nullptr) {
    void* frames[kThrowStackFrames + 4];
    int n = backtrace(frames, kThrowStackFrames + 4);
    ThrowRecord& r = records[t_throws.next++ % kThrowStackRing];
    r.obj = obj;
    r.type = tinfo;
    r.n = keepFrom(frames, n, __builtin_return_address(0), r.frames);
  }

  using Fn = void (*)(void*, std::type_info*, void (*)(void*));
  static const Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "__cxa_throw"));
  if (real == nullptr) std::abort();  // no C++ runtime after this program: cannot happen
  real(obj, tinfo, dest);
  __builtin_unreachable();
}
}  // namespace __cxxabiv1
