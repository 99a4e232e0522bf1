// value.cc: parameter encoding, field decoding by type OID, bytea, COPY text
// fields and the column type answers.
#include "pq/value.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "core/ascii.h"
#include "core/format.h"
#include "pq/error.h"
#include "pq/oid/oid.h"
#include "pq/value_time.h"

namespace pq {

namespace {

// "parsing "x": invalid syntax" / "... value out of range": the number
// parser's message, which the decoders prefix with "pq: ".
core::Error numberError(std::string_view s, std::errc ec) {
  // Any code other than result_out_of_range is worded as invalid syntax, so callers can set
  // invalid_argument themselves and still get the right text.
  return core::Error(core::Sprintf("parsing %q: %s", s,
                                   ec == std::errc::result_out_of_range ? "value out of range"
                                                                        : "invalid syntax"));
}

// The common case of an integer column read as text: an optional '-' and 1
// to 18 digits, which cannot overflow, so nothing needs checking but the
// digits themselves. False for anything else (parseInt then reads it, and
// words its error). Inlined into the decoder, without a Result: this runs
// for every value of such a column.
[[gnu::always_inline]] inline bool parseShortDecimal(std::string_view s, int64_t* out) {
  const char* p = s.data();
  const char* e = p + s.size();
  // Only '-' is taken as a sign here. A leading '+' fails the digit test below and is left to
  // parseInt.
  const bool neg = p != e && *p == '-';
  if (neg) ++p;
  // Refuses an empty text and a lone "-" as well as long numbers. Eighteen nines are below 2^63,
  // so neither the sum nor the negation can overflow; a 19-digit value such as 9223372036854775807
  // goes to parseInt.
  if (p == e || e - p > 18) return false;
  uint64_t v = 0;
  for (; p != e; ++p) {
    // The subtraction is unsigned, so a byte below '0' wraps to a huge number and the one
    // comparison rejects both sides: '/' (47) gives 4294967295, ':' gives 10.
    const auto dv = static_cast<unsigned>(static_cast<unsigned char>(*p)) - unsigned{'0'};
    if (dv > 9) return false;
    v = v * 10 + dv;
  }
  *out = neg ? -static_cast<int64_t>(v) : static_cast<int64_t>(v);
  return true;
}

// A whole int64 in the base, optional sign.
core::Result<int64_t> parseInt(std::string_view s, int base = 10) {
  std::string_view d = s;
  // std::from_chars takes no leading '+', so one is removed first. "+-5" keeps its '+' and is
  // therefore refused instead of being read as -5.
  if (d.size() > 1 && d[0] == '+' && d[1] != '-') d.remove_prefix(1);
  if (int64_t v; base == 10 && parseShortDecimal(d, &v)) return v;
  int64_t v = 0;
  auto r = std::from_chars(d.data(), d.data() + d.size(), v, base);
  // from_chars stops at the first character it cannot use and still reports success: "12x" gives
  // 12 with the pointer at 'x'. Only a text read to its end counts as a number.
  if (r.ec == std::errc() && r.ptr != d.data() + d.size()) r.ec = std::errc::invalid_argument;
  if (d.empty()) r.ec = std::errc::invalid_argument;
  if (r.ec != std::errc()) return numberError(s, r.ec);
  return v;
}

// Follows the same steps as parseInt: one '+' dropped, the whole text required, and the error
// quoting the text as it came in. from_chars ignores the locale and also reads "NaN" and
// "Infinity"; a number too large for a double is an error, not an infinity.
core::Result<double> parseFloat(std::string_view s) {
  std::string_view d = s;
  if (d.size() > 1 && d[0] == '+' && d[1] != '-') d.remove_prefix(1);
  double v = 0;
  auto r = std::from_chars(d.data(), d.data() + d.size(), v);
  if (r.ec == std::errc() && r.ptr != d.data() + d.size()) r.ec = std::errc::invalid_argument;
  if (d.empty()) r.ec = std::errc::invalid_argument;
  if (r.ec != std::errc()) return numberError(s, r.ec);
  return v;
}

// Collects the bytes in the unsigned type, where shifting is well defined, and converts at the
// end: FF FE as int16_t is 0xFFFE, so -2. Requires b to be exactly as wide as T, since the leading
// bytes of a longer input would be shifted out unnoticed; needWidth checks this first.
template <typename T>
T readBigEndian(std::string_view b) {
  using U = std::make_unsigned_t<T>;
  U v = 0;
  for (unsigned char c : b) v = static_cast<U>((v << 8) | c);
  return static_cast<T>(v);
}

// The decoders read the value right after this call without testing anything, so they depend on
// RaiseErrorf not returning.
void needWidth(std::string_view b, size_t width, const char* type) {
  if (b.size() != width) {
    RaiseErrorf("invalid binary %s value: %d bytes, want %d", type, b.size(), width);
  }
}

void appendFloat(std::string* out, double v) {
  // NaN and the infinities are written by hand because std::to_chars would spell them "nan" and
  // "inf".
  if (std::isnan(v)) {
    out->append("NaN");
    return;
  }
  if (std::isinf(v)) {
    out->append(v > 0 ? "+Inf" : "-Inf");
    return;
  }
  // The shortest digits that read back as the same value, in plain decimal:
  // the server's numeric input would take exponents, but int and text
  // parameters would not.
  char buf[400];  // 309 integer digits at most for a double, plus sign
  // Small values need the most room: 5e-324 is written as "0." and 324 decimals, 326 characters,
  // which still fits. The result code is not looked at, so the buffer must stay large enough for
  // every double.
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  out->append(buf, r.ptr);
}

// Turns the text form of a field into the value kind chosen by its type OID, or raises. Callers
// may pass an *out that still holds an earlier value, whose storage the bytea case takes into
// account.
void textDecode(const ParameterStatus& ps, std::string_view s, uint32_t oid, sql::Value* out) {
  switch (oid) {
    case oid::kBool:
      // A conforming server sends "t" or "f"; an empty value has no first byte.
      if (s.empty()) RaiseErrorf("invalid boolean value: empty");
      *out = s[0] == 't';
      return;
    case oid::kBytea: {
      auto b = ParseBytea(s);
      if (!b) RaiseErrorf("%s", b.error().text());
      // If the slot already holds bytes, the buffers are swapped and the old one is freed with b;
      // otherwise the variant changes to the bytes alternative.
      if (auto* p = std::get_if<sql::Bytes>(out)) {
        p->swap(*b);
      } else {
        *out = std::move(*b);
      }
      return;
    }
    case oid::kChar:
    case oid::kText:
    case oid::kVarchar:
      sql::AssignText(*out, s);
      return;
    case oid::kInt8:
    case oid::kInt2:
    case oid::kInt4: {
      // All three integer widths become int64_t. When the short form is refused, parseInt reads
      // the same text again, either to accept it (a '+' or 19 digits) or to produce the error.
      if (int64_t n; parseShortDecimal(s, &n)) {
        *out = n;
        return;
      }
      auto v = parseInt(s);
      if (!v) RaiseErrorf("%s", v.error().text());
      *out = *v;
      return;
    }
    case oid::kFloat4:
    case oid::kFloat8: {
      auto v = parseFloat(s);
      if (!v) RaiseErrorf("%s", v.error().text());
      *out = *v;
      return;
    }
    // These types carry no zone, so no location is passed; timestamptz below passes the
    // connection's current one.
    case oid::kDate:
    case oid::kTimestamp:
      DecodeTimestampText(nullptr, s, out);
      return;
    case oid::kTimestamptz:
      DecodeTimestampText(ps.current_location, s, out);
      return;
    case oid::kTime:
      *out = ParseTimeOfDay(s, /*with_zone=*/false);
      return;
    case oid::kTimetz:
      *out = ParseTimeOfDay(s, /*with_zone=*/true);
      return;
    // A type without a case keeps the server's text as bytes: a numeric 1.50 arrives as the four
    // bytes "1.50".
    default:
      sql::AssignBytes(*out, s.data(), s.size());
      return;
  }
}

// Writes the 16 bytes as 32 lower-case hex digits and 4 dashes, which fill text exactly. The
// result is stored as bytes, the same kind textDecode gives a uuid through its default case.
void decodeUUIDBinary(std::string_view b, sql::Value* out) {
  if (b.size() != 16) RaiseErrorf("unable to decode uuid; bad length: %d", b.size());
  static constexpr char kHex[] = "0123456789abcdef";
  char text[36];
  size_t j = 0;
  for (size_t i = 0; i < 16; ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give the usual 8-4-4-4-12 grouping.
    if (i == 4 || i == 6 || i == 8 || i == 10) text[j++] = '-';
    auto c = static_cast<unsigned char>(b[i]);
    text[j++] = kHex[c >> 4];
    text[j++] = kHex[c & 15];
  }
  sql::AssignBytes(*out, text, sizeof text);
}

// Integers are read in their own signed width and then widened, so a negative int2 keeps its sign
// and the stored kind matches textDecode's. Unlike there, a type without a case raises, because
// its binary layout cannot be handed on as text.
void binaryDecode(std::string_view b, uint32_t oid, sql::Value* out) {
  switch (oid) {
    case oid::kBytea:
      sql::AssignBytes(*out, b.data(), b.size());
      return;
    case oid::kInt8:
      needWidth(b, 8, "int8");
      *out = readBigEndian<int64_t>(b);
      return;
    case oid::kInt2:
      needWidth(b, 2, "int2");
      *out = int64_t{readBigEndian<int16_t>(b)};
      return;
    case oid::kInt4:
      needWidth(b, 4, "int4");
      *out = int64_t{readBigEndian<int32_t>(b)};
      return;
    case oid::kUUID:
      decodeUUIDBinary(b, out);
      return;
    default:
      RaiseErrorf("don't know how to decode binary parameter of type %d", oid);
  }
}

// The view borrows b's storage and must not outlive it or be kept across a change to it.
std::string_view bytesView(const sql::Bytes& b) {
  return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
}

}  // namespace

void Decode(const ParameterStatus& ps, std::string_view bytes, uint32_t oid, int format,
            sql::Value* out) {
  // Format 1 is binary; any other number is read as text.
  if (format == 1) {
    binaryDecode(bytes, oid, out);
  } else {
    textDecode(ps, bytes, oid, out);
  }
}

// Appends the text form of v and leaves what *out already holds. The parameter's OID matters only
// for bytes and strings, which need the bytea encoding when the parameter is bytea and are
// otherwise copied as they are.
void Encode(const ParameterStatus& ps, const sql::Value& v, uint32_t param_oid, std::string* out) {
  switch (sql::KindOf(v)) {
    case sql::Kind::kInt64: {
      // The longest int64_t, -9223372036854775808, takes 20 characters.
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, std::get<int64_t>(v));
      out->append(buf, static_cast<size_t>(r.ptr - buf));
      return;
    }
    case sql::Kind::kDouble:
      appendFloat(out, std::get<double>(v));
      return;
    case sql::Kind::kBool:
      out->append(std::get<bool>(v) ? "true" : "false");
      return;
    case sql::Kind::kBytes: {
      auto b = bytesView(std::get<sql::Bytes>(v));
      if (param_oid == oid::kBytea) {
        EncodeBytea(ps.server_version, b, out);
      } else {
        out->append(b);
      }
      return;
    }
    case sql::Kind::kText: {
      const auto& s = std::get<std::string>(v);
      if (param_oid == oid::kBytea) {
        EncodeBytea(ps.server_version, s, out);
      } else {
        out->append(s);
      }
      return;
    }
    case sql::Kind::kTime:
      AppendTimestamp(out, std::get<sql::Time>(v));
      return;
    // Null leaves the switch and raises, so a caller has to deal with it beforehand, as
    // AppendEncodedText does.
    case sql::Kind::kNull:
      break;
  }
  RaiseErrorf("encode: unknown type for %s", "<nil>");
}

