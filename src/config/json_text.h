// json_text.h: the option text of a JSON value from a configuration file.
#pragma once

#include <string>

#include "core/json.h"

namespace config {

// A text unchanged; true/false; a number in the shortest text that reads back
// to the same 64-bit float, with an exponent from 1e+06 up and below 1e-04
// (so 1000000 is "1e+06", which integer options refuse); null "<nil>"; a list
// "[a b]"; an object "map[k:v]" with sorted keys. Elements follow the same rule.
// Values nested deeper than kMaxJsonDepth are written as "<too deep>" (the
// configuration reader refuses such files before converting anything).
std::string JsonValueText(const core::Json& v);

// How deeply a configuration file may nest lists and objects. Options are
// flat values and lists; anything near this is a broken or hostile file, and
// an unbounded depth would let one file exhaust the stack of the recursive
// conversion.
inline constexpr size_t kMaxJsonDepth = 64;

// The deepest nesting in v (a scalar is 0, [] is 1, [[1]] is 2), counted
// without recursion so that any depth can be measured.
size_t JsonDepth(const core::Json& v);

}  // namespace config
