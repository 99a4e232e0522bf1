// schema.h: declarative field tables that write and read the service's records.
//
// Each record type declares its fields once, in order, and the table drives both
// directions:
//
//   struct Query { uint64_t Id = 0; uint32_t Created = 0; std::string Digest; };
//   const core::record::Schema<Query>& RecordSchema(const Query*) {   // found by ADL
//     static const core::record::Schema<Query> s("Query",
//         core::record::Field("id", &Query::Id, core::record::kDecimalString),
//         core::record::Field("created", &Query::Created),
//         core::record::Field("digest", &Query::Digest, core::record::kOmitEmpty));
//     return s;
//   }
//   auto text = core::record::Encode(q);          // Result<std::string>
//   core::Status st = core::record::Decode(body, q);
//
// Writing: members in table order under their keys. kOmitEmpty leaves a member
// out when it is the empty text, 0, false, or an absent or empty list, map or
// value; every other member is written, an absent one (an empty std::optional,
// a null Json) as null. A NaN or infinite float anywhere is an error and the
// whole text is discarded, so nothing half-written is ever sent.
//
// Reading: exactly one JSON value (bytes after it are ignored); members whose
// key no field knows are ignored; a key matches a field exactly or, failing
// that, ignoring ASCII letter case; a null member leaves its field unchanged; a
// value of the wrong kind fails the read (the other members are still read and
// the first error is returned).
//
// Value types and their JSON:
//   bool, integers (range-checked on reading), double, std::string,
//   Bytes (Base64 text), RawJson (a JSON text written as the value it holds),
//   core::Json (any value), std::optional<T> (absent = null),
//   std::vector<T>, std::map<std::string, T> (keys in byte order), records.
//
// The field-name form (Form::kFieldNames) writes every field, kNeverWritten
// ones included, under its field name, without omissions and with ids as plain
// numbers: the shape in which records travel between the agents of one host.
#pragma once

#include <cassert>
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/json.h"
#include "core/record/writer.h"
#include "core/result.h"

namespace core::record {

enum Rule : uint32_t {
  kOmitEmpty = 1u << 0,      // left out of the service form when empty
  kDecimalString = 1u << 1,  // unsigned 64-bit as decimal digits in a JSON string
  kNeverWritten = 1u << 2,   // not part of the service form at all
};

enum class Form {
  kService,     // keys, rules applied
  kFieldNames,  // field names, every field, no omissions, plain numbers
};

// A byte string: written as standard Base64 with padding.
struct Bytes : std::string {
  using std::string::string;
  Bytes() = default;
  Bytes(std::string s) : std::string(std::move(s)) {}  // NOLINT: implicit by design
  Bytes(std::string_view s) : std::string(s) {}        // NOLINT
};

// A JSON text carried as it is and written as the value it holds; empty means
// absent.
struct RawJson {
  std::string text;
  bool operator==(const RawJson&) const = default;
};

template <class R>
class Schema;

// A record: a type with a RecordSchema function found by argument-dependent
// lookup.
template <class T>
concept Record = requires(const T* p) {
  { RecordSchema(p) } -> std::same_as<const Schema<T>&>;
};

// Where a value sits, for error texts.
struct Where {
  std::string_view record;
  std::string_view field;
  Form form = Form::kService;
};

// Error helpers (reader.cc).
Error KindError(const Where& w, const OrderedJson& j, std::string_view want);
Error RangeError(const Where& w, const OrderedJson& j, std::string_view want);
Error DecimalStringError(const Where& w, const OrderedJson& j);
Error Base64Error(const Where& w);
// Field lookup: exact key first, then ASCII case-insensitive.
bool KeyEqualFold(std::string_view a, std::string_view b);

template <class T, class = void>
struct Codec;  // no default: a field of an unsupported type does not compile

template <>
struct Codec<bool> {
  static constexpr bool kContainer = false;
  static bool Empty(const bool& v) { return !v; }
  static Status Write(Writer& w, const bool& v, Form) { w.Bool(v); return Ok(); }
  static Status Read(const OrderedJson& j, bool& out, const Where& w) {
    if (!j.is_boolean()) return KindError(w, j, "bool");
    out = j.get<bool>();
    return Ok();
  }
};

template <class T>
struct Codec<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static constexpr bool kContainer = false;
  static constexpr std::string_view kName = std::is_signed_v<T>
      ? (sizeof(T) == 8 ? "int64" : sizeof(T) == 4 ? "int32" : sizeof(T) == 2 ? "int16" : "int8")
      : (sizeof(T) == 8 ? "uint64" : sizeof(T) == 4 ? "uint32" : sizeof(T) == 2 ? "uint16" : "uint8");
  static bool Empty(const T& v) { return v == 0; }
  static Status Write(Writer& w, const T& v, Form) {
    if constexpr (std::is_signed_v<T>) w.Int(v);
    else w.Uint(v);
    return Ok();
  }
  static Status Read(const OrderedJson& j, T& out, const Where& w) {
    if (j.is_number_unsigned()) {
      uint64_t v = j.get<uint64_t>();
      if (v > static_cast<uint64_t>(std::numeric_limits<T>::max())) return RangeError(w, j, kName);
      out = static_cast<T>(v);
      return Ok();
    }
    if (j.is_number_integer()) {  // negative
      int64_t v = j.get<int64_t>();
      if constexpr (std::is_unsigned_v<T>) {
        return RangeError(w, j, kName);
      } else {
        if (v < static_cast<int64_t>(std::numeric_limits<T>::min())) return RangeError(w, j, kName);
        out = static_cast<T>(v);
        return Ok();
      }
    }
    if (j.is_number_float()) return RangeError(w, j, kName);
    return KindError(w, j, kName);
  }
};

