// capture.h: one profile type's process-wide set-up and its captures.
//
//   cpu           gperftools' CPU profiler, started at the beginning of each
//                 interval and stopped at its end (its binary profile format);
//   heap          gperftools' heap profiler, running while the profiler runs;
//                 each capture is its current profile of live allocations
//                 (its text heap-profile format); every allocation is
//                 recorded, which is finer than sampling one per 4096 bytes;
//                 only in a process running gperftools' malloc (built
//                 with -DRR_HEAP_PROFILE=ON, or started with
//                 LD_PRELOAD=libtcmalloc.so.4): elsewhere Setup answers
//                 that heap profiles are not available;
//   block         channel sends and receives that blocked, sampled at a rate
//                 of 10 (one sampled event per 10 ns spent blocked), with
//                 counts and nanoseconds per stack;
//   mutex         contended channel locks, one in 10 recorded, counts and
//                 nanoseconds scaled back up per stack;
//   tasks         the live tasks started through core::StartTask, counted by
//                 the stack that started them;
//   threadcreate  every thread creation that the task starter recorded, by
//                 stack.
// The last four are text (core/stackprof.h: a header line, one line per
// stack of raw addresses, then the process's memory map to resolve them).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/result.h"

namespace agents::prof {

// True when the process runs gperftools' malloc, so that "heap" profiles
// can be taken.
bool HeapProfilesAvailable();

class Capture {
 public:
  // Sets the type's profiling up for as long as the Capture lives; the
  // destructor undoes it (CPU sampling stopped, heap profiler stopped, wait
  // sampling back off). An unknown or unavailable type is an error.
  static core::Result<std::unique_ptr<Capture>> Setup(std::string_view type);
  virtual ~Capture() = default;

  // At the start of an interval. Only "cpu" can fail here.
  virtual core::Status Begin() { return core::Ok(); }
  // At the end of an interval: the profile's bytes.
  virtual core::Result<std::string> Collect() = 0;
};

// Totals of a CPU profile in gperftools' binary format: the number of
// samples recorded, or an error when the bytes are not such a profile.
core::Result<int64_t> CpuProfileSamples(std::string_view profile);

}  // namespace agents::prof
