// panic.h: unexpected failures ("panics") and the one path that ends the
// process for them.
//
// A panic is a C++ exception that escapes what was supposed to handle it.
// Panic() throws a PanicError carrying the stack of the throw. Only the
// panic-tolerant runner and the catcher at the top of main stop one; every
// other escape (any task, any thread, std::terminate) reaches HandlePanic,
// which ends the process with status 125.
#pragma once

#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <typeinfo>

namespace core {

// Throws PanicError(text) with the current stack.
[[noreturn]] void Panic(std::string text);

class PanicError : public std::runtime_error {
 public:
  PanicError(std::string text, std::string stack);
  // The stack of the throw. Panic() records raw frames only and this writes
  // them out on first use: a task that panics in a loop under the runner pays
  // for symbol look-ups only for the panics that are reported.
  const std::string& stack() const;

 private:
  struct Stack;
  friend void Panic(std::string);
  PanicError(std::string text, std::shared_ptr<Stack> stack);
  std::shared_ptr<Stack> stack_;
};

// The calling thread's stack as text, one frame a line, skipping `skip` frames.
std::string CurrentStack(int skip = 1);

// The panic value's text: what() of a std::exception, the text of a thrown
// string, or "unknown panic (<type>)" for anything else.
std::string PanicText(const std::exception_ptr& e);
// The stack recorded where it was thrown, when known; else empty. A
// PanicError carries its own; for every other exception the throw itself
// records the thrower's stack (see kThrowStackFrames below), so a std::out_of_range
// escaping a task still names the line that threw it, not the catcher's.
std::string PanicStack(const std::exception_ptr& e);

// Every throw in this process records the thrower's call frames (raw
// addresses: symbols are looked up only when a panic is reported) in a small
// per-thread ring, keyed by the exception object. PanicStack finds them there
// when the exception is examined on the thread that threw it, as the catchers
// (task starter, runner, terminate handler) do. Throwing costs one stack walk
// more; exceptions are for failures here, not for control flow.
inline constexpr int kThrowStackFrames = 48;
inline constexpr int kThrowStackRing = 8;

// Exempts a type from that recording: its throws are a layer's own way out
// of deep code and are always caught by that layer (a protocol failure that
// becomes the operation's error), so they never reach a panic report, and
// walking the stack for each would only cost time and keep the unwind tables
// resident. Call during static initialisation; at most kThrowStackExempt
// types (more are ignored: still recorded).
void ExemptFromThrowStacks(const std::type_info& type);
inline constexpr int kThrowStackExempt = 4;

// Writes raw return addresses as stack text, one frame a line, innermost
// first. The default uses the dynamic symbol table (names of exported
// functions only); a program can install one that reads debug information.
using StackSymbolizer = std::string (*)(void* const* frames, int n);
void SetStackSymbolizer(StackSymbolizer s);

// The handler decides how to report, then must end the process. The default
// arms the 5-second watchdog, writes "PANIC: <text>" and the stack to standard
// error and exits with status 125.
using PanicHandler = void (*)(std::exception_ptr e, std::string_view where);
void SetPanicHandler(PanicHandler h);

inline constexpr int kPanicExitStatus = 125;
[[noreturn]] void HandlePanic(std::exception_ptr e, std::string_view where);

}  // namespace core