template <>
struct Codec<double> {
  static constexpr bool kContainer = false;
  static bool Empty(const double& v) { return v == 0; }
  static Status Write(Writer& w, const double& v, Form) { return w.Double(v); }
  static Status Read(const OrderedJson& j, double& out, const Where& w) {
    if (!j.is_number()) return KindError(w, j, "float64");
    out = j.get<double>();
    return Ok();
  }
};

template <>
struct Codec<std::string> {
  static constexpr bool kContainer = false;
  static bool Empty(const std::string& v) { return v.empty(); }
  static Status Write(Writer& w, const std::string& v, Form) { w.String(v); return Ok(); }
  static Status Read(const OrderedJson& j, std::string& out, const Where& w) {
    if (!j.is_string()) return KindError(w, j, "string");
    out = j.get_ref<const std::string&>();
    return Ok();
  }
};

template <>
struct Codec<Bytes> {
  static constexpr bool kContainer = false;
  static bool Empty(const Bytes& v) { return v.empty(); }
  static Status Write(Writer& w, const Bytes& v, Form) { w.Bytes(v); return Ok(); }
  static Status Read(const OrderedJson& j, Bytes& out, const Where& w);
};

template <>
struct Codec<RawJson> {
  static constexpr bool kContainer = false;
  static bool Empty(const RawJson& v) { return v.text.empty(); }
  static Status Write(Writer& w, const RawJson& v, Form) { return w.Raw(v.text); }
  static Status Read(const OrderedJson& j, RawJson& out, const Where&) {
    out.text = j.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
    return Ok();
  }
};

template <>
struct Codec<Json> {
  static constexpr bool kContainer = false;
  static bool Empty(const Json& v) { return v.is_null(); }
  static Status Write(Writer& w, const Json& v, Form) { return w.Value(v); }
  static Status Read(const OrderedJson& j, Json& out, const Where&) {
    out = Json(j);
    return Ok();
  }
};

template <class T>
struct Codec<std::optional<T>> {
  static constexpr bool kContainer = false;
  // An absent value is empty; so is a present but empty list or map.
  static bool Empty(const std::optional<T>& v) {
    if (!v.has_value()) return true;
    if constexpr (Codec<T>::kContainer) return Codec<T>::Empty(*v);
    return false;
  }
  static Status Write(Writer& w, const std::optional<T>& v, Form f) {
    if (!v.has_value()) {
      w.Null();
      return Ok();
    }
    return Codec<T>::Write(w, *v, f);
  }
  static Status Read(const OrderedJson& j, std::optional<T>& out, const Where& w) {
    if (!out.has_value()) out.emplace();
    return Codec<T>::Read(j, *out, w);
  }
};

