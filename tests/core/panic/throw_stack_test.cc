// Stacks recorded where any exception is thrown, for panic reports.
#include <gtest/gtest.h>
#include <pthread.h>

#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/panic.h"
#include "core/task.h"

namespace core {
namespace {

// The throwing functions keep their throw in their own body (no split into a
// separate cold section), so the address test below can find them.
#define KEEP_WHOLE gnu::noinline, gnu::optimize("no-reorder-blocks-and-partition")

[[KEEP_WHOLE]] void throwsOutOfRangeHere(int depth) {
  if (depth > 0) return throwsOutOfRangeHere(depth - 1);
  throw std::out_of_range("index 7");
}

[[KEEP_WHOLE]] int atThrowsInsideTheLibrary(const std::vector<int>& v) { return v.at(7); }

[[KEEP_WHOLE]] void panicsHere() { Panic("invalid state"); }

// Frames as bare addresses, so the test can tell which functions they are in
// without symbol tables.
std::string rawFrames(void* const* frames, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%p\n", frames[i]);
    out += buf;
  }
  return out;
}

// Whether some frame's return address lies within the first bytes of fn.
bool hasFrameIn(const std::string& stack, const void* fn) {
  auto lo = reinterpret_cast<uintptr_t>(fn);
  size_t pos = 0;
  while (pos < stack.size()) {
    size_t end = stack.find('\n', pos);
    uintptr_t a = std::strtoull(stack.substr(pos, end - pos).c_str(), nullptr, 16);
    if (a > lo && a < lo + 512) return true;
    if (end == std::string::npos) break;
    pos = end + 1;
  }
  return false;
}

class ThrowStack : public testing::Test {
 protected:
  void SetUp() override { SetStackSymbolizer(rawFrames); }
  void TearDown() override { SetStackSymbolizer(nullptr); }
};

template <typename F>
std::string stackOfCaught(F fn) {
  try {
    fn();
  } catch (...) {
    return PanicStack(std::current_exception());
  }
  return "no exception";
}

TEST_F(ThrowStack, RecordedForAnyException) {
  std::string st = stackOfCaught([] { throwsOutOfRangeHere(2); });
  EXPECT_TRUE(hasFrameIn(st, reinterpret_cast<const void*>(&throwsOutOfRangeHere))) << st;
}

// std::vector::at throws from inside the C++ runtime library; the catcher
// must still learn who called it.
TEST_F(ThrowStack, RecordedForThrowsInsideTheRuntime) {
  std::string st = stackOfCaught([] {
    std::vector<int> v(3);
    (void)atThrowsInsideTheLibrary(v);
  });
  EXPECT_TRUE(hasFrameIn(st, reinterpret_cast<const void*>(&atThrowsInsideTheLibrary))) << st;
}

TEST_F(ThrowStack, PanicErrorCarriesItsOwn) {
  std::string st = stackOfCaught([] { panicsHere(); });
  EXPECT_TRUE(hasFrameIn(st, reinterpret_cast<const void*>(&panicsHere))) << st;
  PanicError given("x", "given stack\n");
  EXPECT_EQ(given.stack(), "given stack\n");
}

TEST_F(ThrowStack, NewestRecordWinsAndOthersDoNotLeak) {
  // Later throws on this thread fill the ring; the one being examined is
  // still found while it is among the newest.
  try {
    throwsOutOfRangeHere(0);
  } catch (...) {
    auto e = std::current_exception();
    for (int i = 0; i < kThrowStackRing - 2; ++i) {
      try {
        throw 1;
      } catch (int) {
      }
    }
    EXPECT_TRUE(hasFrameIn(PanicStack(e), reinterpret_cast<const void*>(&throwsOutOfRangeHere)));
  }
  EXPECT_EQ(PanicStack(std::make_exception_ptr(std::runtime_error("never thrown"))), "");
  EXPECT_EQ(PanicStack(nullptr), "");
}

// A thread keeps no records until its first throw, which is recorded all the
// same; asking before that finds nothing.
TEST_F(ThrowStack, AThreadsFirstThrowIsRecorded) {
  std::string before, first;
  std::thread([&] {
    before = PanicStack(std::make_exception_ptr(std::runtime_error("never thrown")));
    first = stackOfCaught([] { throwsOutOfRangeHere(1); });
  }).join();
  EXPECT_EQ(before, "");
  EXPECT_TRUE(hasFrameIn(first, reinterpret_cast<const void*>(&throwsOutOfRangeHere))) << first;
}

// A throw from a thread-exit destructor that runs after the records were
// freed (a pthread key made after the ring's) is recorded in new ones, never
// in the freed ones: AddressSanitizer reports the use after free otherwise.
pthread_key_t g_late_key;
std::string g_late_stack;
void throwsAtThreadExit(void*) { g_late_stack = stackOfCaught([] { throwsOutOfRangeHere(0); }); }

TEST_F(ThrowStack, AThrowAfterTheRingsThreadExitCleanUp) {
  ASSERT_EQ(pthread_key_create(&g_late_key, &throwsAtThreadExit), 0);
  std::thread([] {
    (void)stackOfCaught([] { throwsOutOfRangeHere(0); });  // the ring exists
    pthread_setspecific(g_late_key, &g_late_key);
  }).join();
  pthread_key_delete(g_late_key);
  EXPECT_TRUE(hasFrameIn(g_late_stack, reinterpret_cast<const void*>(&throwsOutOfRangeHere))) << g_late_stack;
}

// An exempted type's throws leave no record (a layer's own way out, always
// caught by it); other types on the same thread are still recorded.
struct Exempted {};
const bool g_exempted = [] {
  ExemptFromThrowStacks(typeid(Exempted));
  ExemptFromThrowStacks(typeid(Exempted));  // twice takes one slot
  return true;
}();

[[KEEP_WHOLE]] void throwsExemptedHere() { throw Exempted{}; }

TEST_F(ThrowStack, ExemptTypesAreNotRecorded) {
  EXPECT_EQ(stackOfCaught([] { throwsExemptedHere(); }), "");
  std::string st = stackOfCaught([] { throwsOutOfRangeHere(0); });
  EXPECT_TRUE(hasFrameIn(st, reinterpret_cast<const void*>(&throwsOutOfRangeHere))) << st;
}

TEST(PanicText, Kinds) {
  struct Odd {};
  EXPECT_EQ(PanicText(std::make_exception_ptr(std::runtime_error("boom"))), "boom");
  EXPECT_EQ(PanicText(std::make_exception_ptr(std::string("text"))), "text");
  EXPECT_EQ(PanicText(std::make_exception_ptr(42)), "unknown panic (int)");
  EXPECT_NE(PanicText(std::make_exception_ptr(Odd{})).find("unknown panic ("), std::string::npos);
}

}  // namespace
}  // namespace core
