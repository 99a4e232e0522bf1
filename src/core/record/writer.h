// writer.h: the JSON text writer of the service's records: compact output,
// HTML-safe and line-separator-safe string escapes, shortest float texts.
//
// Every record the agent sends, stores in a fault file or passes between agents
// is written through this one writer, so that the escaping and number rules are
// the same everywhere:
//   - "<", ">", "&", U+2028 and U+2029 are written as \u003c-style escapes, so a
//     record can be embedded in HTML or a script without changing its meaning;
//   - each byte of invalid UTF-8 becomes \ufffd, so the output is always valid;
//   - floats use the shortest text that reads back to the same value: plain
//     digits from 1e-6 up to (not including) 1e21, exponent form outside that
//     ("1e-7", "1e+21"); NaN and the infinities are an error, never a text.
//
//   core::record::Writer w;
//   w.BeginObject(); w.Key("id"); w.Uint(7); w.EndObject();
//   std::string text = w.Take();   // {"id":7}
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"

namespace core::record {

class Writer {
 public:
  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  // A member key inside an object; the next call writes its value.
  void Key(std::string_view key);

  void Null();
  void Bool(bool v);
  void Int(int64_t v);
  void Uint(uint64_t v);
  // Fails, writing nothing, for NaN and the infinities.
  [[nodiscard]] Status Double(double v);
  void String(std::string_view s);
  // Standard Base64 with padding, as a JSON string.
  void Bytes(std::string_view bytes);
  // An unsigned 64-bit number as its decimal digits inside a JSON string.
  void DecimalString(uint64_t v);
  // A JSON text written as the value it holds: checked, compacted and escaped
  // by the same rules as everything else. An empty text is written as null.
  [[nodiscard]] Status Raw(std::string_view json_text);
  // A parsed JSON value (object keys in the value's own order). Fails on a
  // non-finite float.
  [[nodiscard]] Status Value(const Json& v);

  const std::string& text() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void beforeValue();
  std::string out_;
  bool need_comma_ = false;
};

// Appends s as a quoted JSON string with the escapes described above.
void AppendString(std::string& out, std::string_view s);
// The float text described above; the caller has refused NaN and infinities.
void AppendFloat(std::string& out, double v);

}  // namespace core::record
