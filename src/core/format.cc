// format.cc: the printf engine behind core::Sprintf and the writers of each
// kind of value (integers, floats, texts, bytes, pointers, errors, times).
// It runs past 800 lines because the engine and the writers share the private
// UTF-8, quoting and number helpers; split, those would need a header of their own.
#include "core/format.h"
#include "core/escape.h"

#include <cxxabi.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "core/timefmt.h"

namespace core {
namespace {

// Turns a format string and an array of type-erased arguments into text appended to the caller's
// string. DoSprintf parses each directive into a FmtState, and the argument's own format callback
// gets that state; the Fmt writers read flags, width and precision from it. They build digits or
// quoted text with the private helpers and mostly leave the width to Pad. One FmtState serves a
// whole call, so it is cleared before each directive, and a writer that changes a flag for its own
// use puts it back. Faults in a format are written into the output as %!... notes, so a bad format
// still yields text.
constexpr char kLowerHex[] = "0123456789abcdef";
constexpr char kUpperHex[] = "0123456789ABCDEF";
constexpr char32_t kRuneError = 0xFFFD;
constexpr int kMaxWidth = 1000000;  // a larger width or precision is a fault, not a request

// Decodes one UTF-8 sequence at s[i]; an invalid or truncated one gives
// kRuneError with size 1, so every byte is consumed exactly once.
char32_t decodeRune(std::string_view s, size_t i, size_t* size) {
  auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    *size = 1;
    return b0;
  }
  size_t n;
  char32_t r;
  // The smallest value that needs this many bytes. Anything below it is an overlong form, such as
  // C0 80 for zero, and is refused once the bits are gathered.
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    n = 2, r = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 3, r = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 4, r = b0 & 0x07, min = 0x10000;
  } else {
    *size = 1;
    return kRuneError;
  }
  // Must come before the loop below, which reads s[i + k] without a bounds check of its own.
  if (i + n > s.size()) {
    *size = 1;
    return kRuneError;
  }
  for (size_t k = 1; k < n; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      *size = 1;
      return kRuneError;
    }
    // Each continuation byte adds six bits: E2 82 AC starts with 2, becomes 0x82 and then 0x20AC.
    r = (r << 6) | (b & 0x3F);
  }
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) {
    *size = 1;
    // Callers tell a bad byte from a genuine U+FFFD by the size: 1 here, 3 for the real character.
    return kRuneError;
  }
  *size = n;
  return r;
}

bool validRune(char32_t r) { return r <= 0x10FFFF && !(r >= 0xD800 && r <= 0xDFFF); }

// The output is valid UTF-8 whatever r is: surrogates and values past U+10FFFF are written as
// U+FFFD.
void appendRune(std::string& out, char32_t r) {
  if (!validRune(r)) r = kRuneError;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

// Counts the bytes that are not continuation bytes (10xxxxxx), which for valid UTF-8 is the number
// of code points, without decoding any.
size_t runeCount(std::string_view s) {
  size_t n = 0;
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// Byte length of the first n code points of s.
size_t runePrefix(std::string_view s, size_t n) {
  // Steps over whole sequences, so a cut at the result never splits a valid character. If s has
  // fewer than n code points, the result is its full length.
  size_t i = 0;
  while (i < s.size() && n > 0) {
    size_t size;
    decodeRune(s, i, &size);
    i += size;
    --n;
  }
  return i;
}

// Whether a code point prints as itself inside quotes. Without the full
// Unicode tables this treats as unprintable the controls, the separators and
// format characters (invisible in a log line: NBSP, soft hyphen, zero-width
// and direction marks, BOM), private-use code points and non-characters.
bool isPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  if (r <= 0xA0 || r == 0xAD) return false;
  if (r >= 0x0600 && r <= 0x0605) return false;
  if (r == 0x061C || r == 0x06DD || r == 0x070F || r == 0x1680 || r == 0x180E) return false;
  if (r >= 0x2000 && r <= 0x200F) return false;
  if (r >= 0x2028 && r <= 0x202F) return false;
  if (r >= 0x205F && r <= 0x206F) return false;
  if (r == 0x3000 || r == 0xFEFF) return false;
  if (r >= 0xD800 && r <= 0xF8FF) return false;  // surrogates and private use
  if (r >= 0xFDD0 && r <= 0xFDEF) return false;
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  // The last two code points of every plane are non-characters; the mask ignores the plane, so
  // U+FFFE, U+FFFF and U+1FFFE all match.
  if ((r & 0xFFFE) == 0xFFFE) return false;
  if (r >= 0xE0000) return false;  // tags, variation selectors supplement, private use
  return r <= 0x10FFFF;
}

void appendHexDigits(std::string& out, uint32_t v, int digits) {
  // Writes exactly `digits` digits, high ones first and with leading zeros: 0x1b gives 1b for two
  // digits and 001b for four.
  for (int k = digits - 1; k >= 0; --k) out.push_back(kLowerHex[(v >> (4 * k)) & 0xF]);
}

void appendEscapedRune(std::string& out, char32_t r, char quote, bool ascii_only) {
  // Tested before printability, since the quote and the backslash are printable and would
  // otherwise go out bare and end or garble the quoted text.
  if (r == static_cast<char32_t>(quote) || r == '\\') {
    out.push_back('\\');
    out.push_back(static_cast<char>(r));
    return;
  }
  if (ascii_only ? (r < 0x80 && isPrint(r)) : isPrint(r)) {
    appendRune(out, r);
    return;
  }
  switch (r) {
    case '\a': out.append("\\a"); return;
    case '\b': out.append("\\b"); return;
    case '\f': out.append("\\f"); return;
    case '\n': out.append("\\n"); return;
    case '\r': out.append("\\r"); return;
    case '\t': out.append("\\t"); return;
    case '\v': out.append("\\v"); return;
    default: break;
  }
  if (r < ' ' || r == 0x7F) {
    out.append("\\x");
    appendHexDigits(out, r, 2);
  } else if (!validRune(r)) {
    out.append("\\ufffd");
  } else if (r < 0x10000) {
    out.append("\\u");
    appendHexDigits(out, r, 4);
  } else {
    out.append("\\U");
    appendHexDigits(out, r, 8);
  }
}

void appendQuoted(std::string& out, std::string_view s, char quote, bool ascii_only) {
  out.push_back(quote);
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x7F && c != static_cast<unsigned char>(quote) && c != '\\') {
      out.push_back(static_cast<char>(c));  // the common case, byte by byte
      ++i;
      continue;
    }
    size_t size;
    char32_t r = decodeRune(s, i, &size);
    if (r == kRuneError && size == 1) {
      out.append("\\x");  // an invalid byte is shown, not replaced
      appendHexDigits(out, c, 2);
    } else {
      appendEscapedRune(out, r, quote, ascii_only);
    }
    i += size;
  }
  out.push_back(quote);
}

