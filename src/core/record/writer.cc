// writer.cc: the record JSON writer.
#include "core/record/writer.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "core/hash.h"

namespace core::record {
namespace {

// Builds compact JSON text by appending to one string, with no tree in between. Each value call
// goes through beforeValue, which uses the single flag need_comma_ to decide on a separating
// comma; Key and the Begin calls clear the flag, the End calls set it. Strings and keys pass
// through appendEscaped, which leans on utf8Sequence to replace malformed bytes. The Writer does
// not check nesting, so callers must pair Begin with End and follow every Key with one value.
constexpr char kHex[] = "0123456789abcdef";

void appendUnicodeEscape(std::string& out, uint32_t cp) {
  out += "\\u";
  out += kHex[(cp >> 12) & 0xF];
  out += kHex[(cp >> 8) & 0xF];
  out += kHex[(cp >> 4) & 0xF];
  out += kHex[cp & 0xF];
}

// Length of the valid UTF-8 sequence starting at s[i] (2..4) and its code
// point, or 0 when the bytes there do not form one: overlong forms, surrogates
// and values above U+10FFFF are invalid.
size_t utf8Sequence(std::string_view s, size_t i, uint32_t* cp) {
  auto b = [&](size_t k) { return static_cast<uint8_t>(s[i + k]); };
  // The bounds test comes first, so a sequence cut off by the end of s is rejected without reading
  // past it.
  auto cont = [&](size_t k) { return i + k < s.size() && (b(k) & 0xC0) == 0x80; };
  uint8_t c = b(0);
  // C0 and C1 could only start overlong forms, so the two-byte range begins at C2 and needs no
  // later check.
  if (c >= 0xC2 && c <= 0xDF) {
    if (!cont(1)) return 0;
    *cp = ((c & 0x1Fu) << 6) | (b(1) & 0x3Fu);
    return 2;
  }
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    uint32_t v = ((c & 0x0Fu) << 12) | ((b(1) & 0x3Fu) << 6) | (b(2) & 0x3Fu);
    // The value check catches what the byte patterns allow: E0 80 80 decodes to 0, an overlong
    // form, and ED A0 80 to 0xD800, a surrogate.
    if (v < 0x800 || (v >= 0xD800 && v <= 0xDFFF)) return 0;
    *cp = v;
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    uint32_t v = ((c & 0x07u) << 18) | ((b(1) & 0x3Fu) << 12) | ((b(2) & 0x3Fu) << 6) |
                 (b(3) & 0x3Fu);
    if (v < 0x10000 || v > 0x10FFFF) return 0;
    *cp = v;
    return 4;
  }
  return 0;
}

// Appends the inside of a JSON string (no quotes) from raw text. `in_json` is
// set when s is already the inside of a JSON string (escapes kept as they are).
void appendEscaped(std::string& out, std::string_view s, bool in_json) {
  for (size_t i = 0; i < s.size();) {
    uint8_t c = static_cast<uint8_t>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += in_json ? "\"" : "\\\""; break;
        case '\\':
          if (in_json && i + 1 < s.size()) {  // keep the escape and its letter
            out += '\\';
            out += s[i + 1];
            i += 2;
            continue;
          }
          out += "\\\\";
          break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '<': case '>': case '&': appendUnicodeEscape(out, c); break;
        default:
          if (c < 0x20) appendUnicodeEscape(out, c);
          else out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    uint32_t cp = 0;
    size_t n = utf8Sequence(s, i, &cp);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    if (cp == 0x2028 || cp == 0x2029) appendUnicodeEscape(out, cp);
    else out.append(s.data() + i, n);
    i += n;
  }
}

Error unsupportedFloat(double v) {
  return Error(std::string("json: unsupported value: ") +
               (std::isnan(v) ? "NaN" : (v > 0 ? "+Inf" : "-Inf")));
}

}  // namespace

void AppendString(std::string& out, std::string_view s) {
  out += '"';
  appendEscaped(out, s, /*in_json=*/false);
  out += '"';
}

void AppendFloat(std::string& out, double v) {
  char buf[64];
  double abs = std::fabs(v);
  // Zero is excluded because it is below 1e-6 and would otherwise come out in exponent form.
  bool exp_form = abs != 0 && (abs < 1e-6 || abs >= 1e21);
  auto res = std::to_chars(buf, buf + sizeof buf, v,
                           exp_form ? std::chars_format::scientific : std::chars_format::fixed);
  std::string_view t(buf, res.ptr - buf);
  if (exp_form) {
    // Two-digit negative exponents are written without their leading zero,
    // as JSON readers and the other agents expect: 1e-07 -> 1e-7.
    size_t n = t.size();
    // For "1e-07", n is 5: the first three characters "1e-" are kept, then the 7. "1e-10" has no
    // zero there, and in "1e-100" the minus sits one place earlier, so both stay whole.
    if (n >= 4 && t[n - 4] == 'e' && t[n - 3] == '-' && t[n - 2] == '0') {
      out.append(t.substr(0, n - 2));
      out += t[n - 1];
      return;
    }
  }
  out.append(t);
}

