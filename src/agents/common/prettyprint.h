// prettyprint.h: one-line descriptions of records for the log (cloud API
// records, mostly), written recursively:
//   map[string]int{"a": 1, "b": 2}      keys sorted by their text
//   []pkg.Tag{pkg.Tag{Key: "k", Value: "v"}}
//   &pkg.Host{...}   nil   []pkg.Tag(nil)   map[string]int(nil)
// PrettyPrint uses a record's own text form (a String() member) where it has
// one, written %q-quoted with line breaks turned into blanks; PrettyPrintRaw
// always goes field by field.
//
// A record describes itself with two functions found next to it:
//   void PrettyFields(agents::common::PrettyFieldList& f, const Tag& t) {
//     f.Field("Key", t.Key).Field("Value", t.Value).Private("cache", t.cache);
//   }
//   const char* FormatTypeName(const Tag*) { return "pkg.Tag"; }  // as for %T
// Exported fields print recursively, private ones in the literal form (%#v).
// An absent map or list is an empty std::optional of it; a reference is a
// pointer (raw, shared or unique) that may be null.
#pragma once

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/format.h"

namespace agents::common {

class PrettyFieldList;

namespace pretty_internal {

using core::fmt_internal::ElemOf;
using core::fmt_internal::IsOptional;
using core::fmt_internal::MapLike;
using core::fmt_internal::Range;
using core::fmt_internal::StringLike;

template <typename T>
concept Record = requires(PrettyFieldList& f, const T& v) { PrettyFields(f, v); };

template <typename T>
struct IsSmartPtr : std::false_type {};
template <typename T>
struct IsSmartPtr<std::shared_ptr<T>> : std::true_type {};
template <typename T, typename D>
struct IsSmartPtr<std::unique_ptr<T, D>> : std::true_type {};

template <typename T>
concept Reference = (std::is_pointer_v<T> && !StringLike<T>) || IsSmartPtr<T>::value;

template <typename T>
concept List = Range<T> && !MapLike<T> && !StringLike<T> && !Record<T>;

template <typename T>
std::string typeName() {
  using U = std::remove_cvref_t<T>;
  if constexpr (IsOptional<U>::value) {
    return typeName<typename U::value_type>();
  } else if constexpr (IsSmartPtr<U>::value) {
    return "*" + typeName<typename U::element_type>();
  } else if constexpr (Reference<U>) {
    return "*" + typeName<std::remove_pointer_t<U>>();
  } else if constexpr (MapLike<U>) {
    return "map[" + typeName<typename U::key_type>() + "]" + typeName<typename U::mapped_type>();
  } else if constexpr (List<U> && !std::is_array_v<U>) {
    return "[]" + typeName<ElemOf<U>>();
  } else {
    return core::fmt_internal::TypeName<U>();
  }
}

template <typename T>
void print(std::string& out, const T& v, bool raw);

// The text of a map key, which is written between double quotes.
template <typename K>
std::string keyText(const K& k) {
  if constexpr (StringLike<K>) {
    return std::string(k);
  } else {
    return core::Sprint(k);
  }
}

}  // namespace pretty_internal

// The fields of one record, handed to PrettyFields.
class PrettyFieldList {
 public:
  PrettyFieldList(std::string& out, bool raw) : out_(out), raw_(raw) {}

  // An exported field, printed recursively.
  template <typename T>
  PrettyFieldList& Field(std::string_view name, const T& value) {
    begin(name);
    pretty_internal::print(out_, value, raw_);
    return *this;
  }
  // A private field, in the literal form.
  template <typename T>
  PrettyFieldList& Private(std::string_view name, const T& value) {
    begin(name);
    out_ += core::Sprintf("%#v", value);
    return *this;
  }

 private:
  void begin(std::string_view name) {
    if (!first_) out_ += ", ";
    first_ = false;
    out_.append(name);
    out_ += ": ";
  }
  std::string& out_;
  bool raw_;
  bool first_ = true;
};

namespace pretty_internal {

std::string ownTextForm(std::string_view text);  // %q with line breaks as blanks

template <typename T>
void print(std::string& out, const T& v, bool raw) {
  using U = std::remove_cvref_t<T>;
  if constexpr (IsOptional<U>::value) {
    using V = typename U::value_type;
    if (v) return pretty_internal::print(out, *v, raw);
    if constexpr (MapLike<V> || List<V>) {
      out += typeName<V>() + "(nil)";
    } else {
      out += "<nil>";
    }
  } else if constexpr (Reference<U>) {
    if (v == nullptr) {
      out += "nil";
    } else {
      out += '&';
      pretty_internal::print(out, *v, raw);
    }
  } else if constexpr (StringLike<U>) {
    out += core::Sprintf("%#v", v);
  } else if constexpr (Record<U>) {
    out += typeName<U>();
    out += '{';
    if constexpr (core::fmt_internal::HasStringMethod<U>) {
      if (!raw) {
        out += ownTextForm(v.String());
        out += '}';
        return;
      }
    }
    PrettyFieldList fields(out, raw);
    PrettyFields(fields, v);
    out += '}';
  } else if constexpr (MapLike<U>) {
    out += typeName<U>();
    std::vector<std::pair<std::string, const typename U::mapped_type*>> entries;
    for (const auto& [k, val] : v) entries.emplace_back(keyText(k), &val);
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    out += '{';
    for (size_t i = 0; i < entries.size(); ++i) {
      if (i > 0) out += ", ";
      out += '"' + entries[i].first + "\": ";
      pretty_internal::print(out, *entries[i].second, raw);
    }
    out += '}';
  } else if constexpr (List<U>) {
    out += typeName<U>();
    out += '{';
    bool first = true;
    for (const auto& e : v) {
      if (!first) out += ", ";
      first = false;
      pretty_internal::print(out, e, raw);
    }
    out += '}';
  } else {
    out += core::Sprintf("%#v", v);
  }
}

}  // namespace pretty_internal

template <typename T>
std::string PrettyPrint(const T& v) {
  std::string out;
  pretty_internal::print(out, v, /*raw=*/false);
  return out;
}

template <typename T>
std::string PrettyPrintRaw(const T& v) {
  std::string out;
  pretty_internal::print(out, v, /*raw=*/true);
  return out;
}

}  // namespace agents::common