// Text between backquotes has no escapes, so whatever would need one rules the form out: a
// backquote, an invalid byte, a byte order mark, or a control other than tab, line feeds included.
// Empty text qualifies.
bool canBackquote(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    size_t size;
    char32_t r = decodeRune(s, i, &size);
    if (r == kRuneError && size == 1) return false;
    if (r == '`' || r == 0xFEFF || r == 0x7F || (r < ' ' && r != '\t')) return false;
    i += size;
  }
  return true;
}

void appendPadding(std::string& out, size_t n, char c) { out.append(n, c); }

// Shortest round-trip digits of v: "d.ddd" parsed out of the scientific form.
struct Digits {
  char d[32];
  int nd = 0;
  int exp = 0;  // decimal exponent of the first digit
  bool neg = false;
};

// Has to_chars write the scientific form and takes it apart: 1234.5 comes out as 1.2345e+03,
// giving digits 12345, nd 5 and exp 3. v must be finite, since the loops expect digits and an 'e';
// appendFloat deals with NaN and infinities first.
Digits shortestDigits(double v, int bits) {
  char buf[64];
  // A 32-bit value is narrowed back before printing. As a double, the float 0.1 would need many
  // more digits (0.10000000149011612) to round-trip.
  std::to_chars_result r = bits == 32
      ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(v), std::chars_format::scientific)
      : std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  Digits dg;
  const char* p = buf;
  // Read from the text rather than by comparing v with 0, so negative zero keeps its sign.
  if (*p == '-') {
    dg.neg = true;
    ++p;
  }
  for (; p < r.ptr && *p != 'e'; ++p) {
    if (*p != '.') dg.d[dg.nd++] = *p;
  }
  ++p;  // 'e'
  bool eneg = *p == '-';
  ++p;
  int e = 0;
  for (; p < r.ptr; ++p) e = e * 10 + (*p - '0');
  dg.exp = eneg ? -e : e;
  return dg;
}

void appendExpForm(std::string& out, const Digits& dg, char e) {
  out.push_back(dg.d[0]);
  if (dg.nd > 1) {
    out.push_back('.');
    out.append(dg.d + 1, dg.nd - 1);
  }
  out.push_back(e);
  int x = dg.exp;
  out.push_back(x < 0 ? '-' : '+');
  if (x < 0) x = -x;
  // The exponent has at least two digits, as printf writes it: 1e-07, but 1e+100.
  if (x < 10) out.push_back('0');
  char buf[8];
  auto r = std::to_chars(buf, buf + sizeof buf, x);
  out.append(buf, r.ptr);
}

void appendFixedForm(std::string& out, const Digits& dg) {
  // Three layouts follow from dp. Digit 5 with exp -3 gives dp -2 and 0.005; digit 1 with exp 5
  // gives dp 6 and 100000; digits 12345 with exp 3 give dp 4 and 1234.5.
  int dp = dg.exp + 1;  // digits before the point
  if (dp <= 0) {
    out.append("0.");
    out.append(static_cast<size_t>(-dp), '0');
    out.append(dg.d, dg.nd);
  } else if (dp >= dg.nd) {
    out.append(dg.d, dg.nd);
    out.append(static_cast<size_t>(dp - dg.nd), '0');
  } else {
    out.append(dg.d, dp);
    out.push_back('.');
    out.append(dg.d + dp, dg.nd - dp);
  }
}

