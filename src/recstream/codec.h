// codec.h: how each local type is described, written and read on a record
// stream, and the field tables that make a C++ struct a record type.
//
//   struct MetricAgentData { uint8_t Type = 0; std::string Name, Value; };
//   template <> struct recstream::SchemaOf<MetricAgentData> {
//     static const recstream::Schema<MetricAgentData>& Get() {
//       static const recstream::Schema<MetricAgentData> s("MetricAgentData",
//           recstream::Member("Type", &MetricAgentData::Type),
//           recstream::Member("Name", &MetricAgentData::Name),
//           recstream::Member("Value", &MetricAgentData::Value));
//       return s;
//     }
//   };
//
// Field numbers are positions in the table; the reader matches the peer's
// fields to ours by name, so tables may differ between versions. Supported
// members: bool, integers and enums, float, double, std::string,
// core::record::Bytes and std::vector<uint8_t> (byte strings), core::Json (an
// interface slot holding a basic value or a list of them), std::optional<T>
// (a reference: absent is left out), std::vector<T> (list), std::array<T, N>,
// std::map<K, V>, and other records.
#pragma once

#include <algorithm>
#include <array>
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <utility>
#include <vector>

#include "core/json.h"
#include "core/record/schema.h"
#include "recstream/types.h"
#include "recstream/wire.h"