template <class T>
struct Codec<std::vector<T>> {
  static constexpr bool kContainer = true;
  static bool Empty(const std::vector<T>& v) { return v.empty(); }
  static Status Write(Writer& w, const std::vector<T>& v, Form f) {
    w.BeginArray();
    for (const auto& e : v) {
      if (auto st = Codec<T>::Write(w, e, f); !st) return st;
    }
    w.EndArray();
    return Ok();
  }
  static Status Read(const OrderedJson& j, std::vector<T>& out, const Where& w) {
    if (!j.is_array()) return KindError(w, j, "list");
    out.clear();
    out.reserve(j.size());
    Status first;
    for (const auto& e : j) {
      T v{};
      if (!e.is_null()) {
        if (auto st = Codec<T>::Read(e, v, w); !st && first.ok()) first = st;
      }
      out.push_back(std::move(v));
    }
    return first;
  }
};

template <class T>
struct Codec<std::map<std::string, T>> {
  static constexpr bool kContainer = true;
  static bool Empty(const std::map<std::string, T>& v) { return v.empty(); }
  static Status Write(Writer& w, const std::map<std::string, T>& v, Form f) {
    w.BeginObject();
    for (const auto& [k, e] : v) {  // std::map: ascending byte order
      w.Key(k);
      if (auto st = Codec<T>::Write(w, e, f); !st) return st;
    }
    w.EndObject();
    return Ok();
  }
  // Entries are added to (or replace those of) the map already there.
  static Status Read(const OrderedJson& j, std::map<std::string, T>& out, const Where& w) {
    if (!j.is_object()) return KindError(w, j, "map");
    Status first;
    for (const auto& [k, e] : j.items()) {
      T v{};
      if (!e.is_null()) {
        if (auto st = Codec<T>::Read(e, v, w); !st && first.ok()) first = st;
      }
      out[k] = std::move(v);
    }
    return first;
  }
};

template <Record R>
struct Codec<R> {
  static constexpr bool kContainer = false;
  static bool Empty(const R&) { return false; }
  static Status Write(Writer& w, const R& v, Form f) { return RecordSchema(&v).Write(w, v, f); }
  static Status Read(const OrderedJson& j, R& out, const Where& w) {
    return RecordSchema(&out).Read(j, out, w.form);
  }
};

// One field of a record's table.
template <class R>
class FieldBase {
 public:
  FieldBase(std::string_view key, std::string_view name, uint32_t rules)
      : key_(key), name_(name.empty() ? key : name), rules_(rules) {}
  virtual ~FieldBase() = default;
  virtual bool Empty(const R& r) const = 0;
  virtual Status Write(Writer& w, const R& r, Form f) const = 0;
  virtual Status Read(const OrderedJson& j, R& r, const Where& where) const = 0;

  std::string_view key() const { return key_; }
  std::string_view name() const { return name_; }
  uint32_t rules() const { return rules_; }
  std::string_view keyIn(Form f) const { return f == Form::kService ? key_ : name_; }

 private:
  std::string_view key_;
  std::string_view name_;
  uint32_t rules_;
};

// Reads a decimal string into an unsigned 64-bit value (reader.cc).
Status ReadDecimalString(const OrderedJson& j, uint64_t& out, const Where& w);

template <class R, class M>
class MemberField final : public FieldBase<R> {
 public:
  MemberField(std::string_view key, M R::*member, uint32_t rules, std::string_view name)
      : FieldBase<R>(key, name, rules), member_(member) {
    // The decimal-string rule exists for unsigned 64-bit ids only.
    assert(!(rules & kDecimalString) || (std::is_same_v<M, uint64_t>));
  }
  bool Empty(const R& r) const override { return Codec<M>::Empty(r.*member_); }
  Status Write(Writer& w, const R& r, Form f) const override {
    if constexpr (std::is_same_v<M, uint64_t>) {
      if (f == Form::kService && (this->rules() & kDecimalString)) {
        w.DecimalString(r.*member_);
        return Ok();
      }
    }
    return Codec<M>::Write(w, r.*member_, f);
  }
  Status Read(const OrderedJson& j, R& r, const Where& where) const override {
    if constexpr (std::is_same_v<M, uint64_t>) {
      if (where.form == Form::kService && (this->rules() & kDecimalString)) {
        return ReadDecimalString(j, r.*member_, where);
      }
    }
    return Codec<M>::Read(j, r.*member_, where);
  }

