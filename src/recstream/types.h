// types.h: type numbers and definitions on both ends of a stream: the
// program-wide numbering of local types, the per-stream record of what was
// defined, and the reader's table of the peer's definitions.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <typeindex>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/json.h"
#include "recstream/wire.h"

namespace recstream {

// Gives each local type that needs a definition its number, the same one on
// every stream that uses this numbering. The process has one (Process());
// tests pass their own so that numbers do not depend on test order.
class TypeNumbers {
 public:
  int64_t NumberOf(std::type_index t);
  static TypeNumbers& Process();

 private:
  std::mutex mu_;
  std::unordered_map<std::type_index, int64_t> numbers_;
  int64_t next_ = kFirstUserType;
};

// What one writer has defined on its stream. Definitions that a value needs
// are collected as pending and only count as sent once the value is written,
// so a value that fails to encode leaves no half-defined types behind.
class WriteContext {
 public:
  explicit WriteContext(TypeNumbers& numbers) : numbers_(numbers) {}

  template <class T>
  int64_t NumberOf() {
    return numbers_.NumberOf(std::type_index(typeid(T)));
  }
  // True the first time a type number is claimed on this stream (the caller
  // then emits its definition).
  bool Claim(int64_t id);
  // A definition message body (the negated number and the definition record).
  void AddDefinition(std::string body) { defs_.push_back(std::move(body)); }

  std::vector<std::string> TakeDefinitions() { return std::exchange(defs_, {}); }
  void Commit();
  void Abandon();

 private:
  TypeNumbers& numbers_;
  std::unordered_set<int64_t> sent_;
  std::unordered_set<int64_t> pending_;
  std::vector<std::string> defs_;
};

// Definition record builders: the body of a definition message.
std::string RecordDefinition(std::string_view name, int64_t id,
                             const std::vector<std::pair<std::string_view, int64_t>>& fields);
std::string ListDefinition(std::string_view name, int64_t id, int64_t elem);
std::string ArrayDefinition(std::string_view name, int64_t id, int64_t elem, int64_t len);
std::string MapDefinition(std::string_view name, int64_t id, int64_t key, int64_t elem);

// A type as the peer described it.
enum class WireKind { kArray, kList, kRecord, kMap, kSelfEncoding };
struct WireField {
  std::string name;
  int64_t type = 0;
};
struct WireType {
  WireKind kind = WireKind::kRecord;
  std::string name;
  int64_t elem = 0;  // array, list, map value
  int64_t key = 0;   // map
  int64_t len = 0;   // array
  std::vector<WireField> fields;  // record, in field-number order
};

// Walks the fields of one record value of described type t: each field
// number comes as the delta from the previous one, and a 0 ends the record.
// `on_field(i)` reads the value of described field i. A delta past the last
// described field fails the read: it comes from the peer.
template <class F>
void ForEachField(Decoder& d, const WireType& t, F&& on_field) {
  int64_t field = -1;
  for (;;) {
    uint64_t delta = d.Uint();
    if (delta == 0) return;
    if (delta > t.fields.size() - static_cast<size_t>(field + 1)) FailCorrupt("bad field number");
    field += static_cast<int64_t>(delta);
    on_field(static_cast<size_t>(field));
  }
}

// How many levels of nested values a reader follows; the peer's types may be
// recursive, so skipping an unknown field must not recurse without end.
inline constexpr int kMaxDepth = 64;
// Definitions are kept for the life of a stream: their total size is capped
// so that a peer cannot grow them without end.
inline constexpr size_t kMaxDefinitionBytes = 1u << 20;
// List, array and map elements decoded into local memory per value. Each
// element takes at least one byte on the wire but may take a hundred in
// memory; this bounds what one 16 MiB message can make us allocate.
inline constexpr size_t kMaxElements = 1u << 20;

// The reader's side of one stream: the peer's definitions and what has been
// worked out about them for local types.
class ReadContext {
 public:
  // Reads the definition record of type `id` from d (the rest of a definition
  // message, or inline in an interface value).
  void ReadDefinition(Decoder& d, int64_t id);
  // The peer's definition of a user type; nullptr when it has none (yet).
  const WireType* Find(int64_t id) const;
  // Same, failing the read when it is not defined.
  const WireType& Get(int64_t id) const;

  // Skips one value of the given described type.
  void Skip(Decoder& d, int64_t type, int depth);

  // Interface values: reads the slot's header (name, inline definitions, type
  // number, byte count). Returns false for an empty slot.
  struct Slot {
    std::string_view name;
    int64_t type = 0;
    std::string_view body;  // the value in its top-level form
  };
  bool ReadSlot(Decoder& d, Slot& slot);
  // Decodes an interface value of one of the basic names into JSON.
  void DecodeAny(Decoder& d, core::Json& out, std::string_view field, int depth);

  // Mapping cache for records: described field number -> local field index or -1.
  using FieldMap = std::vector<int>;
  const FieldMap* FindFieldMap(std::type_index local, int64_t wire) const;
  const FieldMap& StoreFieldMap(std::type_index local, int64_t wire, FieldMap m);
  // Compatibility already established for (local type, wire type).
  bool Checked(std::type_index local, int64_t wire) const;
  void MarkChecked(std::type_index local, int64_t wire);

  // Counts elements against kMaxElements for the value being read.
  void Charge(size_t n);
  void ResetBudget() { elements_left_ = kMaxElements; }

 private:
  std::map<int64_t, WireType> defs_;
  size_t def_bytes_ = 0;
  std::map<std::pair<std::type_index, int64_t>, FieldMap> field_maps_;
  std::set<std::pair<std::type_index, int64_t>> checked_;
  size_t elements_left_ = kMaxElements;
};

// Type-mismatch failure with a text that names the field and both types.
[[noreturn]] void FailMismatch(std::string_view field, int64_t wire, std::string_view local);
// "value for \"<field>\" out of range".
[[noreturn]] void FailRange(std::string_view field);

}  // namespace recstream
