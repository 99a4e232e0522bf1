// format.h: printf-style text formatting for log lines and error texts, with the
// verbs, flags and error forms of the system's message formats.
//
//   core::Sprintf("capturing sample for %016x/%s db=%q len=%d", id, action, db, n);
//   core::Sprint("listening on ", addr, " port ", 5432);   // blanks only between non-texts
//   core::Sprintln("a", 1, 2);                             // "a 1 2\n"
//   return core::Errorf("read %s: %w", path, err);         // wraps err: Is/As see it
//
// Verbs: %v (plain form) %+v (records with field names) %#v (literal form)
// %T (type name) %s %q %d %x %X %o %O %b %c %U %e %E %f %F %g %G %t %p %w %%.
// Flags "- + # 0 space", width and precision (both also as "*", taking an
// integer argument). Width and string precision count characters (UTF-8 code
// points), not bytes. Explicit argument indexes (%[2]d), '#' on floats and
// %x on floats are not supported. %w outside Errorf writes a core::Error like %v.
// Faults are written into the text instead of failing:
//   wrong verb        %!d(string=abc)        missing argument  %!d(MISSING)
//   extra arguments   %!(EXTRA int=1, string=x)
//   bad '*' argument  %!(BADWIDTH) %!(BADPREC)   trailing '%'  %!(NOVERB)
//
// How values print:
//   integers      every integral type. `char` is a byte (type name "uint8", as
//                 unsigned char): %v and %d print its number, %c the character,
//                 %q it single-quoted ('a'). Use char32_t for a rune (int32).
//                 Unsigned values print %#v in hex (0x2a).
//   bool          %t and %v: true / false.
//   floats        %v is the shortest round-trip text ("%g" with the exponent form
//                 from 1e+06 and below 1e-04); %f %e default to 6 decimals.
//   texts         std::string, string_view, const char*, char arrays. %q quotes
//                 with escapes (\n \t \" \\ \x00 \u00a0, invalid UTF-8 bytes as
//                 \x..); %+q escapes all non-ASCII; %#q backquotes when it can;
//                 %x/%X hex of the bytes (" " flag: blank-separated).
//   byte vectors  std::vector<uint8_t/char/std::byte>, std::array and std::span
//                 of bytes: %s %q %x like a text; %v %d as a list of numbers.
//   lists         other ranges (vector, array, span, deque, list, set) "[a b]";
//                 %#v "[]int{1, 2}". Each element takes the verb and flags.
//   maps          std::map / std::unordered_map "map[k:v k2:v2]", keys sorted;
//                 %#v "map[string]int{"a":1}".
//   absent        nullptr, std::nullopt, an empty std::optional: "<nil>".
//                 A set optional prints its value.
//   pointers      %p and %v "0xc0ffee" (a null pointer: %p "0x0", %v "<nil>").
//   core::Error   its text (verbs v s q x X w); std::exception: its what().
//   paths         std::filesystem::path: its text.
//   durations     any std::chrono::duration as core::FormatDuration ("1m0s");
//                 %d gives the nanosecond count.
//   time points   std::chrono::system_clock::time_point in LOCAL time as
//                 "2006-01-02 15:04:05.999999999 -0700 MST" (fraction trimmed of
//                 trailing zeros and left out when zero).
//   own types     see FmtState below: a FormatValue found by argument-dependent
//                 lookup, else a member String(), else a compile error.
//
// Customising (in the type's own namespace):
//   void FormatValue(core::FmtState& st, const State& s) {
//     st.Record("checkin.State", core::Field("Name", s.name), core::Field("Ok", s.ok));
//   }   // %v {x true}  %+v {Name:x Ok:true}  %#v checkin.State{Name:"x", Ok:true}
//   const char* FormatTypeName(const State*) { return "checkin.State"; }   // for %T
// Without FormatTypeName, %T is the demangled C++ name; the basic types are
// named "bool" "int" "int64" "uint8" "float64" "string" "[]string" "map[string]int".
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include "core/duration.h"
#include "core/error.h"

namespace core {

class FmtState;

namespace fmt_internal {

// One argument, type-erased: a pointer to the caller's value and the function
// that formats it. Integers also carry their value, for '*' width/precision.
struct Arg {
  const void* obj;
  void (*format)(FmtState&, const void*);
  const char* (*type_name)();
  int64_t ival;
  bool is_int;
  bool is_string;  // Sprint puts no blank next to a text
  bool is_nil;     // %T and the bad-verb form write <nil> alone
};

template <typename T>
struct FieldRef {
  std::string_view name;
  const T& value;
};

template <typename T>
void FormatAny(FmtState& st, const T& v);
template <typename T>
const char* TypeName();

}  // namespace fmt_internal

// A named field of a record, for FmtState::Record.
template <typename T>
fmt_internal::FieldRef<T> Field(std::string_view name, const T& value) {
  return {name, value};
}

// The state of one verb while its argument is written, handed to FormatValue.
class FmtState {
 public:
  explicit FmtState(std::string* out) : out_(out) {}

