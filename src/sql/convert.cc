// convert.cc: the scan conversion table of convert.h.
#include "sql/convert.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "core/format.h"

namespace sql {

// Moves one column value into a caller's variable, or builds the error that says why it cannot.
// Dest::Assign is the entry point: it switches on the target type, settles NULL, and hands numbers
// and booleans to assignInt, assignDouble and assignBool, which plain and nullable targets share.
// Text targets go through asText, while textOf views text and bytes in place so that parsing needs
// no copy. The helpers keep no state. A RawBytes result points into the value or into the scratch
// string, so whichever it uses must outlive the view.
core::Error argError(size_t index, const char* reason) {
  // index counts from 0 but placeholders count from 1, so the first argument is reported as $1.
  return core::Error(core::Sprintf("sql: converting argument $%d type: %s", index + 1, reason));
}

namespace {

// For a source kind that has no conversion to the target at all; syntax() below is for a kind that
// converts in general but whose present value does not.
core::Error unsupported(const Value& v, const Dest& d) {
  if (KindOf(v) == Kind::kNull) {
    return core::Error(core::Sprintf("converting NULL to %s is unsupported", d.TypeName()));
  }
  return core::Error(
      core::Sprintf("unsupported Scan, storing %s value into type %s", KindName(v), d.TypeName()));
}

core::Error syntax(const Value& v, std::string_view text, const Dest& d, const char* why) {
  return core::Error(
      core::Sprintf("converting %s %q to %s: %s", KindName(v), text, d.TypeName(), why));
}

// The text of bytes or a text value; nullptr for other kinds.
const std::string_view* textOf(const Value& v, std::string_view* buf) {
  // The returned pointer is the caller's buf, which itself views v, so both must stay alive while
  // it is used. Returning a pointer keeps an empty text (non-null, size 0) distinct from a kind
  // without text.
  if (auto* s = std::get_if<std::string>(&v)) {
    *buf = *s;
    return buf;
  }
  if (auto* b = std::get_if<Bytes>(&v)) {
    *buf = std::string_view(reinterpret_cast<const char*>(b->data()), b->size());
    return buf;
  }
  return nullptr;
}

std::string rfc3339(const Time& t) {
  auto c = t.Fields();
  std::string out = core::Sprintf("%04d-%02d-%02dT%02d:%02d:%02d", c.year, c.month, c.day, c.hour,
                                  c.minute, c.second);
  // The fraction is padded to nine digits first so that leading zeros survive, then loses its
  // trailing ones: 50000000 ns becomes "050000000" and prints as ".05". The loop stops because a
  // nonzero number has a nonzero digit.
  if (c.nanosecond != 0) {
    std::string frac = core::Sprintf("%09d", c.nanosecond);
    while (frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  if (c.offset == 0) {
    out += 'Z';
  } else {
    // The sign is printed separately, so the divisions work on a positive count of seconds: -19800
    // gives 19800, then 5 hours and 30 minutes, "-05:30".
    int32_t off = c.offset < 0 ? -c.offset : c.offset;
    out += core::Sprintf("%c%02d:%02d", c.offset < 0 ? '-' : '+', off / 3600, off / 60 % 60);
  }
  return out;
}

// The text form of a non-null value for text targets; false for null.
bool asText(const Value& v, std::string* out) {
  switch (KindOf(v)) {
    // Leaves *out untouched, so callers that reuse a target must clear it themselves on false.
    case Kind::kNull: return false;
    case Kind::kInt64: *out = std::to_string(std::get<int64_t>(v)); return true;
    case Kind::kDouble: *out = core::FormatFloat(std::get<double>(v), 'g', -1); return true;
    case Kind::kBool: *out = std::get<bool>(v) ? "true" : "false"; return true;
    case Kind::kBytes: {
      const auto& b = std::get<Bytes>(v);
      out->assign(reinterpret_cast<const char*>(b.data()), b.size());
      return true;
    }
    case Kind::kText: *out = std::get<std::string>(v); return true;
    case Kind::kTime: *out = rfc3339(std::get<Time>(v)); return true;
  }
  return false;
}

// Reads a whole decimal integer; a leading '+' is accepted.
template <typename T>
std::from_chars_result parseWhole(std::string_view s, T* out) {
  const char* b = s.data();
  const char* e = s.data() + s.size();
  // from_chars accepts no '+', so it is skipped here: "+7" reads as 7. A lone "+" and "+-7" keep
  // theirs and fail.
  if (b != e && *b == '+' && (e - b) > 1 && b[1] != '-') ++b;
  auto r = std::from_chars(b, e, *out);
  // from_chars stops quietly at the first character it cannot use; "12x" would otherwise pass as
  // 12. An out-of-range result keeps its own code.
  if (r.ec == std::errc() && r.ptr != e) r.ec = std::errc::invalid_argument;
  return r;
}

// Matches whole words only, case included, so "tRUE" is refused. The return value says whether a
// word matched, the truth value goes to *out, and *out is unchanged on false.
bool parseBoolWord(std::string_view s, bool* out) {
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (auto w : kTrue) {
    if (s == w) return *out = true, true;
  }
  for (auto w : kFalse) {
    // The comma expression stores false, then returns true for "matched".
    if (s == w) return *out = false, true;
  }
  return false;
}

// Integer targets: the value as int64 (or uint64 for unsigned) with range checks.
core::Status assignInt(const Value& v, const Dest& d, void* p, int size, bool is_signed) {
  // Each source is reduced to a sign and a magnitude, because no single 64-bit type covers both
  // the lowest int64 and the highest uint64. The target's width is then checked in one place
  // below.
  bool negative = false;
  uint64_t mag = 0;  // magnitude
  std::string_view tbuf;
  if (auto* i = std::get_if<int64_t>(&v)) {
    negative = *i < 0;
    // Subtracting in unsigned arithmetic is defined even for the lowest int64, whose negation does
    // not fit in int64: it gives 9223372036854775808.
    mag = negative ? uint64_t(0) - static_cast<uint64_t>(*i) : static_cast<uint64_t>(*i);
  } else if (auto* f = std::get_if<double>(&v)) {
    double x = *f;
    // 3.0 passes and is stored as 3; 2.5, NaN and the infinities are refused rather than rounded.
    if (!std::isfinite(x) || x != std::trunc(x)) {
      return syntax(v, core::FormatFloat(x, 'g', -1), d, "invalid syntax");
    }
    // The bounds are -2^63 and 2^64, both exact as doubles. The upper one is excluded because 2^64
    // itself does not fit in uint64_t, and the test must come before the casts, which are
    // undefined for values out of range.
    if (x < -9223372036854775808.0 || x >= 18446744073709551616.0) {
      return syntax(v, core::FormatFloat(x, 'g', -1), d, "value out of range");
    }
    negative = x < 0;
    mag = negative ? static_cast<uint64_t>(-x) : static_cast<uint64_t>(x);
  } else if (auto* t = textOf(v, &tbuf)) {
    // Negative text is parsed as int64 and other text as uint64, so "18446744073709551615" can
    // still reach a uint64_t target.
    if (!t->empty() && (*t)[0] == '-') {
      int64_t x = 0;
      auto r = parseWhole(*t, &x);
      if (r.ec == std::errc::result_out_of_range) return syntax(v, *t, d, "value out of range");
      if (r.ec != std::errc()) return syntax(v, *t, d, "invalid syntax");
      negative = x < 0;
      mag = negative ? uint64_t(0) - static_cast<uint64_t>(x) : static_cast<uint64_t>(x);
    } else {
      auto r = parseWhole(*t, &mag);
      if (r.ec == std::errc::result_out_of_range) return syntax(v, *t, d, "value out of range");
      if (r.ec != std::errc()) return syntax(v, *t, d, "invalid syntax");
    }
  } else {
    return unsupported(v, d);
  }
  // Rebuilds the number from sign and magnitude, so the message shows the value that was read, not
  // a truncated one.
  auto range = [&] {
    std::string text = negative ? "-" + std::to_string(mag) : std::to_string(mag);
    return syntax(v, text, d, "value out of range");
  };
  const int bits = size * 8;
  if (is_signed) {
    // For size 1, bits is 8 and the limits are 127 and 128: the negative side reaches one further,
    // so -128 fits while 128 does not.
    uint64_t max_pos = (uint64_t{1} << (bits - 1)) - 1;
    uint64_t max_neg = uint64_t{1} << (bits - 1);
    if (negative ? mag > max_neg : mag > max_pos) return range();
    int64_t x = negative ? static_cast<int64_t>(uint64_t(0) - mag) : static_cast<int64_t>(mag);
    switch (size) {
      case 1: *static_cast<int8_t*>(p) = static_cast<int8_t>(x); break;
      case 2: *static_cast<int16_t*>(p) = static_cast<int16_t>(x); break;
      case 4: *static_cast<int32_t*>(p) = static_cast<int32_t>(x); break;
      default: *static_cast<int64_t*>(p) = x; break;
    }
  } else {
    if (negative && mag != 0) return range();
    // A 64-bit target skips this test: shifting by 64 is undefined, and any magnitude fits anyway.
    // For 16 bits the limit is 65535.
    if (bits < 64 && mag > (uint64_t{1} << bits) - 1) return range();
    switch (size) {
      case 1: *static_cast<uint8_t*>(p) = static_cast<uint8_t>(mag); break;
      case 2: *static_cast<uint16_t*>(p) = static_cast<uint16_t>(mag); break;
      case 4: *static_cast<uint32_t*>(p) = static_cast<uint32_t>(mag); break;
      default: *static_cast<uint64_t*>(p) = mag; break;
    }
  }
  return core::Ok();
}

// Serves double, float and NullFloat64 targets. *out is written only on success, so a failed scan
// leaves the old number in place.
core::Status assignDouble(const Value& v, const Dest& d, double* out) {
  std::string_view tbuf;
  if (auto* f = std::get_if<double>(&v)) {
    *out = *f;
  } else if (auto* i = std::get_if<int64_t>(&v)) {
    *out = static_cast<double>(*i);
  } else if (auto* t = textOf(v, &tbuf)) {
    std::string_view s = *t;
    // As in parseWhole, one '+' is dropped for from_chars. The look at s[1] matters here: without
    // it "+-5" would be read as -5.
    if (s.size() > 1 && s[0] == '+' && s[1] != '-') s.remove_prefix(1);
    double x = 0;
    auto r = std::from_chars(s.data(), s.data() + s.size(), x);
    if (r.ec == std::errc::result_out_of_range) return syntax(v, *t, d, "value out of range");
    // The end pointer must reach the end of the text, so "1.5x" fails instead of giving 1.5.
    if (r.ec != std::errc() || r.ptr != s.data() + s.size() || s.empty()) {
      return syntax(v, *t, d, "invalid syntax");
    }
    *out = x;
  } else {
    return unsupported(v, d);
  }
  return core::Ok();
}

core::Status assignBool(const Value& v, const Dest& d, bool* out) {
  std::string_view tbuf;
  if (auto* b = std::get_if<bool>(&v)) {
    *out = *b;
  } else if (auto* i = std::get_if<int64_t>(&v)) {
    // Only 0 and 1 count as booleans; 2 is an error, not true.
    if (*i != 0 && *i != 1) return syntax(v, std::to_string(*i), d, "invalid syntax");
    *out = *i == 1;
  } else if (auto* t = textOf(v, &tbuf)) {
    if (!parseBoolWord(*t, out)) return syntax(v, *t, d, "invalid syntax");
  } else {
    return unsupported(v, d);
  }
  return core::Ok();
}

}  // namespace

std::string Dest::TypeName() const {
  switch (type_) {
    case Type::kString: return "string";
    case Type::kBytes: return "bytes";
    case Type::kRaw: return "RawBytes";
    case Type::kInt: return core::Sprintf("int%d", int_size_ * 8);
    case Type::kUint: return core::Sprintf("uint%d", int_size_ * 8);
    case Type::kDouble: return "double";
    case Type::kFloat: return "float";
    case Type::kBool: return "bool";
    case Type::kTime: return "time";
    case Type::kValue: return "Value";
    case Type::kNullString: return "NullString";
    case Type::kNullInt64: return "NullInt64";
    case Type::kNullInt32: return "NullInt32";
    case Type::kNullFloat64: return "NullFloat64";
    case Type::kNullBool: return "NullBool";
    case Type::kNullTime: return "NullTime";
    case Type::kScanner: return "Scanner";
  }
  return "unknown";
}

// Casts p_ back according to type_, which the constructor set from the pointer's type; a new Type
// needs a matching constructor, a case here and a name in TypeName. On error the plain built-in
// targets keep their previous contents, while the nullable number and bool targets are left
// invalid and zeroed.
core::Status Dest::Assign(const Value& v, std::string* scratch) const {
  const bool null = KindOf(v) == Kind::kNull;
  switch (type_) {
    case Type::kString:
      // Text into a string, the common case, copied without asText's switch.
      if (auto* s = std::get_if<std::string>(&v)) {
        *static_cast<std::string*>(p_) = *s;
        return core::Ok();
      }
      if (!asText(v, static_cast<std::string*>(p_))) return unsupported(v, *this);
      return core::Ok();
    case Type::kBytes: {
      auto* b = static_cast<Bytes*>(p_);
      if (auto* src = std::get_if<Bytes>(&v)) {
        b->assign(src->begin(), src->end());
        return core::Ok();
      }
      std::string text;
      if (!asText(v, &text)) {
        b->clear();  // NULL
        return core::Ok();
      }
      b->assign(text.begin(), text.end());
      return core::Ok();
    }
    case Type::kRaw: {
      auto* r = static_cast<RawBytes*>(p_);
      // tbuf is local, but the characters it views belong to v, so the RawBytes taken from it
      // stays valid after return for as long as v does.
      std::string_view tbuf;
      if (null) {
        *r = RawBytes{{}, true};
      } else if (auto* t = textOf(v, &tbuf)) {
        *r = RawBytes{*t, false};
      } else {
        // Numbers, booleans and times have no stored text to view, so it is produced in scratch.
        // Reusing that string for another column would change what this view shows.
        asText(v, scratch);
        *r = RawBytes{*scratch, false};
      }
      return core::Ok();
    }
    case Type::kInt:
      // The common case of a long read, an int8 column into an int64_t,
      // without the general path's range checks (nothing to check).
      if (int_size_ == 8) {
        if (auto* i = std::get_if<int64_t>(&v)) {
          *static_cast<int64_t*>(p_) = *i;
          return core::Ok();
        }
      }
      [[fallthrough]];
    case Type::kUint:
      if (null) return unsupported(v, *this);
      return assignInt(v, *this, p_, int_size_, type_ == Type::kInt);
    case Type::kDouble:
      if (null) return unsupported(v, *this);
      return assignDouble(v, *this, static_cast<double*>(p_));
    case Type::kFloat: {
      if (null) return unsupported(v, *this);
      double x = 0;
      if (auto st = assignDouble(v, *this, &x); !st) return st;
      // NaN and infinities pass through to float unchanged. A finite 1e39 is refused here, before
      // a cast that could not represent it.
      if (std::isfinite(x) && std::fabs(x) > std::numeric_limits<float>::max()) {
        return syntax(v, core::FormatFloat(x, 'g', -1), *this, "value out of range");
      }
      *static_cast<float*>(p_) = static_cast<float>(x);
      return core::Ok();
    }
    case Type::kBool:
      if (null) return unsupported(v, *this);
      return assignBool(v, *this, static_cast<bool*>(p_));
    case Type::kTime:
      if (auto* t = std::get_if<Time>(&v)) {
        *static_cast<Time*>(p_) = *t;
        return core::Ok();
      }
      return unsupported(v, *this);
    case Type::kValue:
      *static_cast<Value*>(p_) = v;
      return core::Ok();
    case Type::kNullString: {
      auto* n = static_cast<NullString*>(p_);
      n->Valid = asText(v, &n->String);
      // asText does not touch the string on NULL, so a variable reused across rows would still
      // show the previous row's text.
      if (!n->Valid) n->String.clear();
      return core::Ok();
    }
    case Type::kNullInt64: {
      auto* n = static_cast<NullInt64*>(p_);
      // Reset first and set Valid last: NULL and a failed conversion both leave Valid false and
      // the number 0, never a value from an earlier row. The other nullable number and bool cases
      // follow the same order.
      n->Valid = false;
      n->Int64 = 0;
      if (null) return core::Ok();
      if (auto st = assignInt(v, *this, &n->Int64, 8, true); !st) return st;
      n->Valid = true;
      return core::Ok();
    }
    case Type::kNullInt32: {
      auto* n = static_cast<NullInt32*>(p_);
      n->Valid = false;
      n->Int32 = 0;
      if (null) return core::Ok();
      if (auto st = assignInt(v, *this, &n->Int32, 4, true); !st) return st;
      n->Valid = true;
      return core::Ok();
    }
    case Type::kNullFloat64: {
      auto* n = static_cast<NullFloat64*>(p_);
      n->Valid = false;
      n->Float64 = 0;
      if (null) return core::Ok();
      if (auto st = assignDouble(v, *this, &n->Float64); !st) return st;
      n->Valid = true;
      return core::Ok();
    }
    case Type::kNullBool: {
      auto* n = static_cast<NullBool*>(p_);
      n->Valid = false;
      n->Bool = false;
      if (null) return core::Ok();
      if (auto st = assignBool(v, *this, &n->Bool); !st) return st;
      n->Valid = true;
      return core::Ok();
    }
    case Type::kNullTime:
      return static_cast<NullTime*>(p_)->Scan(v);
    case Type::kScanner:
      return static_cast<Scanner*>(p_)->Scan(v);
  }
  // Each named Type returns above, so this is reached only if type_ holds some other value.
  return unsupported(v, *this);
}

}  // namespace sql
