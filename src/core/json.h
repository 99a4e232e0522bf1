// json.h: how this system reads and writes JSON on nlohmann-json.
//
// Reading: Parse never throws; a syntax error is an Error value.
// Writing: ordered_json wherever member order is fixed; invalid UTF-8 in a text
// is written as U+FFFD, never thrown. The service's records have stricter rules
// of their own (member omission, id texts, escapes) and use their record writer.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "core/result.h"

namespace core {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// One JSON value; trailing bytes after it are an error when `allow_trailing`
// is false.
Result<Json> ParseJson(std::string_view text, bool allow_trailing = false);
Result<OrderedJson> ParseOrderedJson(std::string_view text, bool allow_trailing = false);

// Compact text; invalid UTF-8 replaced with U+FFFD.
std::string DumpJson(const Json& v);
std::string DumpJson(const OrderedJson& v);

}  // namespace core
