// reader.cc: the reading side of the record tables: key matching and errors.
#include <charconv>
#include <string>

#include "core/ascii.h"
#include "core/hash.h"
#include "core/record/schema.h"

namespace core::record {
namespace {

std::string_view kindOf(const OrderedJson& j) {
  switch (j.type()) {
    case OrderedJson::value_t::null: return "null";
    case OrderedJson::value_t::boolean: return "bool";
    case OrderedJson::value_t::string: return "string";
    case OrderedJson::value_t::array: return "array";
    case OrderedJson::value_t::object: return "object";
    default: return "number";
  }
}

std::string place(const Where& w) {
  if (w.record.empty() && w.field.empty()) return "value";
  if (w.field.empty()) return std::string(w.record);
  return std::string(w.record) + "." + std::string(w.field);
}

// Numbers are quoted in the text exactly as they were read.
std::string shown(const OrderedJson& j) {
  if (j.is_number()) return j.dump();
  return std::string(kindOf(j));
}

}  // namespace

Error KindError(const Where& w, const OrderedJson& j, std::string_view want) {
  return Error("json: cannot read " + std::string(kindOf(j)) + " into " + place(w) + " of type " +
               std::string(want));
}

Error RangeError(const Where& w, const OrderedJson& j, std::string_view want) {
  return Error("json: cannot read number " + shown(j) + " into " + place(w) + " of type " +
               std::string(want));
}

Error DecimalStringError(const Where& w, const OrderedJson& j) {
  std::string got = j.is_string() ? "\"" + j.get<std::string>() + "\"" : shown(j);
  if (got.size() > 40) got = got.substr(0, 40) + "...";
  return Error("json: " + place(w) + " wants an unsigned 64-bit number in a string, got " + got);
}

Error Base64Error(const Where& w) {
  return Error("json: illegal base64 data in " + place(w));
}

bool KeyEqualFold(std::string_view a, std::string_view b) { return core::EqualFoldAscii(a, b); }

Status ReadDecimalString(const OrderedJson& j, uint64_t& out, const Where& w) {
  // Only the quoted form is an id: a bare number may already have lost
  // precision in some reader along the way, so it is refused.
  if (!j.is_string()) return DecimalStringError(w, j);
  const std::string& s = j.get_ref<const std::string&>();
  if (s.empty()) return DecimalStringError(w, j);
  for (char c : s) {
    if (c < '0' || c > '9') return DecimalStringError(w, j);
  }
  uint64_t v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return DecimalStringError(w, j);
  out = v;
  return Ok();
}

Status CheckDepth(std::string_view text, size_t max_depth) {
  // The parser skips a byte order mark before the value; so must the count,
  // or a mark would pass any nesting as a scalar first value.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  size_t depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
      continue;
    }
    switch (c) {
      case '"': in_string = true; break;
      case '[': case '{':
        if (++depth > max_depth) return Error("json: exceeded max depth");
        break;
      case ']': case '}':
        if (depth == 0 || --depth == 0) return Ok();  // the first value ends here
        break;
      case ' ': case '\t': case '\n': case '\r': break;
      default:
        if (depth == 0) return Ok();  // a scalar first value
    }
  }
  return Ok();
}

Status Codec<Bytes>::Read(const OrderedJson& j, Bytes& out, const Where& w) {
  if (!j.is_string()) return KindError(w, j, "bytes");
  auto d = Base64Decode(j.get_ref<const std::string&>());
  if (!d) return Base64Error(w);
  out = std::move(*d);
  return Ok();
}

}  // namespace core::record
