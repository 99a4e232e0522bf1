// alloc_track.h: the largest single allocation a test binary made since the
// last reset (linking alloc_track.cc replaces the global operator new), for
// tests that prove an announced length was not allocated.
#pragma once

#include <cstddef>

namespace pqtest {
void ResetLargestAllocation();
size_t LargestAllocation();
}  // namespace pqtest