  char32_t verb = 'v';
  bool minus = false;  // '-': pad on the right
  bool plus = false;   // '+': always a sign; %+q ASCII-only
  bool sharp = false;  // '#': alternate form (0x, backquotes)
  bool zero = false;   // '0': pad numbers with leading zeros
  bool space = false;  // ' ': blank for a sign; %x of texts: blank between bytes
  bool plus_v = false;   // %+v: records print field names
  bool sharp_v = false;  // %#v: literal form (texts quoted, type names)
  int width = -1;      // -1: none
  int precision = -1;  // -1: none

  std::string& out() { return *out_; }

  // Appends text as it is, ignoring width and precision.
  void Write(std::string_view s) { out_->append(s); }
  void Write(char c) { out_->push_back(c); }
  // Appends text padded to the width (counted in code points).
  void Pad(std::string_view s);
  // As Pad, after cutting the text to `precision` code points: %s semantics.
  void PadString(std::string_view s);

  // Writes a nested value with this verb and these flags (list elements,
  // record fields).
  template <typename T>
  void Value(const T& v) {
    fmt_internal::FormatAny(*this, v);
  }
  // Writes the wrong-verb form for v: %!d(type=value).
  template <typename T>
  void BadVerb(const T& v) {
    BadVerbAround(fmt_internal::TypeName<T>(), [&] { fmt_internal::FormatAny(*this, v); });
  }
  // Writes the wrong-verb form around what `plain` writes: "%!d(type=", the
  // value as plain %v, ")". The verb and flags are back as they were after.
  template <typename F>
  void BadVerbAround(const char* type_name, F&& plain) {
    FmtState saved = *this;
    BadVerbBegin(type_name);
    plain();
    *this = saved;
    Write(')');
  }
  // Writes a record: "{a 1}" for %v, "{Name:a N:1}" for %+v and
  // "type{Name:"a", N:1}" for %#v. Fields take the verb and flags.
  template <typename... T>
  void Record(std::string_view type_name, const fmt_internal::FieldRef<T>&... fields) {
    if (sharp_v) Write(type_name);
    Write('{');
    bool first = true;
    (RecordField(first, fields), ...);
    Write('}');
  }

  // Set by a core::Error argument under %w (used by Errorf).
  const Error* wrapped = nullptr;

  // For the formatter itself.
  void ClearFlags();

 private:
  void BadVerbBegin(const char* type_name);  // "%!d(type=" and resets to plain %v
  template <typename T>
  void RecordField(bool& first, const fmt_internal::FieldRef<T>& f) {
    if (!first) Write(sharp_v ? ", " : " ");
    first = false;
    if (plus_v || sharp_v) {
      Write(f.name);
      Write(':');
    }
    Value(f.value);
  }