namespace recstream {

template <class R>
class Schema;

// Specialise with `static const Schema<T>& Get();` to make T a record type.
template <class T>
struct SchemaOf;

template <class T>
concept Record = requires {
  { SchemaOf<T>::Get() } -> std::same_as<const Schema<T>&>;
};

// Every codec has:
//   Id(WriteContext&)            the type number on the wire
//   Name()                       the name written in definitions
//   Define(WriteContext&)        definitions of the type and those inside it,
//                                once per stream
//   Empty(v)                     left out of a record when true
//   Encode(Encoder&, v, ctx)
//   Check(ReadContext&, wire, field)     fails unless the peer's type fits
//   Decode(Decoder&, v, ctx, wire, field, depth)
template <class T, class = void>
struct Codec;  // no default: a field of an unsupported type does not compile

// Fixed-number types need no definitions.
template <int64_t kId>
struct FixedCodec {
  static int64_t Id(WriteContext&) { return kId; }
  static void Define(WriteContext&) {}
  static void Check(ReadContext&, int64_t wire, std::string_view field, std::string_view local) {
    if (wire != kId) FailMismatch(field, wire, local);
  }
};

template <>
struct Codec<bool> : FixedCodec<kBoolType> {
  static std::string Name() { return "bool"; }
  static bool Empty(bool v) { return !v; }
  static void Encode(Encoder& e, bool v, WriteContext&) { e.Bool(v); }
  static void Check(ReadContext& c, int64_t w, std::string_view f) { FixedCodec::Check(c, w, f, "bool"); }
  static void Decode(Decoder& d, bool& out, ReadContext&, int64_t, std::string_view field, int) {
    uint64_t u = d.Uint();
    if (u > 1) FailRange(field);
    out = u == 1;
  }
};

template <class T>
inline constexpr bool kIsInteger = std::is_integral_v<T> && !std::is_same_v<T, bool>;

template <class T>
struct Codec<T, std::enable_if_t<kIsInteger<T> || std::is_enum_v<T>>>
    : FixedCodec<std::is_signed_v<T> ? kIntType : kUintType> {
  using Base = FixedCodec<std::is_signed_v<T> ? kIntType : kUintType>;
  using U = typename std::conditional_t<std::is_enum_v<T>, std::underlying_type<T>,
                                        std::type_identity<T>>::type;
  static std::string Name() {
    return std::string(std::is_signed_v<U> ? "int" : "uint") + std::to_string(sizeof(U) * 8);
  }
  static bool Empty(T v) { return static_cast<U>(v) == 0; }
  static void Encode(Encoder& e, T v, WriteContext&) {
    if constexpr (std::is_signed_v<U>) e.Int(static_cast<U>(v));
    else e.Uint(static_cast<U>(v));
  }
  static void Check(ReadContext& c, int64_t w, std::string_view f) { Base::Check(c, w, f, Name()); }
  static void Decode(Decoder& d, T& out, ReadContext&, int64_t, std::string_view field, int) {
    if constexpr (std::is_signed_v<U>) {
      int64_t v = d.Int();
      if (v < std::numeric_limits<U>::min() || v > std::numeric_limits<U>::max()) FailRange(field);
      out = static_cast<T>(static_cast<U>(v));
    } else {
      uint64_t v = d.Uint();
      if (v > std::numeric_limits<U>::max()) FailRange(field);
      out = static_cast<T>(static_cast<U>(v));
    }
  }
};

template <class T>
struct Codec<T, std::enable_if_t<std::is_floating_point_v<T>>> : FixedCodec<kFloatType> {
  static std::string Name() { return sizeof(T) == 4 ? "float32" : "float64"; }
  static bool Empty(T v) { return v == 0; }
  static void Encode(Encoder& e, T v, WriteContext&) { e.Float(static_cast<double>(v)); }
  static void Check(ReadContext& c, int64_t w, std::string_view f) { FixedCodec::Check(c, w, f, Name()); }
  static void Decode(Decoder& d, T& out, ReadContext&, int64_t, std::string_view field, int) {
    double v = d.Float();
    if constexpr (sizeof(T) < sizeof(double)) {
      if (v > std::numeric_limits<T>::max() || v < std::numeric_limits<T>::lowest()) FailRange(field);
    }
    out = static_cast<T>(v);
  }
};

template <>
struct Codec<std::string> : FixedCodec<kStringType> {
  static std::string Name() { return "string"; }
  static bool Empty(const std::string& v) { return v.empty(); }
  static void Encode(Encoder& e, const std::string& v, WriteContext&) { e.String(v); }
  static void Check(ReadContext& c, int64_t w, std::string_view f) { FixedCodec::Check(c, w, f, "string"); }
  static void Decode(Decoder& d, std::string& out, ReadContext&, int64_t, std::string_view, int) {
    out.assign(d.String());
  }
};

// Byte strings: core::record::Bytes and std::vector<uint8_t>.
template <class T>
struct BytesCodec : FixedCodec<kBytesType> {
  static std::string Name() { return "[]uint8"; }
  static bool Empty(const T& v) { return v.empty(); }
  static void Encode(Encoder& e, const T& v, WriteContext&) {
    e.String(std::string_view(reinterpret_cast<const char*>(v.data()), v.size()));
  }
  static void Check(ReadContext& c, int64_t w, std::string_view f) { FixedCodec::Check(c, w, f, "[]uint8"); }
  static void Decode(Decoder& d, T& out, ReadContext&, int64_t, std::string_view, int) {
    std::string_view s = d.String();
    out.assign(s.begin(), s.end());
  }
};
template <>
struct Codec<core::record::Bytes> : BytesCodec<core::record::Bytes> {};
template <>
struct Codec<std::vector<uint8_t>> : BytesCodec<std::vector<uint8_t>> {};

// An interface slot (any.cc): null is an empty slot; a bool, number or text is
// written under the peer's basic type name; a list of them as a list type.
void EncodeAny(Encoder& e, const core::Json& v, WriteContext& ctx);

template <>
struct Codec<core::Json> : FixedCodec<kInterfaceType> {
  static std::string Name() { return "interface"; }
  static bool Empty(const core::Json& v) { return v.is_null(); }
  static void Encode(Encoder& e, const core::Json& v, WriteContext& ctx) { EncodeAny(e, v, ctx); }
  static void Check(ReadContext& c, int64_t w, std::string_view f) { FixedCodec::Check(c, w, f, "interface"); }
  static void Decode(Decoder& d, core::Json& out, ReadContext& ctx, int64_t, std::string_view field,
                     int depth) {
    ctx.DecodeAny(d, out, field, depth + 1);
  }
};

// A reference: written as what it refers to. An absent one is left out of a
// record; a present reference to a record is always written, one to anything
// else is left out when what it refers to is empty.
template <class T>
struct Codec<std::optional<T>> {
  static int64_t Id(WriteContext& c) { return Codec<T>::Id(c); }
  static std::string Name() { return Codec<T>::Name(); }
  static void Define(WriteContext& c) { Codec<T>::Define(c); }
  static bool Empty(const std::optional<T>& v) {
    if (!v.has_value()) return true;
    if constexpr (Record<T>) return false;
    else return Codec<T>::Empty(*v);
  }
  static void Encode(Encoder& e, const std::optional<T>& v, WriteContext& c) {
    // Reached only for list, array and map elements: fields check Empty first.
    if (!v.has_value()) Fail(ErrUnsupported().WrapAs("an absent element cannot be written"));
    Codec<T>::Encode(e, *v, c);
  }
  static void Check(ReadContext& c, int64_t w, std::string_view f) { Codec<T>::Check(c, w, f); }
  static void Decode(Decoder& d, std::optional<T>& out, ReadContext& c, int64_t w,
                     std::string_view f, int depth) {
    if (!out.has_value()) out.emplace();
    Codec<T>::Decode(d, *out, c, w, f, depth);
  }
};

// Elements are reserved for at most this many at once; the rest grow as they
// are decoded, so an announced count costs memory only as it is backed by data.
inline constexpr size_t kReserveStep = 4096;

// Looks up the peer's container definition of the expected kind.
inline const WireType& expectKind(ReadContext& c, int64_t wire, WireKind kind, std::string_view field,
                                  const std::string& local) {
  const WireType* t = c.Find(wire);
  if (t == nullptr || t->kind != kind) FailMismatch(field, wire, local);
  return *t;
}

template <class T>
struct Codec<std::vector<T>, std::enable_if_t<!std::is_same_v<T, uint8_t>>> {
  static int64_t Id(WriteContext& c) { return c.NumberOf<std::vector<T>>(); }
  static std::string Name() { return "[]" + Codec<T>::Name(); }
  static void Define(WriteContext& c) {
    int64_t id = Id(c);
    if (!c.Claim(id)) return;
    c.AddDefinition(ListDefinition(Name(), id, Codec<T>::Id(c)));
    Codec<T>::Define(c);
  }
  static bool Empty(const std::vector<T>& v) { return v.empty(); }
  static void Encode(Encoder& e, const std::vector<T>& v, WriteContext& c) {
    e.Uint(v.size());
    for (const auto& x : v) Codec<T>::Encode(e, x, c);
  }
  static void Check(ReadContext& c, int64_t w, std::string_view f) {
    const WireType& t = expectKind(c, w, WireKind::kList, f, Name());
    Codec<T>::Check(c, t.elem, f);
  }
  static void Decode(Decoder& d, std::vector<T>& out, ReadContext& c, int64_t w, std::string_view f,
                     int depth) {
    if (depth > kMaxDepth) FailCorrupt("values nested too deeply");
    int64_t elem = c.Get(w).elem;
    size_t n = d.Count(1);
    c.Charge(n);
    out.clear();
    out.reserve(std::min(n, kReserveStep));
    for (size_t i = 0; i < n; ++i) {
      T x{};
      Codec<T>::Decode(d, x, c, elem, f, depth + 1);
      out.push_back(std::move(x));
    }
  }
};

template <class T, size_t N>
struct Codec<std::array<T, N>> {
  static int64_t Id(WriteContext& c) { return c.NumberOf<std::array<T, N>>(); }
  static std::string Name() { return "[" + std::to_string(N) + "]" + Codec<T>::Name(); }
  static void Define(WriteContext& c) {
    int64_t id = Id(c);
    if (!c.Claim(id)) return;
    c.AddDefinition(ArrayDefinition(Name(), id, Codec<T>::Id(c), static_cast<int64_t>(N)));
    Codec<T>::Define(c);
  }
  static bool Empty(const std::array<T, N>&) { return false; }  // arrays are always written
  static void Encode(Encoder& e, const std::array<T, N>& v, WriteContext& c) {
    e.Uint(N);
    for (const auto& x : v) Codec<T>::Encode(e, x, c);
  }
  static void Check(ReadContext& c, int64_t w, std::string_view f) {
    const WireType& t = expectKind(c, w, WireKind::kArray, f, Name());
    if (t.len != static_cast<int64_t>(N)) FailMismatch(f, w, Name());
    Codec<T>::Check(c, t.elem, f);
  }
  static void Decode(Decoder& d, std::array<T, N>& out, ReadContext& c, int64_t w, std::string_view f,
                     int depth) {
    if (depth > kMaxDepth) FailCorrupt("values nested too deeply");
    int64_t elem = c.Get(w).elem;
    if (d.Count(1) != N) FailCorrupt("array of the wrong length");
    for (auto& x : out) Codec<T>::Decode(d, x, c, elem, f, depth + 1);
  }
};

template <class K, class V>
struct Codec<std::map<K, V>> {
  static int64_t Id(WriteContext& c) { return c.NumberOf<std::map<K, V>>(); }
  static std::string Name() { return "map[" + Codec<K>::Name() + "]" + Codec<V>::Name(); }
  static void Define(WriteContext& c) {
    int64_t id = Id(c);
    if (!c.Claim(id)) return;
    c.AddDefinition(MapDefinition(Name(), id, Codec<K>::Id(c), Codec<V>::Id(c)));
    Codec<K>::Define(c);
    Codec<V>::Define(c);
  }
  // A map with no entries counts as absent.
  static bool Empty(const std::map<K, V>& v) { return v.empty(); }
  static void Encode(Encoder& e, const std::map<K, V>& v, WriteContext& c) {
    e.Uint(v.size());
    for (const auto& [k, x] : v) {
      Codec<K>::Encode(e, k, c);
      Codec<V>::Encode(e, x, c);
    }
  }
  static void Check(ReadContext& c, int64_t w, std::string_view f) {
    const WireType& t = expectKind(c, w, WireKind::kMap, f, Name());
    Codec<K>::Check(c, t.key, f);
    Codec<V>::Check(c, t.elem, f);
  }
  // Entries are added to the map; a key sent twice keeps its last value.
  static void Decode(Decoder& d, std::map<K, V>& out, ReadContext& c, int64_t w, std::string_view f,
                     int depth) {
    if (depth > kMaxDepth) FailCorrupt("values nested too deeply");
    const WireType& t = c.Get(w);
    size_t n = d.Count(2);
    c.Charge(n);
    for (size_t i = 0; i < n; ++i) {
      K k{};
      V x{};
      Codec<K>::Decode(d, k, c, t.key, f, depth + 1);
      Codec<V>::Decode(d, x, c, t.elem, f, depth + 1);
      out.insert_or_assign(std::move(k), std::move(x));
    }
  }
};

// One field of a record's table.
template <class R>
class FieldBase {
 public:
  explicit FieldBase(std::string_view name) : name_(name) {}
  virtual ~FieldBase() = default;
  std::string_view name() const { return name_; }