 private:
  M R::*member_;
};

// A table entry: the JSON key, the member, its rules and, for records that also
// travel by field name, the field's name (the key when not given).
template <class R, class M>
std::unique_ptr<FieldBase<R>> Field(std::string_view key, M R::*member, uint32_t rules = 0,
                                    std::string_view name = {}) {
  static_assert(!std::is_same_v<M, float>, "records hold 64-bit floats");
  return std::make_unique<MemberField<R, M>>(key, member, rules, name);
}

template <class R>
class Schema {
 public:
  template <class... F>
  explicit Schema(std::string_view name, F&&... fields) : name_(name) {
    fields_.reserve(sizeof...(F));
    (fields_.push_back(std::forward<F>(fields)), ...);
  }
  Schema(const Schema&) = delete;
  Schema& operator=(const Schema&) = delete;

  std::string_view name() const { return name_; }
  const std::vector<std::unique_ptr<FieldBase<R>>>& fields() const { return fields_; }

  Status Write(Writer& w, const R& r, Form f) const {
    w.BeginObject();
    for (const auto& fd : fields_) {
      if (f == Form::kService) {
        if (fd->rules() & kNeverWritten) continue;
        if ((fd->rules() & kOmitEmpty) && fd->Empty(r)) continue;
      }
      w.Key(fd->keyIn(f));
      if (auto st = fd->Write(w, r, f); !st) return st;
    }
    w.EndObject();
    return Ok();
  }

  Status Read(const OrderedJson& j, R& r, Form f) const {
    if (!j.is_object()) return KindError(Where{name_, {}, f}, j, name_);
    Status first;
    for (const auto& [k, v] : j.items()) {
      const FieldBase<R>* fd = find(k, f);
      if (fd == nullptr || v.is_null()) continue;
      Where where{name_, fd->keyIn(f), f};
      if (auto st = fd->Read(v, r, where); !st && first.ok()) first = st;
    }
    return first;
  }

 private:
  const FieldBase<R>* find(std::string_view key, Form f) const {
    for (const auto& fd : fields_) {
      if (f == Form::kService && (fd->rules() & kNeverWritten)) continue;
      if (fd->keyIn(f) == key) return fd.get();
    }
    for (const auto& fd : fields_) {
      if (f == Form::kService && (fd->rules() & kNeverWritten)) continue;
      if (KeyEqualFold(fd->keyIn(f), key)) return fd.get();
    }
    return nullptr;
  }

  std::string_view name_;
  std::vector<std::unique_ptr<FieldBase<R>>> fields_;
};

// Writes v (a record, list, map or plain value) into w.
template <class T>
Status EncodeTo(Writer& w, const T& v, Form f = Form::kService) {
  return Codec<T>::Write(w, v, f);
}

// The JSON text of v, or the encoding error (nothing is returned then).
template <class T>
Result<std::string> Encode(const T& v, Form f = Form::kService) {
  Writer w;
  if (auto st = Codec<T>::Write(w, v, f); !st) return st.error();
  return w.Take();
}

// Reads a parsed value into out; null leaves out unchanged.
template <class T>
Status DecodeValue(const OrderedJson& j, T& out, Form f = Form::kService) {
  if (j.is_null()) return Ok();
  return Codec<T>::Read(j, out, Where{{}, {}, f});
}

// Values nested deeper than this are refused before parsing: reading and
// writing parsed values recurses, and a hostile text of a few hundred
// kilobytes of brackets must not exhaust a task's stack.
inline constexpr size_t kMaxDepth = 1000;
// Checks the nesting depth of the first JSON value in text (reader.cc).
Status CheckDepth(std::string_view text, size_t max_depth = kMaxDepth);

// Parses one JSON value from text (bytes after it are ignored) into out.
template <class T>
Status Decode(std::string_view text, T& out, Form f = Form::kService) {
  if (auto st = CheckDepth(text); !st) return st;
  auto j = ParseOrderedJson(text, /*allow_trailing=*/true);
  if (!j) return j.error();
  return DecodeValue(*j, out, f);
}

}  // namespace core::record