// Bytes go out raw, with no bytea escaping. Other kinds fall back to their text form, and the
// unknown OID keeps Encode from applying the bytea encoding to strings. A null raises there.
void BinaryEncode(const ParameterStatus& ps, const sql::Value& v, std::string* out) {
  if (auto* b = std::get_if<sql::Bytes>(&v)) {
    out->append(bytesView(*b));
    return;
  }
  Encode(ps, v, oid::kUnknown, out);
}

void AppendEscapedText(std::string* buf, std::string_view text) {
  // Most fields need no escape: find the special bytes with one table look-up
  // each and copy the runs between them whole.
  static constexpr auto kSpecial = [] {
    // An entry is both the flag and the answer: zero means copy the byte, anything else is the
    // character to write after the backslash.
    std::array<char, 256> t{};
    t['\t'] = 't';
    t['\n'] = 'n';
    t['\r'] = 'r';
    t['\\'] = '\\';
    return t;
  }();
  // Eight bytes at a time are first tested for any of the four at once (the
  // word-wide zero-byte test on the word XOR each special); only a word that
  // has one is walked byte by byte.
  constexpr uint64_t kOnes = 0x0101010101010101u;
  constexpr uint64_t kHigh = 0x8080808080808080u;
  // The XOR turns a matching byte into zero, and subtracting one then sets its high bit; "& ~v"
  // drops bytes whose high bit was already set. A borrow may also mark a byte above a real match,
  // but a word without a match gives zero, and only that is tested.
  auto hasByte = [](uint64_t word, unsigned char c) {
    uint64_t v = word ^ (kOnes * c);
    return (v - kOnes) & ~v & kHigh;
  };
  const char* p = text.data();
  const char* end = p + text.size();
  // Start of the bytes not yet copied. It stays put while clean words are skipped, so one append
  // can cover many of them.
  const char* run = p;
  while (p != end) {
    const char* stop = end;
    if (end - p >= 8) {
      uint64_t word;
      // memcpy because p may not be aligned for a uint64_t. Byte order does not matter, as the
      // test only asks whether a match exists.
      std::memcpy(&word, p, sizeof word);
      if ((hasByte(word, '\t') | hasByte(word, '\n') | hasByte(word, '\r') | hasByte(word, '\\')) == 0) {
        p += 8;
        continue;
      }
      stop = p + 8;
    }
    for (; p != stop; ++p) {
      char e = kSpecial[static_cast<unsigned char>(*p)];
      if (e == 0) continue;
      // For a, tab, b this appends "a", then a backslash and 't', and moves run to 'b', which the
      // final append writes.
      buf->append(run, static_cast<size_t>(p - run));
      const char esc[2] = {'\\', e};
      buf->append(esc, 2);
      run = p + 1;
    }
  }
  buf->append(run, static_cast<size_t>(end - run));
}

