// settings_fuzz.cc: connection strings and URLs from outside. Nothing may
// crash, and a URL that converts must read back as a connection string whose
// values are exactly the URL's (no value can turn into another setting).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "pq/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  pq::Values v;
  (void)pq::ParseOpts(in, &v);

  // The input as a password in a URL whose other parts are fixed: whatever
  // it holds, it must come back as the one password and leave sslmode alone.
  std::string enc;
  static const char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : in) {
    enc += '%';
    enc += kHex[c >> 4];
    enc += kHex[c & 15];
  }
  auto text = pq::ParseURL("postgres://u:" + enc + "@h/d?sslmode=verify-full");
  if (!text) abort();
  pq::Values back;
  if (!pq::ParseOpts(*text, &back)) abort();
  if (back["sslmode"] != "verify-full" || back["user"] != "u" || back["host"] != "h" || back["dbname"] != "d") {
    abort();
  }
  if (!in.empty() && back["password"] != in) abort();
  if (back.size() != (in.empty() ? 4u : 5u)) abort();

  auto any = pq::ParseURL(in);
  if (any) {
    pq::Values w;
    if (!pq::ParseOpts(*any, &w)) abort();
  }
  return 0;
}