void appendFloat(std::string& out, double v, char fmt, int prec, int bits) {
  if (std::isnan(v)) {
    out.append("NaN");
    return;
  }
  if (std::isinf(v)) {
    out.append(v > 0 ? "+Inf" : "-Inf");
    return;
  }
  bool upper = fmt == 'E' || fmt == 'G';
  char lower = static_cast<char>(fmt | 0x20);
  // A negative precision asks for the shortest digits that read back as the same value; only an
  // explicit one goes to to_chars directly.
  if (prec < 0) {
    Digits dg = shortestDigits(v, bits);
    if (dg.neg) out.push_back('-');
    // Under 'g', 0.0001 (exp -4) stays fixed and 0.00001 becomes 1e-05; 100000 stays and 1000000
    // becomes 1e+06.
    if (lower == 'e' || (lower == 'g' && (dg.exp < -4 || dg.exp >= 6))) {
      // The shortest form switches to an exponent from 1e+06, as %v always has.
      appendExpForm(out, dg, upper ? 'E' : 'e');
    } else {
      appendFixedForm(out, dg);
    }
    return;
  }
  std::chars_format cf = lower == 'e'   ? std::chars_format::scientific
                         : lower == 'f' ? std::chars_format::fixed
                                        : std::chars_format::general;
  // Keeps the result within buf: the largest double has 309 digits before the point, so with sign,
  // point and 1000 decimals it takes 1311 characters.
  if (prec > 1000) prec = 1000;
  char buf[1400];
  auto r = std::to_chars(buf, buf + sizeof buf, v, cf, prec);
  size_t start = out.size();
  out.append(buf, r.ptr);
  if (upper) {
    for (size_t i = start; i < out.size(); ++i) {
      if (out[i] == 'e') out[i] = 'E';
    }
  }
}

// Integer digits with sign, prefix, precision and zero padding, then padded
// with blanks to the width.
void fmtInteger(FmtState& st, uint64_t u, bool neg, int base, char32_t verb, bool upper) {
  std::string& out = st.out();
  const char* digits = upper ? kUpperHex : kLowerHex;
  int prec = -1;
  // An explicit precision takes the place of zero padding: it sets the least number of digits, and
  // the width is then filled with blanks. Precision 0 with value 0 prints no digit at all, only
  // the blanks.
  if (st.precision >= 0) {
    prec = st.precision;
    if (prec == 0 && u == 0) {
      if (st.width > 0) appendPadding(out, static_cast<size_t>(st.width), ' ');
      return;
    }
  } else if (st.zero && st.width > 0) {
    prec = st.width;
    // One column is left for the sign: %06d of -42 asks for 5 digits and gives -00042. The 0x of
    // %#x is not deducted, so %#08x of 255 gives 0x000000ff.
    if (neg || st.plus || st.space) --prec;
  }
  // Room for the 64 digits of a binary value. Extra zeros and the prefix are appended separately,
  // so a large precision never reaches this buffer.
  char buf[72];
  char* end = buf + sizeof buf;
  char* p = end;
  if (u == 0) {
    *--p = '0';
  } else {
    while (u != 0) {
      *--p = digits[u % static_cast<unsigned>(base)];
      u /= static_cast<unsigned>(base);
    }
  }
  size_t ndigits = static_cast<size_t>(end - p);
  size_t zeros = prec > 0 && static_cast<size_t>(prec) > ndigits ? prec - ndigits : 0;
  char prefix[4];
  size_t nprefix = 0;
  if (neg) {
    prefix[nprefix++] = '-';
  } else if (st.plus) {
    prefix[nprefix++] = '+';
  } else if (st.space) {
    prefix[nprefix++] = ' ';
  }
  if (st.sharp || verb == 'O') {
    if (base == 16) {
      prefix[nprefix++] = '0';
      prefix[nprefix++] = upper ? 'X' : 'x';
    } else if (base == 2) {
      prefix[nprefix++] = '0';
      prefix[nprefix++] = 'b';
    } else if (base == 8) {
      if (verb == 'O') {
        prefix[nprefix++] = '0';
        prefix[nprefix++] = 'o';
      } else if (zeros == 0 && *p != '0') {
        // For %#o a single leading zero marks octal, added only when the digits do not already
        // begin with one: 8 gives 010, 0 stays 0, and %#.4o of 8 stays 0010.
        zeros = 1;
      }
    }
  }
  size_t total = nprefix + zeros + ndigits;
  size_t pad = st.width > 0 && static_cast<size_t>(st.width) > total ? st.width - total : 0;
  if (pad > 0 && !st.minus) appendPadding(out, pad, ' ');
  out.append(prefix, nprefix);
  appendPadding(out, zeros, '0');
  out.append(p, ndigits);
  if (pad > 0 && st.minus) appendPadding(out, pad, ' ');
}

void fmtRuneChar(FmtState& st, uint64_t u) {
  // Compared at 64 bits before narrowing; cast first, 0x100000041 would turn into the letter A.
  char32_t r = u > 0x10FFFF ? kRuneError : static_cast<char32_t>(u);
  std::string s;
  appendRune(s, r);
  st.Pad(s);
}