void AppendEncodedText(const ParameterStatus& ps, std::string* buf, const sql::Value& v) {
  switch (sql::KindOf(v)) {
    case sql::Kind::kNull:
      // Written without escaping, which is what tells a null from a string: the two-character text
      // \N goes through AppendEscapedText and comes out with two backslashes.
      buf->append("\\N");
      return;
    case sql::Kind::kBytes: {
      // Two layers are needed: the bytea form has backslashes of its own, which COPY would
      // otherwise consume. The byte 01 becomes \x01 and then \\x01 in the row.
      std::string enc;
      EncodeBytea(ps.server_version, bytesView(std::get<sql::Bytes>(v)), &enc);
      AppendEscapedText(buf, enc);
      return;
    }
    case sql::Kind::kText:
      AppendEscapedText(buf, std::get<std::string>(v));
      return;
    default:
      Encode(ps, v, oid::kUnknown, buf);
      return;
  }
}

// Reads both output forms of bytea: hex after a leading \x, else the escape form. They cannot be
// confused, since in the escape form a backslash is followed by another backslash or by octal
// digits.
core::Result<sql::Bytes> ParseBytea(std::string_view s) {
  sql::Bytes out;
  if (s.size() >= 2 && s[0] == '\\' && s[1] == 'x') {
    std::string_view hex = s.substr(2);
    // All digits are checked before the length, so the decoding loop below can combine the digit
    // values without testing for -1, and "abz" is reported for its 'z', not its odd length.
    for (char c : hex) {
      if (core::HexDigitValue(c) < 0) {
        return core::Error(core::Sprintf("invalid hexadecimal digit %q", c));
      }
    }
    if (hex.size() % 2 != 0) return core::Error("odd length hexadecimal text");
    out.resize(hex.size() / 2);
    for (size_t i = 0; i < out.size(); ++i) {
      out[i] = static_cast<uint8_t>(core::HexDigitValue(hex[2 * i]) << 4 | core::HexDigitValue(hex[2 * i + 1]));
    }
    return out;
  }
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] != '\\') {
      size_t next = s.find('\\', i);
      if (next == std::string_view::npos) next = s.size();
      out.insert(out.end(), s.begin() + static_cast<ptrdiff_t>(i),
                 s.begin() + static_cast<ptrdiff_t>(next));
      i = next;
      continue;
    }
    if (i + 1 < s.size() && s[i + 1] == '\\') {
      out.push_back('\\');
      i += 2;
      continue;
    }
    // Counts the bytes after the backslash; i is below s.size(), so the subtraction cannot wrap.
    if (s.size() - i - 1 < 3) {
      sql::Bytes rest(s.begin() + static_cast<ptrdiff_t>(i), s.end());
      return core::Error(core::Sprintf("invalid bytea sequence %v", rest));
    }
    auto oct = parseInt(s.substr(i + 1, 3), 8);
    if (!oct) return core::Error("could not parse bytea value: " + oct.error().text());
    // Three octal digits reach 511, more than a byte holds: "101" gives 65 and "377" gives 255,
    // but "400" is 256 and refused.
    if (*oct < -256 || *oct > 255) {
      return core::Error("could not parse bytea value: " +
                         numberError(s.substr(i + 1, 3), std::errc::result_out_of_range).text());
    }
    out.push_back(static_cast<uint8_t>(*oct & 0xff));
    i += 4;
  }
  return out;
}

