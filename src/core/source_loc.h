// source_loc.h: the position of a calling line, taken through a default
// argument. std::source_location would do, but clang 14 (used for the fuzz
// builds) cannot compile it against this standard library; the builtins work in
// both compilers.
#pragma once

namespace core {

struct SourceLoc {
  static constexpr SourceLoc current(const char* file = __builtin_FILE(),
                                     unsigned line = __builtin_LINE()) noexcept {
    SourceLoc l;
    l.file_ = file;
    l.line_ = line;
    return l;
  }
  constexpr const char* file_name() const noexcept { return file_; }
  constexpr unsigned line() const noexcept { return line_; }

 private:
  const char* file_ = "";
  unsigned line_ = 0;
};

}  // namespace core