  virtual int64_t Id(WriteContext& c) const = 0;
  virtual void Define(WriteContext& c) const = 0;
  virtual bool Empty(const R& r) const = 0;
  virtual void Encode(Encoder& e, const R& r, WriteContext& c) const = 0;
  virtual void Check(ReadContext& c, int64_t wire) const = 0;
  virtual void Decode(Decoder& d, R& r, ReadContext& c, int64_t wire, int depth) const = 0;

 private:
  std::string_view name_;
};

template <class R, class M>
class MemberField final : public FieldBase<R> {
 public:
  MemberField(std::string_view name, M R::*member) : FieldBase<R>(name), member_(member) {}
  int64_t Id(WriteContext& c) const override { return Codec<M>::Id(c); }
  void Define(WriteContext& c) const override { Codec<M>::Define(c); }
  bool Empty(const R& r) const override { return Codec<M>::Empty(r.*member_); }
  void Encode(Encoder& e, const R& r, WriteContext& c) const override {
    Codec<M>::Encode(e, r.*member_, c);
  }
  void Check(ReadContext& c, int64_t wire) const override { Codec<M>::Check(c, wire, this->name()); }
  void Decode(Decoder& d, R& r, ReadContext& c, int64_t wire, int depth) const override {
    Codec<M>::Decode(d, r.*member_, c, wire, this->name(), depth);
  }

