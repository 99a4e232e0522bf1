// json_text.h: the option text of a JSON value from a configuration file.
#pragma once

#include <string>

#include "core/json.h"

namespace config {

// A text unchanged; true/false; a number in the shortest text that reads back
// to the same 64-bit float, with an exponent from 1e+06 up and below 1e-04
// (so 1000000 is "1e+06", which integer options refuse); null "<nil>"; a list
// "[a b]"; an object "map[k:v]" with sorted keys. Elements follow the same rule.
std::string JsonValueText(const core::Json& v);

}  // namespace config
