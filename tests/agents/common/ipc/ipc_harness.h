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
#include "testlib/netconn/read_n.h"
#include "testlib/tempdir/temp_dir.h"
#include "testlib/wait/wait_until.h"

namespace ipc_testing {

struct Dir : testlib::TempDir {
  Dir() : TempDir("ipc-test") {}
};

using testlib::WaitUntil;

// The log's lines while a test runs: the shared capture.
using LogCapture = testlib::LogCapture;

inline std::unique_ptr<npipe::PipeConn> Dial(const std::string& path) {
  auto c = npipe::DialTimeout(path, std::chrono::seconds(5));
  return c ? std::move(*c) : nullptr;
}

using testlib::ReadN;

}  // namespace ipc_testing
