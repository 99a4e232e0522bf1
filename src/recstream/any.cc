// any.cc: writing interface slots. The program never sends one to a peer;
// the writer supports the basic values and lists of them so that tests and
// tools can speak for a peer that does.
#include <limits>

#include "core/format.h"
#include "recstream/codec.h"

namespace recstream {
namespace {

enum class Kind { kBool, kInt, kUint, kFloat, kString, kOther };

Kind kindOf(const core::Json& v) {
  if (v.is_boolean()) return Kind::kBool;
  if (v.is_number_unsigned()) return Kind::kUint;
  if (v.is_number_integer()) return Kind::kInt;
  if (v.is_number_float()) return Kind::kFloat;
  if (v.is_string()) return Kind::kString;
  return Kind::kOther;
}

// The peer's basic type name and type number of a kind.
std::pair<std::string_view, int64_t> basicOf(Kind k) {
  switch (k) {
    case Kind::kBool: return {"bool", kBoolType};
    case Kind::kInt: return {"int64", kIntType};
    case Kind::kUint: return {"uint64", kUintType};
    case Kind::kFloat: return {"float64", kFloatType};
    case Kind::kString: return {"string", kStringType};
    case Kind::kOther: break;
  }
  return {"", 0};
}

void encodeBasic(Encoder& e, const core::Json& v, Kind k) {
  switch (k) {
    case Kind::kBool: e.Bool(v.get<bool>()); return;
    case Kind::kInt: e.Int(v.get<int64_t>()); return;
    case Kind::kUint: e.Uint(v.get<uint64_t>()); return;
    case Kind::kFloat: e.Float(v.get<double>()); return;
    case Kind::kString: e.String(v.get_ref<const std::string&>()); return;
    case Kind::kOther: return;
  }
}

// The list type of a basic kind, keyed like the local list of that kind so
// that both get the same number.
int64_t listNumber(WriteContext& c, Kind k) {
  switch (k) {
    case Kind::kBool: return c.NumberOf<std::vector<bool>>();
    case Kind::kInt: return c.NumberOf<std::vector<int64_t>>();
    case Kind::kUint: return c.NumberOf<std::vector<uint64_t>>();
    case Kind::kFloat: return c.NumberOf<std::vector<double>>();
    default: return c.NumberOf<std::vector<std::string>>();
  }
}

}  // namespace

void EncodeAny(Encoder& e, const core::Json& v, WriteContext& c) {
  if (v.is_null()) {
    e.Uint(0);
    return;
  }
  Encoder body;
  body.Uint(0);  // the top-level form of a non-record value
  std::string name;
  int64_t type = 0;
  Kind k = kindOf(v);
  if (k != Kind::kOther) {
    auto [n, t] = basicOf(k);
    name = n;
    type = t;
    encodeBasic(body, v, k);
  } else if (v.is_array()) {
    // Every element must be of the first element's kind; an empty list is a
    // list of texts.
    Kind ek = v.empty() ? Kind::kString : kindOf(v.front());
    if (ek == Kind::kInt) {
      for (const auto& x : v) {
        if (x.is_number_unsigned() && x.get<uint64_t>() > std::numeric_limits<int64_t>::max()) {
          ek = Kind::kOther;
        }
      }
    } else if (ek == Kind::kUint) {
      for (const auto& x : v) {
        if (x.is_number_integer() && !x.is_number_unsigned()) ek = Kind::kInt;
      }
    }
    body.Uint(v.size());
    for (const auto& x : v) {
      Kind xk = kindOf(x);
      bool fits = xk == ek || (ek == Kind::kInt && xk == Kind::kUint);
      if (ek == Kind::kOther || !fits) {
        Fail(ErrUnsupported().WrapAs("an interface list must hold values of one basic kind"));
      }
      encodeBasic(body, x, ek);
    }
    auto [n, t] = basicOf(ek);
    name = "[]" + std::string(n);
    type = listNumber(c, ek);
    // The list's definition goes out in a message of its own ahead of the
    // value, one of the two placements a reader accepts.
    if (c.Claim(type)) c.AddDefinition(ListDefinition(name, type, t));
  } else {
    Fail(ErrUnsupported().WrapAs(
        core::Sprintf("a JSON %s cannot be written to an interface slot", v.type_name())));
  }
  e.String(name);
  e.Int(type);
  e.String(body.buf());
}

}  // namespace recstream
