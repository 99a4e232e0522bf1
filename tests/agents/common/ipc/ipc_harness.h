// ipc_harness.h: a private folder per test, a bounded wait and a client of
// the pipe for the link's tests.
#pragma once

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "npipe/npipe.h"
#include "testlib/logcapture/log_capture.h"

namespace ipc_testing {

class Dir {
 public:
  Dir() {
    char tmpl[] = "/tmp/ipc-test-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~Dir() { std::filesystem::remove_all(path_); }
  std::string Path(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Waits for a condition that another task makes true; the limit only keeps a
// broken test from hanging, it is not what the test measures.
inline bool Eventually(const std::function<bool()>& pred,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// The log's lines while a test runs: the shared capture.
using LogCapture = testlib::LogCapture;

inline std::unique_ptr<npipe::PipeConn> Dial(const std::string& path) {
  auto c = npipe::DialTimeout(path, std::chrono::seconds(5));
  return c ? std::move(*c) : nullptr;
}

// Reads exactly n bytes, or what came before the end of the stream.
inline std::string ReadN(core::NetConn& c, size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    auto r = c.Read(out.data() + got, n - got);
    if (!r) break;
    got += *r;
  }
  out.resize(got);
  return out;
}

}  // namespace ipc_testing