// Sets the flag for the next sibling as well as writing the comma due now, so it must run once per
// value, before any of its text.
void Writer::beforeValue() {
  if (need_comma_) out_ += ',';
  need_comma_ = true;
}

void Writer::BeginObject() {
  beforeValue();
  out_ += '{';
  need_comma_ = false;
}
// The flag is set even after an empty object, since the object itself is now a finished value in
// its parent.
void Writer::EndObject() {
  out_ += '}';
  need_comma_ = true;
}
void Writer::BeginArray() {
  beforeValue();
  out_ += '[';
  need_comma_ = false;
}
void Writer::EndArray() {
  out_ += ']';
  need_comma_ = true;
}
// Writes its own comma rather than calling beforeValue, and leaves the flag clear so that no comma
// lands between the colon and the value.
void Writer::Key(std::string_view key) {
  if (need_comma_) out_ += ',';
  AppendString(out_, key);
  out_ += ':';
  need_comma_ = false;
}
void Writer::Null() {
  beforeValue();
  out_ += "null";
}
void Writer::Bool(bool v) {
  beforeValue();
  out_ += v ? "true" : "false";
}
void Writer::Int(int64_t v) {
  beforeValue();
  char buf[24];
  // The longest int64_t text has 20 characters, so the buffer cannot run short. to_chars adds no
  // terminator, hence the append up to r.ptr.
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}
void Writer::Uint(uint64_t v) {
  beforeValue();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}
Status Writer::Double(double v) {
  // Tested before beforeValue, so a refused number leaves neither a stray comma nor a changed
  // flag.
  if (!std::isfinite(v)) return unsupportedFloat(v);
  beforeValue();
  AppendFloat(out_, v);
  return Ok();
}
void Writer::String(std::string_view s) {
  beforeValue();
  AppendString(out_, s);
}
void Writer::Bytes(std::string_view bytes) {
  beforeValue();
  out_ += '"';
  // The Base64 alphabet holds no character that appendEscaped would change, so the text goes in
  // directly.
  out_ += Base64Encode(bytes);
  out_ += '"';
}
// Quoted digits stay exact for readers that keep numbers as doubles, which hold every integer only
// up to 2^53.
void Writer::DecimalString(uint64_t v) {
  beforeValue();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_ += '"';
  out_.append(buf, r.ptr);
  out_ += '"';
}

Status Writer::Raw(std::string_view text) {
  if (text.empty()) {
    Null();
    return Ok();
  }
  // Checked before anything is appended, so a refused text leaves the output as it was. The scan
  // below relies on it: strings are closed and every backslash has a follower.
  if (!Json::accept(text.begin(), text.end())) {
    return Error("json: raw value is not valid JSON");
  }
  beforeValue();
  // The text is valid JSON: drop the white space between tokens and re-escape
  // the insides of strings by this writer's rules.
  for (size_t i = 0; i < text.size();) {
    char c = text[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      ++i;
      continue;
    }
    // Brackets, commas, colons, numbers and literals are copied unchanged, so a number keeps its
    // original spelling and need_comma_ is not touched by the nested structure.
    if (c != '"') {
      out_ += c;
      ++i;
      continue;
    }
    // Finds the closing quote, stepping over escaped characters. In "a\"b", j goes 1, 2, 4, 5: the
    // quote at 3 is skipped and the one at 5 ends the string.
    size_t j = i + 1;
    while (j < text.size() && text[j] != '"') j += (text[j] == '\\') ? 2 : 1;
    out_ += '"';
    appendEscaped(out_, text.substr(i + 1, j - i - 1), /*in_json=*/true);
    out_ += '"';
    i = j + 1;
  }
  return Ok();
}

// Recurses through arrays and objects by way of the public calls, so commas and escapes follow the
// same rules. On an error the containers already begun stay open in the output.
Status Writer::Value(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      Null();
      return Ok();
    case Json::value_t::boolean:
      Bool(v.get<bool>());
      return Ok();
    case Json::value_t::number_integer:
      Int(v.get<int64_t>());
      return Ok();
    // Kept apart from the signed case so that values above the int64_t maximum keep their digits.
    case Json::value_t::number_unsigned:
      Uint(v.get<uint64_t>());
      return Ok();
    case Json::value_t::number_float:
      return Double(v.get<double>());
    case Json::value_t::string:
      String(v.get_ref<const std::string&>());
      return Ok();
    case Json::value_t::binary:
      Bytes(std::string_view(reinterpret_cast<const char*>(v.get_binary().data()),
                             v.get_binary().size()));
      return Ok();
    case Json::value_t::array:
      BeginArray();
      for (const auto& e : v) {
        if (auto st = Value(e); !st) return st;
      }
      EndArray();
      return Ok();
    case Json::value_t::object:
      BeginObject();
      for (const auto& [k, e] : v.items()) {
        Key(k);
        if (auto st = Value(e); !st) return st;
      }
      EndObject();
      return Ok();
  }
  return Error("json: unknown value kind");
}

}  // namespace core::record