void fmtQuotedRune(FmtState& st, uint64_t u) {
  char32_t r = u > 0x10FFFF || !validRune(static_cast<char32_t>(u)) ? kRuneError
                                                                    : static_cast<char32_t>(u);
  std::string s;
  s.push_back('\'');
  if (st.sharp && isPrint(r)) {
    appendRune(s, r);
  } else {
    appendEscapedRune(s, r, '\'', st.plus);
  }
  s.push_back('\'');
  st.Pad(s);
}

void fmtUnicode(FmtState& st, uint64_t u) {
  std::string s = "U+";
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, u, 16);
  size_t n = static_cast<size_t>(r.ptr - buf);
  // At least four digits, more if the precision asks for them: 0x41 gives U+0041, and %#U adds the
  // character, U+0041 'A'.
  size_t prec = st.precision > 4 ? static_cast<size_t>(st.precision) : 4;
  if (n < prec) s.append(prec - n, '0');
  for (char* q = buf; q < r.ptr; ++q) s.push_back(*q >= 'a' ? static_cast<char>(*q - 32) : *q);
  if (st.sharp && u <= 0x10FFFF && isPrint(static_cast<char32_t>(u))) {
    s.append(" '");
    appendRune(s, static_cast<char32_t>(u));
    s.push_back('\'');
  }
  bool zero = st.zero;
  // The digits already have their zeros; with the flag on, Pad would put more in front of the
  // "U+".
  st.zero = false;
  st.Pad(s);
  st.zero = zero;
}

// The integer verbs shared by signed and unsigned values. False: not an
// integer verb.
bool fmtIntegerVerb(FmtState& st, uint64_t u, bool neg) {
  switch (st.verb) {
    case 'v':
    case 'd': fmtInteger(st, u, neg, 10, st.verb, false); return true;
    case 'b': fmtInteger(st, u, neg, 2, st.verb, false); return true;
    case 'o':
    case 'O': fmtInteger(st, u, neg, 8, st.verb, false); return true;
    case 'x': fmtInteger(st, u, neg, 16, st.verb, false); return true;
    case 'X': fmtInteger(st, u, neg, 16, st.verb, true); return true;
    case 'c':
      // u is the magnitude, so -65 would otherwise print as A. All ones lies beyond U+10FFFF and
      // comes out as U+FFFD.
      fmtRuneChar(st, neg ? ~uint64_t{0} : u);
      return true;
    case 'q':
      fmtQuotedRune(st, neg ? ~uint64_t{0} : u);
      return true;
    case 'U':
      // There is no U+ form of a negative value, so the caller reports the verb as a bad one.
      if (neg) return false;
      fmtUnicode(st, u);
      return true;
    default: return false;
  }
}

void appendHexOfBytes(std::string& s, std::string_view b, const FmtState& st, bool upper) {
  const char* digits = upper ? kUpperHex : kLowerHex;
  size_t n = b.size();
  // Precision counts bytes here, unlike %s and %q, where it counts code points.
  if (st.precision >= 0 && static_cast<size_t>(st.precision) < n) n = st.precision;
  for (size_t i = 0; i < n; ++i) {
    if (st.space && i > 0) s.push_back(' ');
    // With a blank between bytes each one gets its own prefix, otherwise only the first: bytes de
    // ad give dead for %x, 0xdead for %#x, de ad for % x and 0xde 0xad for %# x.
    if (st.sharp && (st.space || i == 0)) {
      s.push_back('0');
      s.push_back(upper ? 'X' : 'x');
    }
    auto c = static_cast<unsigned char>(b[i]);
    s.push_back(digits[c >> 4]);
    s.push_back(digits[c & 0xF]);
  }
}

// The text verbs shared by strings, byte vectors, errors and String() types.
// False: not a text verb.
bool fmtTextVerb(FmtState& st, std::string_view s) {
  switch (st.verb) {
    case 'v':
      if (st.sharp_v) {
        std::string q;
        appendQuoted(q, s, '"', false);
        st.Pad(q);
        return true;
      }
      st.PadString(s);
      return true;
    case 's': st.PadString(s); return true;
    case 'q': {
      // Cut before quoting, so the precision counts characters of the text itself and cannot split
      // an escape or drop the closing quote.
      if (st.precision >= 0) s = s.substr(0, runePrefix(s, static_cast<size_t>(st.precision)));
      std::string q;
      // %#q prefers backquotes, which show the text unescaped, and falls back to the double-quoted
      // form when the text cannot stand between them.
      if (st.sharp && canBackquote(s)) {
        q.reserve(s.size() + 2);
        q.push_back('`');
        q.append(s);
        q.push_back('`');
      } else {
        q.reserve(s.size() + 2);
        appendQuoted(q, s, '"', st.plus);
      }
      st.Pad(q);
      return true;
    }
    case 'x':
    case 'X': {
      std::string h;
      h.reserve(s.size() * 2 + 2);
      appendHexOfBytes(h, s, st, st.verb == 'X');
      st.Pad(h);
      return true;
    }
    default: return false;
  }
}

void appendUTF8Verb(std::string& out, char32_t verb) { appendRune(out, verb); }

}  // namespace

