// escape_fuzz.cc: AppendEscapedUnquoted over arbitrary bytes, the way every log
// message body goes through it. What it appends must be valid UTF-8 with no
// control character but tabs and the line feeds of the text (each one kept,
// and each followed by a blank, a tab, the continuation or the end), with no
// invisible separator; what was there before is left alone; printable ASCII
// and tabs come out as they went in; and a second pass changes nothing when
// the continuation begins with a blank or a tab.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/escape.h"

namespace {

// A strict UTF-8 decoder of its own (no overlong forms, no surrogates, nothing
// past U+10FFFF), so the check does not share the escaper's helpers. Returns
// false at the first fault; otherwise each code point goes to visit.
template <typename F>
bool Utf8(std::string_view s, F visit) {
  size_t i = 0;
  while (i < s.size()) {
    auto b0 = static_cast<unsigned char>(s[i]);
    size_t n;
    char32_t r;
    if (b0 < 0x80) {
      n = 1, r = b0;
    } else if (b0 >= 0xC2 && b0 <= 0xDF) {
      n = 2, r = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      n = 3, r = b0 & 0x0F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      n = 4, r = b0 & 0x07;
    } else {
      return false;
    }
    if (i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k) {
      auto b = static_cast<unsigned char>(s[i + k]);
      if ((b & 0xC0) != 0x80) return false;
      r = (r << 6) | (b & 0x3F);
    }
    if ((n == 3 && r < 0x800) || (n == 4 && r < 0x10000) || r > 0x10FFFF) return false;
    if (r >= 0xD800 && r <= 0xDFFF) return false;
    visit(r);
    i += n;
  }
  return true;
}

bool Invisible(char32_t r) {
  return (r < 0x20 && r != '\t' && r != '\n') || (r >= 0x7F && r <= 0x9F) || r == 0x2028 ||
         r == 0x2029 || r == 0xFEFF;
}

bool PlainAscii(std::string_view s) {
  for (unsigned char c : s) {
    if (!((c >= 0x20 && c < 0x7F) || c == '\t')) return false;
  }
  return true;
}

size_t Count(std::string_view s, char c) {
  size_t n = 0;
  for (char x : s) n += x == c;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  // The logger's tab, an indent of blanks, and one that does not begin with a
  // blank (the margin rule then holds only through it, and a second pass may
  // add another).
  static constexpr std::string_view kContinuations[] = {"\t", "    ", "| "};
  static constexpr std::string_view kBefore = "2026-01-01 LOG: ";
  for (std::string_view cont : kContinuations) {
    std::string out(kBefore);
    core::AppendEscapedUnquoted(out, in, cont);
    if (std::string_view(out).substr(0, kBefore.size()) != kBefore) abort();
    std::string_view added = std::string_view(out).substr(kBefore.size());
    bool clean = true;
    if (!Utf8(added, [&](char32_t r) { clean = clean && !Invisible(r); })) abort();
    if (!clean) abort();
    if (Count(added, '\n') != Count(in, '\n')) abort();
    for (size_t p = added.find('\n'); p != std::string_view::npos; p = added.find('\n', p + 1)) {
      std::string_view next = added.substr(p + 1);
      if (next.empty() || next[0] == ' ' || next[0] == '\t') continue;
      if (next.substr(0, cont.size()) != cont) abort();
    }
    if (PlainAscii(in) && added != in) abort();
    if (cont[0] == ' ' || cont[0] == '\t') {
      std::string again;
      core::AppendEscapedUnquoted(again, added, cont);
      if (again != added) abort();
    }
  }
  return 0;
}
