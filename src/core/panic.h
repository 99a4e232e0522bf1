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
#include <stdexcept>
#include <string>
#include <string_view>

namespace core {

class PanicError : public std::runtime_error {
 public:
  PanicError(std::string text, std::string stack)
      : std::runtime_error(std::move(text)), stack_(std::move(stack)) {}
  const std::string& stack() const { return stack_; }

 private:
  std::string stack_;
};

// Throws PanicError(text) with the current stack.
[[noreturn]] void Panic(std::string text);

// The calling thread's stack as text, one frame a line, skipping `skip` frames.
std::string CurrentStack(int skip = 1);

// The panic value's text: what() of a std::exception, the text of a thrown
// string, or "unknown panic (<type>)" for anything else.
std::string PanicText(const std::exception_ptr& e);
// The stack recorded where it was thrown, when known; else empty.
std::string PanicStack(const std::exception_ptr& e);

// The handler decides how to report, then must end the process. The default
// arms the 5-second watchdog, writes "PANIC: <text>" and the stack to standard
// error and exits with status 125.
using PanicHandler = void (*)(std::exception_ptr e, std::string_view where);
void SetPanicHandler(PanicHandler h);

inline constexpr int kPanicExitStatus = 125;
[[noreturn]] void HandlePanic(std::exception_ptr e, std::string_view where);

}  // namespace core
