// wait_until.h: waits for a condition that another task makes true.
//
//   ASSERT_TRUE(testlib::WaitUntil([&] { return svc->Requests().size() == 2; }));
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace testlib {

// Polls pred until it holds; false after the limit. The limit is generous: it
// only keeps a broken test from hanging, it is not what the test measures
// (the condition is made true by another task, never by the passing of time).
// A costly pred (a query, a program run) polls less often.
inline bool WaitUntil(const std::function<bool()>& pred,
                      std::chrono::milliseconds limit = std::chrono::seconds(10),
                      std::chrono::milliseconds every = std::chrono::milliseconds(1)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(every);
  }
  return true;
}

}  // namespace testlib