void FmtState::Pad(std::string_view s) {
  if (width <= 0) {
    out_->append(s);
    return;
  }
  // Width counts code points, not bytes: é padded to 3 gets two blanks although it takes two
  // bytes.
  size_t n = runeCount(s);
  if (n >= static_cast<size_t>(width)) {
    out_->append(s);
    return;
  }
  size_t pad = static_cast<size_t>(width) - n;
  if (minus) {
    out_->append(s);
    out_->append(pad, ' ');
  } else {
    // Zeros go in front of the whole text, a sign or prefix included. Number writers therefore
    // place their own zeros or switch the flag off before calling this.
    out_->append(pad, zero ? '0' : ' ');
    out_->append(s);
  }
}

void FmtState::PadString(std::string_view s) {
  // The cut comes before the padding: %5.2s of abc gives three blanks and ab.
  if (precision >= 0) s = s.substr(0, runePrefix(s, static_cast<size_t>(precision)));
  Pad(s);
}

void FmtState::ClearFlags() {
  // Width and precision use -1 for "not given", because precision 0 is a real request. `wrapped`
  // is left alone, so an error noted by an earlier %w survives the directives after it.
  minus = plus = sharp = zero = space = false;
  plus_v = sharp_v = false;
  width = precision = -1;
}

// Writes the opening of a bad-verb note, as in %!d(string=hi), up to the equals sign; the value
// and the closing parenthesis are left to the caller. The flags are dropped so that they do not
// shape the value inside. The verb becomes v, which every writer that reports bad verbs accepts,
// so formatting the value again cannot raise a second report.
void FmtState::BadVerbBegin(const char* type_name) {
  out_->append("%!");
  appendUTF8Verb(*out_, verb);
  out_->push_back('(');
  out_->append(type_name);
  out_->push_back('=');
  ClearFlags();
  verb = 'v';
}

// A negative prec gives the shortest digits that round-trip; otherwise it is the usual printf
// precision: 0.5 with 'f' and 2 gives 0.50.
std::string FormatFloat(double v, char fmt, int prec) {
  std::string out;
  appendFloat(out, v, fmt, prec, 64);
  return out;
}

// max counts bytes of the text kept, and the note comes on top of it, so a clipped result is
// longer than max: 10 bytes clipped to 4 give those 4 and then "... (10 bytes)".
std::string Clip(std::string_view s, size_t max) {
  if (s.size() <= max) return std::string(s);
  std::string out(s.substr(0, max));
  out += "... (";
  out += std::to_string(s.size());
  out += " bytes)";
  return out;
}

void AppendEscapedUnquoted(std::string& out, std::string_view s, std::string_view continuation) {
  size_t i = 0;
  while (i < s.size()) {
    // The common case, printable ASCII and tabs, is copied a run at a time:
    // every log line comes through here.
    size_t run = i;
    while (run < s.size()) {
      auto b = static_cast<unsigned char>(s[run]);
      if (!((b >= 0x20 && b < 0x7F) || b == '\t')) break;
      ++run;
    }
    if (run > i) {
      out.append(s.data() + i, run - i);
      i = run;
      continue;
    }
    auto c = static_cast<unsigned char>(s[i]);
    // Handled ahead of the decoding below, where appendEscapedRune would turn the line feed into a
    // visible \n and join the lines.
    if (c == '\n') {
      out.push_back('\n');
      ++i;
      // An empty line counts as starting at the margin too: in "a\n\nb" both line feeds are
      // followed by the continuation.
      if (i < s.size() && s[i] != ' ' && s[i] != '\t') out.append(continuation);
      continue;
    }
    size_t size;
    char32_t r = decodeRune(s, i, &size);
    if (r == kRuneError && size == 1) {
      out.append("\\x");
      appendHexDigits(out, c, 2);
    } else {
      // Printable ASCII, '"' and '\\' among it, never gets here: they stay
      // as they are, unlike inside %q.
      appendEscapedRune(out, r, /*quote=*/'"', /*ascii_only=*/false);
    }
    i += size;
  }
}

// The same text as a plain %q: double quotes always, never backquotes, and printable characters
// beyond ASCII kept as they are.
std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  appendQuoted(out, s, '"', false);
  return out;
}

namespace fmt_internal {

void FmtBool(FmtState& st, bool v) {
  if (st.verb == 't' || st.verb == 'v') {
    st.Pad(v ? "true" : "false");
    return;
  }
  // The callback runs this writer again to print the value inside the note. It ends there because
  // the verb has to be v by then; the other writers with this pattern rely on the same thing.
  st.BadVerbAround("bool", [&] { FmtBool(st, v); });
}

void FmtInt(FmtState& st, int64_t v, const char* type_name) {
  // Fast path: plain %d / %v, the bulk of all log arguments.
  if ((st.verb == 'd' || st.verb == 'v') && st.width < 0 && st.precision < 0 && !st.plus &&
      !st.space) {
    // The flags not tested above make no difference here: '-' and '0' need a width, and '#' adds
    // nothing in base 10.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    st.out().append(buf, r.ptr);
    return;
  }
  bool neg = v < 0;
  // Negated as unsigned, since the lowest int64_t has no positive counterpart:
  // -9223372036854775808 gives the magnitude 9223372036854775808 without signed overflow.
  uint64_t u = neg ? uint64_t{0} - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  if (fmtIntegerVerb(st, u, neg)) return;
  st.BadVerbAround(type_name, [&] { FmtInt(st, v, type_name); });
}

void FmtUint(FmtState& st, uint64_t v, const char* type_name) {
  if (st.verb == 'v' && st.sharp_v) {
    // The literal form of an unsigned value is hexadecimal.
    bool sharp = st.sharp;
    // Set for this one call and then put back, because FmtBytes passes the same state for each of
    // its elements.
    st.sharp = true;
    fmtInteger(st, v, false, 16, 'x', false);
    st.sharp = sharp;
    return;
  }
  if ((st.verb == 'd' || st.verb == 'v') && st.width < 0 && st.precision < 0 && !st.plus &&
      !st.space) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    st.out().append(buf, r.ptr);
    return;
  }
  if (fmtIntegerVerb(st, v, false)) return;
  st.BadVerbAround(type_name, [&] { FmtUint(st, v, type_name); });
}

