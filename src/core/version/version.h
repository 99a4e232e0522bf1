// version.h: Version, a "major.minor.patch" number with components 0..9999,
// parsed strictly (our own constants and helper-function versions) or
// leniently (a server's version text such as "13beta2" or "10.4devel").
//
// Versions compare by their zero-padded form, so 10.0.0 is above 9.6.0 even
// though the raw texts compare the other way.
#pragma once

#include <compare>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace core::version {

class Version {
 public:
  // 0.0.0.
  Version() = default;

  // Strict parse into this version; on error it is left unchanged.
  Status Set(std::string_view text);

  // The canonical "%d.%d.%d" text, without leading zeros.
  std::string String() const;
  // Each component zero-filled to `width` digits (4 when absent or below 1):
  // 9.6.0 gives 0009.0006.0000.
  std::string Padded(std::optional<int> width = std::nullopt) const;

  bool LessThan(const Version& o) const;
  bool GreaterThan(const Version& o) const;
  bool EqualTo(const Version& o) const;

  int Major() const { return c_[0]; }
  int Minor() const { return c_[1]; }
  int Patch() const { return c_[2]; }

 private:
  friend Result<Version> New(std::string_view);
  friend Result<Version> NewGeneric(std::string_view);
  int c_[3] = {0, 0, 0};
};

// Strict: exactly three "."-separated decimal integers (an optional sign is
// read, the value must fit 32 bits) in 0..9999. Error text:
// "invalid version string '<text>'".
Result<Version> New(std::string_view text);
// Lenient: the text is cut before its first byte that is neither a digit nor
// "."; of the rest, the first three parts at most are read as by New and a
// missing part is 0. Errors quote the cut text.
Result<Version> NewGeneric(std::string_view text);
// New of a constant, valid text; panics with the parse error otherwise.
Version Must(std::string_view text);

// -1, 0 or 1 by the padded texts.
int Compare(const Version& a, const Version& b);

inline bool operator==(const Version& a, const Version& b) { return Compare(a, b) == 0; }
inline std::strong_ordering operator<=>(const Version& a, const Version& b) {
  return Compare(a, b) <=> 0;
}

// Printed as its canonical text.
template <typename FmtState>
void FormatValue(FmtState& st, const Version& v) {
  st.Value(v.String());
}
inline const char* FormatTypeName(const Version*) { return "version.Version"; }

}  // namespace core::version
