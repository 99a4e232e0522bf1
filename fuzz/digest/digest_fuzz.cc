// digest_fuzz.cc: the digester over arbitrary bytes with every flag and a
// rotating set of settings (input limits, cuts, stop words, triggers, column
// and literal expressions, delimiters, tag sets). The first bytes of an input
// choose flags and settings; the rest is the statement, in a buffer of exactly
// its size so that any read or write past it is caught.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "core/digest/digest.h"
#include "core/digest/flags.h"
#include "core/digest/settings.h"
#include "core/digest/settings_internal.h"
#include "core/digest/verb.h"

namespace {

using namespace core::digest;

// Settings are process-wide and meant to be written before digesting starts;
// the fuzzer is single-threaded and changes them only between inputs.
void applySettings(int which) {
  static int current = -1;
  if (which == current) return;
  current = which;
  SetMaxDigestLen(-1);
  SetDigestTruncateLen(-1);
  SetStopwords({});
  SetDigestFlagTriggers(0, {});
  (void)SetColumnStripRegexp("");
  (void)SetPreserveLiteralRegexp("");
  SetDenylistedTags({});
  SetAllowlistedTags({});
  switch (which) {
    case 1:
      SetMaxDigestLen(16);
      break;
    case 2:
      SetMaxDigestLen(3);
      SetDigestTruncateLen(5);
      break;
    case 3:
      SetStopwords({"where", "", "?;"});
      break;
    case 4:
      SetStopwords({"from", "om t", ") "});
      SetDigestFlagTriggers(Flag::strip_select_columns | Flag::truncate_multi_stmt | Flag::digestStripConditions,
                            {" from ", "select", " "});
      break;
    case 5:
      (void)SetColumnStripRegexp("(?i)^insert|set|from");
      SetMaxDigestLen(40);
      break;
    case 6:
      (void)SetPreserveLiteralRegexp("(?i)^[a-z_]+\\d");
      SetDenylistedTags({"a", "user"});
      break;
    case 7:
      (void)SetPreserveLiteralRegexp("*");
      SetAllowlistedTags({"app", "b"});
      SetMaxDigestLen(64);
      break;
    default:
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5) return 0;
  uint32_t bits = 0;
  std::memcpy(&bits, data, 4);
  const SqlDigestFlags flags = bits & Flag::kAll;
  const uint8_t knobs = data[4];
  applySettings(knobs & 7);
  // The top bit, which is no flag, picks the digester's baseline block reader
  // where the processor would run the AVX2 one, so that both are fuzzed.
  core::digest::internal::settings().plain_runs_baseline = (bits & 0x80000000u) != 0;
  static const std::string_view kDelims[] = {"= ", ":,", "==", " =", "x"};
  std::span<const std::string_view> delims(&kDelims[(knobs >> 3) % 5], 1);

  std::vector<char> buf(data + 5, data + size);  // exactly the statement's size
  DigestResult d = Digest(buf.data(), buf.size(), flags, delims);

  // The digest is a view into the caller's buffer, never past its end.
  if (d.digest.size() > 0 &&
      (d.digest.data() != buf.data() || d.digest.size() > buf.size())) {
    std::abort();
  }
  if (!d.comments.empty() && d.comments.substr(0, 3) != "/* " && d.comments.size() >= 2 &&
      d.comments.substr(d.comments.size() - 2) != "*/") {
    std::abort();
  }
  for (const Tag& t : d.tags) {
    if (t.Name.empty() || t.Value.empty()) std::abort();
  }
  (void)GetVerb(d.digest);
  return 0;
}