 private:
  M R::*member_;
};

// A table entry: the field's name and the member that holds it. (Not called
// Field: the JSON tables' Field would compete with it by argument-dependent
// lookup for members of their types.)
template <class R, class M>
std::unique_ptr<FieldBase<R>> Member(std::string_view name, M R::*member) {
  return std::make_unique<MemberField<R, M>>(name, member);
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

  // The fields in number order, each as its delta and value, empty ones left
  // out, then the 00 that ends the record.
  void EncodeFields(Encoder& e, const R& r, WriteContext& c) const {
    int64_t prev = -1;
    for (size_t i = 0; i < fields_.size(); ++i) {
      if (fields_[i]->Empty(r)) continue;
      e.Uint(static_cast<uint64_t>(static_cast<int64_t>(i) - prev));
      fields_[i]->Encode(e, r, c);
      prev = static_cast<int64_t>(i);
    }
    e.Uint(0);
  }

  // Matches the peer's fields to ours by name and checks each matched pair.
  const ReadContext::FieldMap& MapFrom(ReadContext& c, int64_t wire, std::string_view field) const {
    std::type_index key(typeid(R));
    if (const auto* m = c.FindFieldMap(key, wire)) return *m;
    const WireType& t = expectKind(c, wire, WireKind::kRecord, field.empty() ? name_ : field,
                                   std::string(name_));
    ReadContext::FieldMap m(t.fields.size(), -1);
    for (size_t i = 0; i < t.fields.size(); ++i) {
      for (size_t j = 0; j < fields_.size(); ++j) {
        if (fields_[j]->name() != t.fields[i].name) continue;
        fields_[j]->Check(c, t.fields[i].type);
        m[i] = static_cast<int>(j);
        break;
      }
    }
    return c.StoreFieldMap(key, wire, std::move(m));
  }

  void DecodeFields(Decoder& d, R& r, ReadContext& c, int64_t wire, int depth) const {
    if (depth > kMaxDepth) FailCorrupt("values nested too deeply");
    const ReadContext::FieldMap& m = MapFrom(c, wire, {});
    const WireType& t = c.Get(wire);
    ForEachField(d, t, [&](size_t i) {
      if (m[i] >= 0) fields_[static_cast<size_t>(m[i])]->Decode(d, r, c, t.fields[i].type, depth + 1);
      else c.Skip(d, t.fields[i].type, depth + 1);
    });
  }

 private:
  std::string_view name_;
  std::vector<std::unique_ptr<FieldBase<R>>> fields_;
};

template <Record R>
struct Codec<R> {
  static const Schema<R>& S() { return SchemaOf<R>::Get(); }
  static int64_t Id(WriteContext& c) { return c.NumberOf<R>(); }
  static std::string Name() { return std::string(S().name()); }
  static void Define(WriteContext& c) {
    int64_t id = Id(c);
    if (!c.Claim(id)) return;
    std::vector<std::pair<std::string_view, int64_t>> fields;
    fields.reserve(S().fields().size());
    for (const auto& f : S().fields()) fields.emplace_back(f->name(), f->Id(c));
    c.AddDefinition(RecordDefinition(S().name(), id, fields));
    for (const auto& f : S().fields()) f->Define(c);
  }
  static bool Empty(const R&) { return false; }  // a record held directly is always written
  static void Encode(Encoder& e, const R& v, WriteContext& c) { S().EncodeFields(e, v, c); }
  static void Check(ReadContext& c, int64_t w, std::string_view f) { (void)S().MapFrom(c, w, f); }
  static void Decode(Decoder& d, R& out, ReadContext& c, int64_t w, std::string_view, int depth) {
    S().DecodeFields(d, out, c, w, depth);
  }
};

}  // namespace recstream
