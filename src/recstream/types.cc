// types.cc: type numbering, definition records, and the reader's handling of
// the peer's definitions: skipping unknown values and reading interface slots.
#include "recstream/types.h"

#include <cmath>
#include <limits>

#include "core/format.h"

namespace recstream {

// Assigns stream numbers to C++ types, builds the bytes of definition messages, and on the reading
// side parses the peer's definitions and decodes or skips values by them. While writing, numbers
// are claimed into a pending set, which Commit moves to the sent set and Abandon drops. While
// reading, ReadDefinition stores each checked definition in defs_, and Skip, DecodeAny and the
// codecs look types up there, so a definition must arrive before a value that needs it. Bad input
// leaves through the Fail functions, and Reader::run turns that into a status.
int64_t TypeNumbers::NumberOf(std::type_index t) {
  std::lock_guard lk(mu_);
  auto [it, added] = numbers_.try_emplace(t, next_);
  // The counter moves only for a type not seen before, so asking again returns the same number and
  // leaves no gaps.
  if (added) ++next_;
  return it->second;
}

// The object is never deleted, so static destructors that run at exit can still use it.
TypeNumbers& TypeNumbers::Process() {
  static TypeNumbers* numbers = new TypeNumbers();  // lives as long as the process
  return *numbers;
}

// True only for the first claim of a number. Codec Define methods return at once on false, which
// also ends the recursion for a record type that contains itself.
bool WriteContext::Claim(int64_t id) {
  if (sent_.contains(id)) return false;
  return pending_.insert(id).second;
}

void WriteContext::Commit() {
  sent_.insert(pending_.begin(), pending_.end());
  pending_.clear();
  defs_.clear();
}

// The dropped numbers never reached sent_, so the next value that uses those types claims and
// defines them again.
void WriteContext::Abandon() {
  pending_.clear();
  defs_.clear();
}

namespace {

// The definition record's parts, by field number: the wire type holds one of
// array (0), list (1), record (2), map (3) or a self-encoding type (4-6).
constexpr uint64_t kArrayPart = 0, kListPart = 1, kRecordPart = 2, kMapPart = 3;

void common(Encoder& e, std::string_view name, int64_t id) {
  // Field 0 of the part: the common record {0 name, 1 number}.
  e.Uint(1);
  if (!name.empty()) {
    e.Uint(1);
    e.String(name);
    e.Uint(1);
  } else {
    // With no name, field 0 is skipped: -1 + 2 lands directly on field 1, the number.
    e.Uint(2);
  }
  e.Int(id);
  e.Uint(0);
}

// The negated number is what marks a message as a definition; Reader::run tests the sign and
// negates it back.
Encoder head(int64_t id, uint64_t part) {
  Encoder e;
  e.Int(-id);
  // For a record, part 2 is written as 3, and readParts gets it back as -1 + 3 = 2.
  e.Uint(part + 1);  // delta from "before the first field" (-1)
  return e;
}

}  // namespace

std::string RecordDefinition(std::string_view name, int64_t id,
                             const std::vector<std::pair<std::string_view, int64_t>>& fields) {
  Encoder e = head(id, kRecordPart);
  common(e, name, id);
  // An empty field list is left out altogether. Otherwise field 1 is a count followed by that many
  // small records of name and type, each closed by its own 0.
  if (!fields.empty()) {
    e.Uint(1);
    e.Uint(fields.size());
    for (const auto& [fname, ftype] : fields) {
      e.Uint(1);
      e.String(fname);
      e.Uint(1);
      e.Int(ftype);
      e.Uint(0);
    }
  }
  e.Uint(0);  // end of the record definition
  e.Uint(0);  // end of the wire type
  return e.Take();
}

// Field 1 is the element type. The two closing zeros end the list part and then the wire type
// around it.
std::string ListDefinition(std::string_view name, int64_t id, int64_t elem) {
  Encoder e = head(id, kListPart);
  common(e, name, id);
  e.Uint(1);
  e.Int(elem);
  e.Uint(0);
  e.Uint(0);
  return e.Take();
}

std::string ArrayDefinition(std::string_view name, int64_t id, int64_t elem, int64_t len) {
  Encoder e = head(id, kArrayPart);
  common(e, name, id);
  e.Uint(1);
  e.Int(elem);
  // A zero length is left out, as zero values are in records; otherwise it is field 2, one step
  // after the element type.
  if (len != 0) {
    e.Uint(1);
    e.Int(len);
  }
  e.Uint(0);
  e.Uint(0);
  return e.Take();
}

// The key must come before the element: ReadDefinition takes field 1 as the key and field 2 as the
// element.
std::string MapDefinition(std::string_view name, int64_t id, int64_t key, int64_t elem) {
  Encoder e = head(id, kMapPart);
  common(e, name, id);
  e.Uint(1);
  e.Int(key);
  e.Uint(1);
  e.Int(elem);
  e.Uint(0);
  e.Uint(0);
  return e.Take();
}

void FailMismatch(std::string_view field, int64_t wire, std::string_view local) {
  Fail(ErrTypeMismatch().WrapAs(
      core::Sprintf("type mismatch for %q: sent as type %d, read as %s", field, wire, local)));
}

void FailRange(std::string_view field) {
  Fail(ErrOutOfRange().WrapAs(core::Sprintf("value for %q out of range", field)));
}

namespace {

// Reads the fields of one record whose fields are all known by number (the
// parts of a definition); f(field) reads the value of that field.
template <class F>
void readParts(Decoder& d, int64_t nfields, F&& f) {
  int64_t field = -1;
  for (;;) {
    uint64_t delta = d.Uint();
    if (delta == 0) return;
    // Comparing before adding keeps a huge delta from overflowing field. With two fields and field
    // at 0 the limit is 2 - 0 - 1 = 1; after the last field it is 0, so only the end mark is
    // accepted. Fields thus arrive in rising order, each at most once.
    if (delta > static_cast<uint64_t>(nfields - field - 1)) FailCorrupt("bad field number in definition");
    field += static_cast<int64_t>(delta);
    f(field);
  }
}

// A type number used inside a definition: a fixed type or a user type.
int64_t typeRef(Decoder& d) {
  // Whether a user type is defined is not tested here, because a definition is sent ahead of those
  // for the types inside it. Get fails later if one never came.
  int64_t t = d.Int();
  if (t < kBoolType || (t > kInterfaceType && t < kFirstUserType)) {
    FailCorrupt(core::Sprintf("invalid type number %d in definition", t));
  }
  return t;
}

void readCommon(Decoder& d, WireType& t) {
  readParts(d, 2, [&](int64_t f) {
    if (f == 0) t.name = std::string(d.String());
    else (void)d.Int();  // the number is the one the message announced
  });
}

}  // namespace

// Expects the number already made positive. It is called for definition messages and for
// definitions inside interface slots.
void ReadContext::ReadDefinition(Decoder& d, int64_t id) {
  if (id < kFirstUserType) FailCorrupt(core::Sprintf("definition of reserved type %d", id));
  // Field maps are cached by wire number, so a number must keep one meaning for the whole stream.
  if (defs_.contains(id)) FailCorrupt(core::Sprintf("type %d defined twice", id));
  size_t before = d.Left();
  WireType t;
  int parts = 0;
  readParts(d, 7, [&](int64_t part) {
    ++parts;
    switch (part) {
      case 0:
        t.kind = WireKind::kArray;
        readParts(d, 3, [&](int64_t f) {
          if (f == 0) readCommon(d, t);
          else if (f == 1) t.elem = typeRef(d);
          else t.len = d.Int();
        });
        if (t.len < 0) FailCorrupt("negative array length");
        break;
      case 1:
        t.kind = WireKind::kList;
        readParts(d, 2, [&](int64_t f) {
          if (f == 0) readCommon(d, t);
          else t.elem = typeRef(d);
        });
        break;
      case 2:
        t.kind = WireKind::kRecord;
        readParts(d, 2, [&](int64_t f) {
          if (f == 0) {
            readCommon(d, t);
            return;
          }
          size_t n = d.Count(1);
          t.fields.clear();
          t.fields.reserve(n);
          for (size_t i = 0; i < n; ++i) {
            WireField wf;
            readParts(d, 2, [&](int64_t g) {
              if (g == 0) wf.name = std::string(d.String());
              else wf.type = typeRef(d);
            });
            // A field record can end before its type, and such a field could be neither matched
            // nor skipped.
            if (wf.type == 0) FailCorrupt("record field without a type");
            t.fields.push_back(std::move(wf));
          }
        });
        break;
      case 3:
        t.kind = WireKind::kMap;
        readParts(d, 3, [&](int64_t f) {
          if (f == 0) readCommon(d, t);
          else if (f == 1) t.key = typeRef(d);
          else t.elem = typeRef(d);
        });
        break;
      default:
        t.kind = WireKind::kSelfEncoding;
        readParts(d, 1, [&](int64_t) { readCommon(d, t); });
        break;
    }
  });
  // readParts accepts no parts at all, or several in rising order, but a definition describes
  // exactly one type.
  if (parts != 1) FailCorrupt("definition without a type");
  if ((t.kind == WireKind::kArray || t.kind == WireKind::kList || t.kind == WireKind::kMap) &&
      t.elem == 0) {
    FailCorrupt("definition without an element type");
  }
  if (t.kind == WireKind::kMap && t.key == 0) FailCorrupt("map definition without a key type");
  // Adds the bytes this definition used: 120 left before and 80 after adds 40. Definitions inside
  // slots count too.
  def_bytes_ += before - d.Left();
  if (def_bytes_ > kMaxDefinitionBytes) {
    Fail(ErrTooLarge().WrapAs("record stream definitions exceed their limit"));
  }
  // Stored only after every check has passed, so lookups never meet a half-read definition.
  defs_.emplace(id, std::move(t));
}

// Null also for the fixed types, since ReadDefinition refuses reserved numbers. Callers that want
// a container then report a mismatch.
const WireType* ReadContext::Find(int64_t id) const {
  auto it = defs_.find(id);
  return it == defs_.end() ? nullptr : &it->second;
}

const WireType& ReadContext::Get(int64_t id) const {
  const WireType* t = Find(id);
  if (t == nullptr) FailCorrupt(core::Sprintf("undefined type %d", id));
  return *t;
}

// Consumes exactly one value of the given type, leaving the decoder at whatever follows. The depth
// limit bounds recursion through types that contain themselves.
void ReadContext::Skip(Decoder& d, int64_t type, int depth) {
  if (depth > kMaxDepth) FailCorrupt("values nested too deeply");
  switch (type) {
    case kBoolType:
    case kIntType:
    case kUintType:
    case kFloatType:
      (void)d.Uint();
      return;
    case kBytesType:
    case kStringType:
      (void)d.String();
      return;
    case kComplexType:
      (void)d.Uint();
      (void)d.Uint();
      return;
    case kInterfaceType: {
      // The slot's body is taken whole and dropped, but definitions carried in it are still
      // recorded, as later values may rely on them.
      Slot s;
      (void)ReadSlot(d, s);
      return;
    }
    default:
      break;
  }
  // This reference is held while nested slots may add definitions, so defs_ must not move its
  // elements on insertion.
  const WireType& t = Get(type);
  switch (t.kind) {
    case WireKind::kList:
    case WireKind::kArray: {
      size_t n = d.Count(1);
      for (size_t i = 0; i < n; ++i) Skip(d, t.elem, depth + 1);
      return;
    }
    case WireKind::kMap: {
      size_t n = d.Count(2);
      for (size_t i = 0; i < n; ++i) {
        Skip(d, t.key, depth + 1);
        Skip(d, t.elem, depth + 1);
      }
      return;
    }
    case WireKind::kRecord:
      ForEachField(d, t, [&](size_t i) { Skip(d, t.fields[i].type, depth + 1); });
      return;
    case WireKind::kSelfEncoding:
      (void)d.String();
      return;
  }
}

// Reads the type name, any definitions, the type number and then the body as one length-prefixed
// string. Returns false for an empty name, which stands for a null slot with nothing after it.
bool ReadContext::ReadSlot(Decoder& d, Slot& slot) {
  slot.name = d.String();
  if (slot.name.empty()) return false;
  for (;;) {
    int64_t t = d.Int();
    if (t < 0) {
      // The lowest int64 has no positive counterpart, so negating it would overflow.
      if (t == std::numeric_limits<int64_t>::min()) FailCorrupt("invalid type number");
      ReadDefinition(d, -t);
      continue;
    }
    if (t == 0) FailCorrupt("interface value without a type");
    slot.type = t;
    break;
  }
  slot.body = d.String();
  return true;
}

namespace {

enum class Basic { kBool, kInt, kUint, kFloat, kComplex, kString };

// The width in bits sets the range checks for numbers and lets DecodeAny tell byte lists from
// other lists.
struct BasicName {
  std::string_view name;
  Basic kind;
  int bits;
};

// The names an interface slot may carry: the peer's names for its basic types.
constexpr BasicName kBasicNames[] = {
    {"int", Basic::kInt, 64},         {"int8", Basic::kInt, 8},
    {"int16", Basic::kInt, 16},       {"int32", Basic::kInt, 32},
    {"int64", Basic::kInt, 64},       {"uint", Basic::kUint, 64},
    {"uint8", Basic::kUint, 8},       {"uint16", Basic::kUint, 16},
    {"uint32", Basic::kUint, 32},     {"uint64", Basic::kUint, 64},
    {"uintptr", Basic::kUint, 64},    {"float32", Basic::kFloat, 32},
    {"float64", Basic::kFloat, 64},   {"complex64", Basic::kComplex, 64},
    {"complex128", Basic::kComplex, 128}, {"bool", Basic::kBool, 1},
    {"string", Basic::kString, 0},
};

const BasicName* findBasic(std::string_view name) {
  for (const auto& b : kBasicNames) {
    if (b.name == name) return &b;
  }
  return nullptr;
}

// Widths are lost here: int8 and int64 both give kIntType. Only the name in the slot tells them
// apart, hence the range checks in decodeBasic.
int64_t basicType(Basic k) {
  switch (k) {
    case Basic::kBool: return kBoolType;
    case Basic::kInt: return kIntType;
    case Basic::kUint: return kUintType;
    case Basic::kFloat: return kFloatType;
    case Basic::kComplex: return kComplexType;
    case Basic::kString: return kStringType;
  }
  return 0;
}

core::Json decodeBasic(Decoder& d, const BasicName& b, std::string_view field) {
  switch (b.kind) {
    case Basic::kBool: {
      uint64_t u = d.Uint();
      if (u > 1) FailRange(field);
      return core::Json(u == 1);
    }
    case Basic::kInt: {
      int64_t v = d.Int();
      if (b.bits < 64) {
        // For int8 the limit is 1 << 7 = 128, which accepts -128 to 127.
        int64_t lim = int64_t{1} << (b.bits - 1);
        if (v < -lim || v >= lim) FailRange(field);
      }
      return core::Json(v);
    }
    case Basic::kUint: {
      uint64_t v = d.Uint();
      // For uint8, 255 >> 8 is 0 and passes, while 256 >> 8 is 1 and fails. The width test comes
      // first because shifting a 64-bit value by 64 is undefined.
      if (b.bits < 64 && v >> b.bits) FailRange(field);
      return core::Json(v);
    }
    case Basic::kFloat: {
      double v = d.Float();
      // Infinities and NaN pass, since float32 can hold them; only finite values beyond its range
      // are refused.
      if (b.bits == 32 && std::isfinite(v) && std::fabs(v) > std::numeric_limits<float>::max()) {
        FailRange(field);
      }
      return core::Json(v);
    }
    case Basic::kComplex: {
      // JSON has no complex type, so the value becomes a two-element array, real part first.
      double re = d.Float(), im = d.Float();
      return core::Json::array({re, im});
    }
    case Basic::kString:
      return core::Json(std::string(d.String()));
  }
  return core::Json();
}

// A value in the top-level form of a non-record type starts with 00.
void topLevelMark(Decoder& d) {
  if (d.Uint() != 0) FailCorrupt("interface value without its 00 mark");
}

}  // namespace

void ReadContext::DecodeAny(Decoder& d, core::Json& out, std::string_view field, int depth) {
  if (depth > kMaxDepth) FailCorrupt("values nested too deeply");
  Slot s;
  if (!ReadSlot(d, s)) {
    out = core::Json();
    return;
  }
  bool list = s.name.starts_with("[]");
  // "[]int32" is looked up as "int32". A nested list such as "[][]int" leaves "[]int", which is
  // not in the table and is refused.
  const BasicName* b = findBasic(list ? s.name.substr(2) : s.name);
  if (b == nullptr) {
    Fail(ErrTypeMismatch().WrapAs(
        core::Sprintf("type %q of field %q is not one this reader knows", s.name, field)));
  }
  Decoder body(s.body);
  // A list of uint8 travels as a byte string, not as a counted list, and becomes one JSON string.
  if (list && b->kind == Basic::kUint && b->bits == 8) {
    if (s.type != kBytesType) FailMismatch(field, s.type, "[]uint8");
    topLevelMark(body);
    out = core::Json(std::string(body.String()));
  } else if (list) {
    const WireType* t = Find(s.type);
    // The name and the type number are sent separately, so they must agree before the elements are
    // decoded by the name.
    if (t == nullptr || t->kind != WireKind::kList || t->elem != basicType(b->kind)) {
      FailMismatch(field, s.type, s.name);
    }
    topLevelMark(body);
    size_t n = body.Count(1);
    Charge(n);
    core::Json arr = core::Json::array();
    for (size_t i = 0; i < n; ++i) arr.push_back(decodeBasic(body, *b, field));
    out = std::move(arr);
  } else {
    if (s.type != basicType(b->kind)) FailMismatch(field, s.type, s.name);
    topLevelMark(body);
    out = decodeBasic(body, *b, field);
  }
  // The body's length was sent on its own, so it must match what the value really used.
  if (!body.AtEnd()) FailCorrupt("trailing bytes in interface value");
}

// The key holds both types, because one peer type may be read into several local records, each
// with its own map.
const ReadContext::FieldMap* ReadContext::FindFieldMap(std::type_index local, int64_t wire) const {
  auto it = field_maps_.find({local, wire});
  return it == field_maps_.end() ? nullptr : &it->second;
}

const ReadContext::FieldMap& ReadContext::StoreFieldMap(std::type_index local, int64_t wire,
                                                        FieldMap m) {
  return field_maps_.insert_or_assign({local, wire}, std::move(m)).first->second;
}

bool ReadContext::Checked(std::type_index local, int64_t wire) const {
  return checked_.contains({local, wire});
}

void ReadContext::MarkChecked(std::type_index local, int64_t wire) {
  checked_.insert({local, wire});
}

void ReadContext::Charge(size_t n) {
  // Testing before subtracting keeps the unsigned budget from wrapping: with 10 left, 10 passes
  // and leaves 0, and 11 fails. Reader::run resets the budget for each read, so nested containers
  // in one value share it.
  if (n > elements_left_) {
    Fail(ErrTooLarge().WrapAs("record stream value holds too many elements"));
  }
  elements_left_ -= n;
}

}  // namespace recstream