void EncodeBytea(int64_t server_version, std::string_view data, std::string* out) {
  // PostgreSQL reads the hex form from 9.0 (90000) on. Any lower number, zero included, gets the
  // escape form.
  if (server_version >= 90000) {
    static constexpr char kHex[] = "0123456789abcdef";
    size_t at = out->size();
    // Grows the string once and fills it through p, after whatever was there: three bytes need 2 +
    // 6 = 8 more characters.
    out->resize(at + 2 + 2 * data.size());
    char* p = out->data() + at;
    *p++ = '\\';
    *p++ = 'x';
    for (unsigned char c : data) {
      *p++ = kHex[c >> 4];
      *p++ = kHex[c & 15];
    }
    return;
  }
  for (unsigned char c : data) {
    if (c == '\\') {
      out->append("\\\\");
    } else if (c < 0x20 || c > 0x7e) {
      // Always three digits, as ParseBytea expects: 0x0A becomes \012 and 0xFF becomes \377.
      char oct[4] = {'\\', static_cast<char>('0' + (c >> 6)), static_cast<char>('0' + ((c >> 3) & 7)),
                     static_cast<char>('0' + (c & 7))};
      out->append(oct, 4);
    } else {
      out->push_back(static_cast<char>(c));
    }
  }
}

// Reports the column's declared width, whereas Decode stores int2, int4 and int8 alike as int64_t.
sql::ScanType ColumnScanType(const FieldDesc& fd) {
  switch (fd.oid) {
    case oid::kBool: return sql::ScanType::kBool;
    case oid::kBytea: return sql::ScanType::kBytes;
    case oid::kInt8: return sql::ScanType::kInt64;
    case oid::kInt2: return sql::ScanType::kInt16;
    case oid::kInt4: return sql::ScanType::kInt32;
    case oid::kText:
    case oid::kVarchar: return sql::ScanType::kText;
    case oid::kDate:
    case oid::kTime:
    case oid::kTimestamp:
    case oid::kTimestamptz:
    case oid::kTimetz: return sql::ScanType::kTime;
    default: return sql::ScanType::kAny;
  }
}

std::string ColumnTypeName(const FieldDesc& fd) { return std::string(oid::TypeName(fd.oid)); }

std::optional<int64_t> ColumnLength(const FieldDesc& fd) {
  switch (fd.oid) {
    case oid::kText:
    case oid::kBytea: return std::numeric_limits<int64_t>::max();
    case oid::kBpchar:
    // The type modifier is the declared length plus 4, so varchar(10) arrives as 14.
    case oid::kVarchar: return int64_t{fd.mod} - 4;
    default: return std::nullopt;
  }
}

std::optional<std::pair<int64_t, int64_t>> ColumnPrecisionScale(const FieldDesc& fd) {
  if (fd.oid != oid::kNumeric && fd.oid != oid::kNumericArray) return std::nullopt;
  // The modifier is ((precision << 16) | scale) + 4; -1 (none) gives 65535
  // and 65531, as the two 16-bit halves of -5.
  auto v = static_cast<uint32_t>(int64_t{fd.mod} - 4);
  // For numeric(10,2) the modifier is 655366; less 4 it is 655362, whose upper half is 10 and
  // lower half 2.
  return std::make_pair(int64_t{(v >> 16) & 0xffff}, int64_t{v & 0xffff});
}

}  // namespace pq
