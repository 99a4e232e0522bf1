// output.h: the developer programs' last word on their standard output.
//
//   int main(int argc, char** argv) { return tools::FinishOutput(run(argc, argv), "error: "); }
#pragma once

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>

namespace tools {

// Flushes both standard output streams. Output lost on the way (a full
// device, a closed descriptor) is no success: a block bigger than the stdio
// buffer is written past it, so only the stream's error mark tells, not the
// last flush. Then "<prefix>write standard output: <reason>" goes to standard
// error and a status of 0 becomes 1; any other status stays.
inline int FinishOutput(int rc, const char* prefix) {
  std::cout.flush();
  bool lost = !std::cout;
  lost = std::fflush(stdout) != 0 || lost;
  lost = std::ferror(stdout) != 0 || lost;
  if (lost && rc == 0) {
    std::fprintf(stderr, "%swrite standard output: %s\n", prefix, std::strerror(errno));
    return 1;
  }
  return rc;
}

}  // namespace tools