void FmtFloat(FmtState& st, double v, int bits, const char* type_name) {
  char fmt;
  int prec = st.precision;
  switch (st.verb) {
    case 'v':
    case 'g': fmt = 'g'; break;
    case 'G': fmt = 'G'; break;
    case 'e':
    case 'E':
    case 'f':
      fmt = static_cast<char>(st.verb);
      // %e and %f default to six decimals, while %v and %g keep the negative precision and so get
      // the shortest digits.
      if (prec < 0) prec = 6;
      break;
    case 'F':
      fmt = 'f';
      if (prec < 0) prec = 6;
      break;
    default: {
      st.BadVerbAround(type_name, [&] { FmtFloat(st, v, bits, type_name); });
      return;
    }
  }
  std::string body;
  body.reserve(32);
  appendFloat(body, v, fmt, prec, bits);
  if (std::isnan(v) || std::isinf(v)) {
    // Not numbers: never zero-padded; Inf keeps its sign (+Inf).
    std::string s;
    if (std::isnan(v)) {
      s = st.plus ? "+NaN" : st.space ? " NaN" : "NaN";
    } else if (v > 0) {
      s = st.plus ? "+Inf" : st.space ? " Inf" : "+Inf";
    } else {
      s = "-Inf";
    }
    bool zero = st.zero;
    st.zero = false;
    st.Pad(s);
    st.zero = zero;
    return;
  }
  char sign = 0;
  std::string_view num = body;
  // The sign is split off so that padding zeros can go between it and the digits: %08.2f of
  // -3.14159 has sign '-', digits 3.14 and len 5, so three zeros make -0003.14. Testing the text
  // instead of v catches negative zero as well.
  if (!num.empty() && num[0] == '-') {
    sign = '-';
    num.remove_prefix(1);
  } else if (st.plus) {
    sign = '+';
  } else if (st.space) {
    sign = ' ';
  }
  size_t len = num.size() + (sign != 0);
  if (st.zero && !st.minus && st.width > 0 && static_cast<size_t>(st.width) > len) {
    std::string& out = st.out();
    if (sign != 0) out.push_back(sign);
    out.append(static_cast<size_t>(st.width) - len, '0');
    out.append(num);
    return;
  }
  if (sign == 0 && st.width <= 0) {
    st.out().append(num);
    return;
  }
  std::string s;
  s.reserve(len);
  if (sign != 0) s.push_back(sign);
  s.append(num);
  bool zero = st.zero;
  st.zero = false;
  st.Pad(s);
  st.zero = zero;
}

void FmtString(FmtState& st, std::string_view v, const char* type_name) {
  if (st.verb == 's' && st.width < 0 && st.precision < 0) {
    st.out().append(v);
    return;
  }
  if (fmtTextVerb(st, v)) return;
  st.BadVerbAround(type_name, [&] { FmtString(st, v, type_name); });
}

void FmtBytes(FmtState& st, std::string_view v, const char* type_name) {
  switch (st.verb) {
    case 's':
    case 'q':
    case 'x':
    // The result can be ignored, since fmtTextVerb accepts all four of these verbs.
    case 'X': fmtTextVerb(st, v); return;
    default: break;
  }
  if (st.sharp_v) {
    st.Write(type_name);
    st.Write('{');
    for (size_t i = 0; i < v.size(); ++i) {
      if (i > 0) st.Write(", ");
      FmtUint(st, static_cast<unsigned char>(v[i]), "uint8");
    }
    st.Write('}');
    return;
  }
  st.Write('[');
  for (size_t i = 0; i < v.size(); ++i) {
    if (i > 0) st.Write(' ');
    // Any other verb applies to the bytes one at a time, width and flags included: bytes 1 and 2
    // give [1 2] for %d and [001 002] for %03d.
    FmtUint(st, static_cast<unsigned char>(v[i]), "uint8");
  }
  st.Write(']');
}