  std::string* out_;
};

// strconv-style float text: fmt 'e' 'E' 'f' 'g' 'G'; prec -1 is the shortest
// text that reads back as the same value (1e+06, 0.1, 1.5e-07, 100, +Inf, NaN).
std::string FormatFloat(double v, char fmt = 'g', int prec = -1);
// A text double-quoted with escapes, as %q writes it.
std::string Quote(std::string_view s);

// How much of a peer's text an error or log line repeats: enough to
// recognise it, never so much that a hostile peer decides our memory use.
inline constexpr size_t kMaxEchoedText = 1024;
// The text itself when it has at most `max` bytes; otherwise its first `max`
// bytes, then "... (N bytes)" with the full length.
std::string Clip(std::string_view s, size_t max = kMaxEchoedText);

namespace fmt_internal {

void DoSprintf(std::string& out, std::string_view format, const Arg* args, size_t n,
               const Error** wrapped);
void DoSprint(std::string& out, const Arg* args, size_t n, bool line);

void FmtBool(FmtState& st, bool v);
void FmtInt(FmtState& st, int64_t v, const char* type_name);
void FmtUint(FmtState& st, uint64_t v, const char* type_name);
void FmtFloat(FmtState& st, double v, int bits, const char* type_name);
void FmtString(FmtState& st, std::string_view v, const char* type_name);
void FmtBytes(FmtState& st, std::string_view v, const char* type_name);
void FmtPointer(FmtState& st, const void* p, const char* type_name);
void FmtNil(FmtState& st);
void FmtError(FmtState& st, const Error& e);
void FmtDuration(FmtState& st, Duration d, const char* type_name);
void FmtTime(FmtState& st, std::chrono::system_clock::time_point t);
void FmtStringer(FmtState& st, std::string_view text, const char* type_name);
std::string Demangle(const char* mangled);

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <typename T>
struct IsDuration : std::false_type {};
template <typename R, typename P>
struct IsDuration<std::chrono::duration<R, P>> : std::true_type {};

template <typename T>
concept HasFormatValue = requires(FmtState& st, const T& v) { FormatValue(st, v); };
template <typename T>
concept HasFormatTypeName = requires(const T* p) {
  { FormatTypeName(p) } -> std::convertible_to<const char*>;
};
template <typename T>
concept HasStringMethod = requires(const T& v) {
  { v.String() } -> std::convertible_to<std::string_view>;
};
// std::filesystem::path (without including <filesystem>): printed as its text,
// never as the range of its components, which would recurse without end.
template <typename T>
concept PathLike = requires(const T& v) {
  v.native();
  { v.string() } -> std::convertible_to<std::string>;
  v.filename();
};
template <typename T>
concept StringLike = std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view> ||
                     std::is_same_v<T, const char*> || std::is_same_v<T, char*>;
template <typename T>
concept Range = requires(const T& v) {
  std::begin(v);
  std::end(v);
};
template <typename T>
concept MapLike = Range<T> && requires {
  typename T::key_type;
  typename T::mapped_type;
};
template <typename T>
using ElemOf = std::remove_cvref_t<decltype(*std::begin(std::declval<const T&>()))>;
template <typename T>
concept ByteRange = Range<T> && !StringLike<T> && requires { typename ElemOf<T>; } &&
                    (std::is_same_v<ElemOf<T>, uint8_t> || std::is_same_v<ElemOf<T>, char> ||
                     std::is_same_v<ElemOf<T>, std::byte>) &&
                    requires(const T& v) { std::data(v); std::size(v); };

template <typename T>
constexpr const char* IntTypeName() {
  if constexpr (std::is_same_v<T, char> || std::is_same_v<T, unsigned char>) return "uint8";
  else if constexpr (std::is_same_v<T, signed char>) return "int8";
  else if constexpr (std::is_same_v<T, char32_t> || std::is_same_v<T, wchar_t>) return "int32";
  else if constexpr (std::is_same_v<T, int>) return "int";
  else if constexpr (std::is_same_v<T, unsigned>) return "uint32";
  else if constexpr (std::is_signed_v<T>) {
    if constexpr (sizeof(T) == 1) return "int8";
    else if constexpr (sizeof(T) == 2) return "int16";
    else if constexpr (sizeof(T) == 4) return "int32";
    else return "int64";
  } else {
    if constexpr (sizeof(T) == 1) return "uint8";
    else if constexpr (sizeof(T) == 2) return "uint16";
    else if constexpr (sizeof(T) == 4) return "uint32";
    else return "uint64";
  }
}

template <typename T>
const char* TypeName() {
  using U = std::remove_cvref_t<T>;
  if constexpr (HasFormatTypeName<U>) {
    return FormatTypeName(static_cast<const U*>(nullptr));
  } else if constexpr (std::is_same_v<U, bool>) {
    return "bool";
  } else if constexpr (std::is_integral_v<U>) {
    return IntTypeName<U>();
  } else if constexpr (std::is_same_v<U, float>) {
    return "float32";
  } else if constexpr (std::is_floating_point_v<U>) {
    return "float64";
  } else if constexpr (StringLike<U> ||
                       (std::is_array_v<U> && std::is_same_v<std::remove_extent_t<U>, char>)) {
    return "string";
  } else if constexpr (std::is_same_v<U, std::nullptr_t> || std::is_same_v<U, std::nullopt_t>) {
    return "<nil>";
  } else if constexpr (PathLike<U>) {
    return "path";
  } else if constexpr (std::is_same_v<U, Error>) {
    return "core.Error";
  } else if constexpr (IsDuration<U>::value) {
    return "core.Duration";
  } else if constexpr (std::is_same_v<U, std::chrono::system_clock::time_point>) {
    return "core.Time";
  } else if constexpr (IsOptional<U>::value) {
    static const std::string name = std::string("*") + TypeName<typename U::value_type>();
    return name.c_str();
  } else if constexpr (std::is_pointer_v<U>) {
    static const std::string name = std::string("*") + TypeName<std::remove_pointer_t<U>>();
    return name.c_str();
  } else if constexpr (MapLike<U>) {
    static const std::string name = std::string("map[") + TypeName<typename U::key_type>() +
                                    "]" + TypeName<typename U::mapped_type>();
    return name.c_str();
  } else if constexpr (std::is_same_v<U, std::vector<uint8_t>> ||
                       std::is_same_v<U, std::vector<char>>) {
    return "[]uint8";
  } else if constexpr (Range<U>) {
    static const std::string name = std::string("[]") + TypeName<ElemOf<U>>();
    return name.c_str();
  } else {
    static const std::string name = Demangle(typeid(U).name());
    return name.c_str();
  }
}

template <typename T>
void FormatList(FmtState& st, const T& v) {
  if (st.sharp_v) {
    st.Write(TypeName<T>());
    st.Write('{');
  } else {
    st.Write('[');
  }
  bool first = true;
  for (const auto& e : v) {
    if (!first) st.Write(st.sharp_v ? ", " : " ");
    first = false;
    FormatAny(st, static_cast<const ElemOf<T>&>(e));
  }
  st.Write(st.sharp_v ? '}' : ']');
}

template <typename T>
void FormatMap(FmtState& st, const T& m) {
  using Entry = typename T::value_type;
  std::vector<const Entry*> entries;
  entries.reserve(m.size());
  for (const auto& e : m) entries.push_back(&e);
  if constexpr (requires(const typename T::key_type& a) { a < a; }) {
    // Unordered maps print in key order too, so lines compare across runs.
    if constexpr (!requires { typename T::key_compare; }) {
      std::sort(entries.begin(), entries.end(),
                [](const Entry* a, const Entry* b) { return a->first < b->first; });
    }
  }
  if (st.sharp_v) {
    st.Write(TypeName<T>());
    st.Write('{');
  } else {
    st.Write("map[");
  }
  bool first = true;
  for (const Entry* e : entries) {
    if (!first) st.Write(st.sharp_v ? ", " : " ");
    first = false;
    FormatAny(st, e->first);
    st.Write(':');
    FormatAny(st, e->second);
  }
  st.Write(st.sharp_v ? '}' : ']');
}

template <typename T>
void FormatAny(FmtState& st, const T& v) {
  using U = std::remove_cvref_t<T>;
  if constexpr (HasFormatValue<U>) {
    FormatValue(st, v);
  } else if constexpr (std::is_same_v<U, bool>) {
    FmtBool(st, v);
  } else if constexpr (std::is_integral_v<U>) {
    if constexpr (std::is_signed_v<U> && !std::is_same_v<U, char>) {
      FmtInt(st, static_cast<int64_t>(v), TypeName<U>());
    } else {
      FmtUint(st, static_cast<uint64_t>(static_cast<std::make_unsigned_t<U>>(v)), TypeName<U>());
    }
  } else if constexpr (std::is_enum_v<U>) {
    using I = std::underlying_type_t<U>;
    if constexpr (std::is_signed_v<I>) {
      FmtInt(st, static_cast<int64_t>(v), TypeName<U>());
    } else {
      FmtUint(st, static_cast<uint64_t>(v), TypeName<U>());
    }
  } else if constexpr (std::is_floating_point_v<U>) {
    FmtFloat(st, static_cast<double>(v), sizeof(U) == 4 ? 32 : 64, TypeName<U>());
  } else if constexpr (std::is_same_v<U, std::string> || std::is_same_v<U, std::string_view>) {
    FmtString(st, v, "string");
  } else if constexpr (std::is_same_v<U, const char*> || std::is_same_v<U, char*>) {
    if (v == nullptr) {
      FmtNil(st);
    } else {
      FmtString(st, std::string_view(v), "string");
    }
  } else if constexpr (std::is_array_v<U> && std::is_same_v<std::remove_extent_t<U>, char>) {
    size_t n = 0;
    while (n < std::extent_v<U> && v[n] != '\0') ++n;
    FmtString(st, std::string_view(v, n), "string");
  } else if constexpr (std::is_same_v<U, std::nullptr_t> || std::is_same_v<U, std::nullopt_t>) {
    FmtNil(st);
  } else if constexpr (PathLike<U>) {
    FmtStringer(st, v.string(), "path");
  } else if constexpr (std::is_same_v<U, Error>) {
    FmtError(st, v);
  } else if constexpr (std::is_base_of_v<std::exception, U>) {
    FmtStringer(st, v.what(), TypeName<U>());
  } else if constexpr (IsDuration<U>::value) {
    FmtDuration(st, std::chrono::duration_cast<Duration>(v), TypeName<U>());
  } else if constexpr (std::is_same_v<U, std::chrono::system_clock::time_point>) {
    FmtTime(st, v);
  } else if constexpr (IsOptional<U>::value) {
    if (v.has_value()) {
      FormatAny(st, *v);
    } else {
      FmtNil(st);
    }
  } else if constexpr (std::is_pointer_v<U>) {
    FmtPointer(st, static_cast<const void*>(v), TypeName<U>());
  } else if constexpr (MapLike<U>) {
    FormatMap(st, v);
  } else if constexpr (ByteRange<U>) {
    FmtBytes(st,
             std::string_view(reinterpret_cast<const char*>(std::data(v)), std::size(v)),
             TypeName<U>());
  } else if constexpr (Range<U>) {
    FormatList(st, v);
  } else if constexpr (HasStringMethod<U>) {
    FmtStringer(st, v.String(), TypeName<U>());
  } else {
    static_assert(sizeof(U) == 0,
                  "core::Sprintf cannot print this type: give it a FormatValue(core::FmtState&, "
                  "const T&) in its namespace (see core/format.h)");
  }
}

template <typename T>
void FormatThunk(FmtState& st, const void* p) {
  FormatAny(st, *static_cast<const T*>(p));
}

template <typename T>
Arg MakeArg(const T& v) {
  using U = std::remove_cvref_t<T>;
  Arg a{&v, &FormatThunk<T>, &TypeName<T>, 0, false, false, false};
  if constexpr (std::is_integral_v<U> && !std::is_same_v<U, bool>) {
    a.is_int = true;
    a.ival = static_cast<int64_t>(v);
  }
  if constexpr (StringLike<U> ||
                (std::is_array_v<U> && std::is_same_v<std::remove_extent_t<U>, char>)) {
    a.is_string = true;
  }
  if constexpr (std::is_same_v<U, std::nullptr_t> || std::is_same_v<U, std::nullopt_t>) {
    a.is_nil = true;
  }
  return a;
}

}  // namespace fmt_internal

// Appends the formatted text to out (saves a copy when building a larger text).
template <typename... A>
void AppendF(std::string& out, std::string_view format, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    fmt_internal::DoSprintf(out, format, nullptr, 0, nullptr);
  } else {
    const fmt_internal::Arg list[] = {fmt_internal::MakeArg(args)...};
    fmt_internal::DoSprintf(out, format, list, sizeof...(A), nullptr);
  }
}

