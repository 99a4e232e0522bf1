// scram_fuzz.cc: arbitrary server-first and server-final messages through the
// SCRAM-SHA-256 client. The input is the two messages separated by a zero
// byte; the client nonce is fixed so that inputs can reach the salting step.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "pq/scram/scram.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t cut = in.find('\0');
  std::string_view first = in.substr(0, cut);
  std::string_view final = cut == std::string_view::npos ? std::string_view() : in.substr(cut + 1);
  pq::scram::Client c(pq::scram::Sha256(), "user", "pencil");
  c.SetNonce("rOprNGfwEbeRWgbNEkqO");
  // The ceiling itself is tested elsewhere; a low one keeps each run quick.
  c.SetMaxIterations(4096);
  c.Step({});
  if (!c.Step(first)) c.Step(final);
  return 0;
}