void FmtPointer(FmtState& st, const void* p, const char* type_name) {
  auto u = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p));
  switch (st.verb) {
    case 'p': {
      bool sharp = st.sharp;
      st.sharp = !sharp;  // %p has 0x; %#p leaves it out
      fmtInteger(st, u, false, 16, 'x', false);
      st.sharp = sharp;
      return;
    }
    case 'v':
      if (st.sharp_v) {
        st.Write('(');
        st.Write(type_name);
        st.Write(")(");
        if (p == nullptr) {
          st.Write("nil");
        } else {
          // A state of its own, so the width and flags of the directive do not pad the address
          // within the parentheses.
          FmtState inner(&st.out());
          inner.sharp = true;
          fmtInteger(inner, u, false, 16, 'x', false);
        }
        st.Write(')');
        return;
      }
      // Only %v names a null pointer; %p writes it as a number, 0x0.
      if (p == nullptr) {
        st.Pad("<nil>");
        return;
      }
      {
        bool sharp = st.sharp;
        st.sharp = true;
        fmtInteger(st, u, false, 16, 'x', false);
        st.sharp = sharp;
      }
      return;
    case 'b': fmtInteger(st, u, false, 2, 'b', false); return;
    case 'o': fmtInteger(st, u, false, 8, 'o', false); return;
    case 'd': fmtInteger(st, u, false, 10, 'd', false); return;
    case 'x': fmtInteger(st, u, false, 16, 'x', false); return;
    case 'X': fmtInteger(st, u, false, 16, 'X', true); return;
    default: break;
  }
  st.BadVerbAround(type_name, [&] { FmtPointer(st, p, type_name); });
}

void FmtNil(FmtState& st) {
  if (st.verb == 'v') {
    st.Pad("<nil>");
    return;
  }
  // Written out here rather than through BadVerbBegin, as nil has no type name to show: %d gives
  // %!d(<nil>).
  st.Write("%!");
  appendUTF8Verb(st.out(), st.verb);
  st.Write("(<nil>)");
}

void FmtError(FmtState& st, const Error& e) {
  if (st.verb == 'w') {
    // The first %w wins; later ones only print. The pointer is borrowed, so the error must outlive
    // its use by whoever receives it from DoSprintf.
    if (st.wrapped == nullptr) st.wrapped = &e;
    st.PadString(e.text());
    return;
  }
  if (fmtTextVerb(st, e.text())) return;
  st.BadVerbAround("core.Error", [&] { FmtError(st, e); });
}

void FmtDuration(FmtState& st, Duration d, const char* type_name) {
  switch (st.verb) {
    case 'v':
      // %#v shows the bare count, so it leaves the switch for the integer writer below instead of
      // being spelled out as a duration.
      if (st.sharp_v) break;
      [[fallthrough]];
    case 's':
    case 'q': {
      std::string text;
      AppendDuration(text, d);
      fmtTextVerb(st, text);
      return;
    }
    default: break;
  }
  // Verbs other than v, s and q see a number: %d prints the tick count and %x its hexadecimal
  // digits, not the hex of the text.
  FmtInt(st, static_cast<int64_t>(d.count()), type_name);
}

void FmtTime(FmtState& st, std::chrono::system_clock::time_point t) {
  std::string text = FormatTime(t);
  // Every verb works on the formatted text, so %x gives the hex of its characters and %d is a bad
  // verb.
  if (fmtTextVerb(st, text)) return;
  st.BadVerbAround("core.Time", [&] { FmtTime(st, t); });
}

void FmtStringer(FmtState& st, std::string_view text, const char* type_name) {
  if (fmtTextVerb(st, text)) return;
  st.BadVerbAround(type_name, [&] { FmtStringer(st, text, type_name); });
}

std::string Demangle(const char* mangled) {
  int status = 0;
  char* name = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  // A name that cannot be demangled is returned as it came, so the caller still has something to
  // show.
  if (status != 0 || name == nullptr) return mangled;
  std::string s(name);
  // __cxa_demangle allocates its result with malloc, so it must be released with free, not delete.
  std::free(name);
  return s;
}

namespace {

// Reads a decimal number at f[*i]; false when there is none. Values past
// kMaxWidth saturate (and are then rejected by the caller).
bool parseNum(std::string_view f, size_t* i, int* num) {
  int n = 0;
  bool any = false;
  while (*i < f.size() && f[*i] >= '0' && f[*i] <= '9') {
    // Stops growing once past the limit, so n reaches 10000009 at most and cannot overflow, while
    // the remaining digits are still consumed and do not show up as text.
    if (n <= kMaxWidth) n = n * 10 + (f[*i] - '0');
    any = true;
    ++*i;
  }
  *num = n;
  return any;
}

// The integer argument of a '*'; false when it is missing, not an integer or
// too large. The argument is consumed when present.
bool intFromArg(const Arg* args, size_t n, size_t* argi, int* num) {
  if (*argi >= n) return false;
  // Taken before it is checked, so an unsuitable argument is still used up and the following
  // directives keep their own arguments.
  const Arg& a = args[(*argi)++];
  if (!a.is_int || a.ival > kMaxWidth || a.ival < -kMaxWidth) return false;
  *num = static_cast<int>(a.ival);
  return true;
}

void writeArgPlain(FmtState& st, const Arg& a) {
  st.ClearFlags();
  st.verb = 'v';
  a.format(st, a.obj);
}

}  // namespace