template <typename... A>
std::string Sprintf(std::string_view format, const A&... args) {
  std::string out;
  out.reserve(format.size() + 16 * sizeof...(A));
  AppendF(out, format, args...);
  return out;
}

// Operands one after another, with a blank only between two neighbours of
// which neither is a text.
template <typename... A>
std::string Sprint(const A&... args) {
  std::string out;
  if constexpr (sizeof...(A) > 0) {
    out.reserve(16 * sizeof...(A));
    const fmt_internal::Arg list[] = {fmt_internal::MakeArg(args)...};
    fmt_internal::DoSprint(out, list, sizeof...(A), /*line=*/false);
  }
  return out;
}

// Operands separated by single blanks, then a newline.
template <typename... A>
std::string Sprintln(const A&... args) {
  std::string out;
  if constexpr (sizeof...(A) == 0) {
    out.push_back('\n');
  } else {
    out.reserve(16 * sizeof...(A));
    const fmt_internal::Arg list[] = {fmt_internal::MakeArg(args)...};
    fmt_internal::DoSprint(out, list, sizeof...(A), /*line=*/true);
  }
  return out;
}

// An Error with the formatted text. A core::Error argument under %w is written
// like %v and becomes the cause of the result, so Is and As see through it.
template <typename... A>
Error Errorf(std::string_view format, const A&... args) {
  std::string out;
  out.reserve(format.size() + 16 * sizeof...(A));
  const Error* wrapped = nullptr;
  if constexpr (sizeof...(A) == 0) {
    fmt_internal::DoSprintf(out, format, nullptr, 0, &wrapped);
  } else {
    const fmt_internal::Arg list[] = {fmt_internal::MakeArg(args)...};
    fmt_internal::DoSprintf(out, format, list, sizeof...(A), &wrapped);
  }
  if (wrapped != nullptr) return wrapped->WrapAs(std::move(out));
  return Error(std::move(out));
}

}  // namespace core
