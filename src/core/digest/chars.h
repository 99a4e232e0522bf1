// chars.h: the digester's byte classes, as 256-entry tables indexed by the
// unsigned byte value.
//
// Bytes are always looked up as uint8_t: a signed char would index below the
// table for bytes of 0x80 and above. No locale function is used anywhere in the
// digester; these tables are the only definition of "letter", "digit" and
// "white space" (0xA0 counts as white space, every other byte of 0x80 and above
// is in no class).
#pragma once

#include <array>
#include <cstdint>

namespace core::digest {

enum CharClass : uint16_t {
  kAlnum = 1 << 0,      // 0-9 A-Z a-z
  kHexLetter = 1 << 1,  // A-F a-f
  kLetter = 1 << 2,     // A-Z a-z
  kDigit = 1 << 3,      // 0-9
  kHexDigit = 1 << 4,   // 0-9 A-F a-f
  kUpper = 1 << 5,      // A-Z
  kLower = 1 << 6,      // a-z
  kSign = 1 << 7,       // + -
  kListKeep = 1 << 8,   // " # % * + - / 0-9 ; < = > A-Z _ ` a-z
  kSpace = 1 << 9,      // 0x00-0x20 and 0xA0
  kWord = 1 << 10,      // 0-9 A-Z _ a-z
};

namespace chars_internal {

constexpr std::array<uint16_t, 256> makeClasses() {
  std::array<uint16_t, 256> t{};
  for (int c = 0; c < 256; ++c) {
    uint16_t v = 0;
    bool digit = c >= '0' && c <= '9';
    bool upper = c >= 'A' && c <= 'Z';
    bool lower = c >= 'a' && c <= 'z';
    bool hexl = (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
    if (digit || upper || lower) v |= kAlnum;
    if (hexl) v |= kHexLetter;
    if (upper || lower) v |= kLetter;
    if (digit) v |= kDigit;
    if (digit || hexl) v |= kHexDigit;
    if (upper) v |= kUpper;
    if (lower) v |= kLower;
    if (c == '+' || c == '-') v |= kSign;
    if (digit || upper || lower || c == '"' || c == '#' || c == '%' || c == '*' || c == '+' ||
        c == '-' || c == '/' || c == ';' || c == '<' || c == '=' || c == '>' || c == '_' ||
        c == '`') {
      v |= kListKeep;
    }
    if (c <= 0x20 || c == 0xA0) v |= kSpace;
    if (digit || upper || lower || c == '_') v |= kWord;
    t[c] = v;
  }
  return t;
}

constexpr std::array<uint8_t, 256> makeLowerBlank() {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 256; ++c) {
    if (c <= 0x20 || c == 0xA0) {
      t[c] = ' ';
    } else if (c >= 'A' && c <= 'Z') {
      t[c] = static_cast<uint8_t>(c + 32);
    } else {
      t[c] = static_cast<uint8_t>(c);
    }
  }
  return t;
}

}  // namespace chars_internal

inline constexpr std::array<uint16_t, 256> kCharClasses = chars_internal::makeClasses();
// Every white-space byte to a blank, A-Z to a-z, every other byte to itself.
inline constexpr std::array<uint8_t, 256> kLowerBlankMap = chars_internal::makeLowerBlank();

inline bool Is(uint8_t c, uint16_t cls) { return (kCharClasses[c] & cls) != 0; }
inline bool IsSpace(uint8_t c) { return Is(c, kSpace); }
inline bool IsDigit(uint8_t c) { return Is(c, kDigit); }
inline bool IsWord(uint8_t c) { return Is(c, kWord); }
inline bool IsLower(uint8_t c) { return Is(c, kLower); }
inline bool IsUpper(uint8_t c) { return Is(c, kUpper); }
inline uint8_t ToLower(uint8_t c) { return IsUpper(c) ? static_cast<uint8_t>(c + 32) : c; }

}  // namespace core::digest