// Copies plain text up to each '%', then reads flags, width, precision and verb in that order.
// Arguments are used strictly left to right, and a '*' takes its own ahead of the value: %*d uses
// two. When `wrapped` is not null it receives the error noted for %w.
void DoSprintf(std::string& out, std::string_view f, const Arg* args, size_t n,
               const Error** wrapped) {
  FmtState st(&out);
  size_t argi = 0;
  size_t i = 0;
  const size_t end = f.size();
  while (i < end) {
    const char* pct = static_cast<const char*>(std::memchr(f.data() + i, '%', end - i));
    size_t next = pct == nullptr ? end : static_cast<size_t>(pct - f.data());
    if (next > i) out.append(f.data() + i, next - i);
    if (next >= end) break;
    i = next + 1;

    st.ClearFlags();
    for (; i < end; ++i) {
      char c = f[i];
      if (c == '#') {
        st.sharp = true;
      } else if (c == '0') {
        st.zero = !st.minus;  // zero padding only on the left
      } else if (c == '+') {
        st.plus = true;
      } else if (c == '-') {
        st.minus = true;
        st.zero = false;
      } else if (c == ' ') {
        st.space = true;
      } else {
        break;
      }
    }

    if (i < end && f[i] == '*') {
      ++i;
      int w;
      if (intFromArg(args, n, &argi, &w)) {
        if (w < 0) {
          // A negative width from an argument means left-aligned: %*d with -5 and 42 gives 42 and
          // three blanks. The negation below cannot overflow, as intFromArg bounds the value on
          // both sides.
          st.minus = true;
          st.zero = false;
          w = -w;
        }
        st.width = w;
      } else {
        // The directive goes on without a width, so its value is still printed after the note.
        out.append("%!(BADWIDTH)");
      }
    } else {
      int w;
      if (parseNum(f, &i, &w)) {
        if (w > kMaxWidth) {
          out.append("%!(BADWIDTH)");
        } else {
          st.width = w;
        }
      }
    }

    if (i < end && f[i] == '.') {
      ++i;
      if (i < end && f[i] == '*') {
        ++i;
        int p;
        if (intFromArg(args, n, &argi, &p)) {
          if (p >= 0) st.precision = p;  // a negative precision means none
        } else {
          out.append("%!(BADPREC)");
        }
      } else {
        int p;
        // The result is not needed: without digits p is 0, which is just what a lone point means.
        parseNum(f, &i, &p);
        if (p > kMaxWidth) {
          out.append("%!(BADPREC)");
        } else {
          st.precision = p;  // "%.f": precision 0
        }
      }
    }

    if (i >= end) {
      // The format ended inside a directive: "100%" gives 100%!(NOVERB).
      out.append("%!(NOVERB)");
      break;
    }
    size_t size;
    // Decoded as a whole code point, so a verb outside ASCII is consumed and reported as one
    // character, not byte by byte.
    char32_t verb = decodeRune(f, i, &size);
    i += size;

    if (verb == '%') {
      // %% uses no argument, and flags or a width given with it have no effect on the output.
      out.push_back('%');
      continue;
    }
    if (argi >= n) {
      out.append("%!");
      appendRune(out, verb);
      out.append("(MISSING)");
      continue;
    }
    const Arg& a = args[argi++];
    if (verb == 'T') {
      // The type name is printed as a string, so width and precision apply to it: %-10T pads it to
      // ten columns.
      st.verb = 's';
      st.PadString(a.is_nil ? "<nil>" : a.type_name());
      continue;
    }
    if (verb == 'v') {
      // For %v the flags ask for another form of the value, not for a 0x prefix or a plus sign.
      // Moving them to sharp_v and plus_v keeps the number writers, which test sharp and plus,
      // from acting on them.
      if (st.sharp) {
        st.sharp = false;
        st.sharp_v = true;
      }
      if (st.plus) {
        st.plus = false;
        st.plus_v = true;
      }
    }
    st.verb = verb;
    a.format(st, a.obj);
  }

  // Arguments left over are listed after the text as type=value pairs, comma-separated inside
  // %!(EXTRA ...), so a missing verb does not lose data silently.
  if (argi < n) {
    out.append("%!(EXTRA ");
    for (size_t k = argi; k < n; ++k) {
      if (k > argi) out.append(", ");
      if (args[k].is_nil) {
        out.append("<nil>");
        continue;
      }
      out.append(args[k].type_name());
      out.push_back('=');
      writeArgPlain(st, args[k]);
    }
    out.push_back(')');
  }
  if (wrapped != nullptr) *wrapped = st.wrapped;
}

void DoSprint(std::string& out, const Arg* args, size_t n, bool line) {
  FmtState st(&out);
  for (size_t k = 0; k < n; ++k) {
    // Without `line` a blank goes only between two neighbours that are both not strings: "a", 1,
    // 2, "b" gives a1 2b. With `line` every pair is separated and a line feed ends the text.
    if (k > 0 && (line || (!args[k].is_string && !args[k - 1].is_string))) out.push_back(' ');
    writeArgPlain(st, args[k]);
  }
  if (line) out.push_back('\n');
}

}  // namespace fmt_internal
}  // namespace core
