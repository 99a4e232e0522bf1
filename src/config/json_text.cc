// json_text.cc: JSON values as option texts.
#include "config/json_text.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "core/format.h"

namespace config {
namespace {

void appendText(std::string& out, const core::Json& v, size_t depth) {
  if (depth > kMaxJsonDepth) {
    out += "<too deep>";
    return;
  }
  switch (v.type()) {
    case core::Json::value_t::string:
      out += v.get_ref<const std::string&>();
      break;
    case core::Json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      break;
    case core::Json::value_t::number_integer:
      out += core::FormatFloat(double(v.get<int64_t>()), 'g', -1);
      break;
    case core::Json::value_t::number_unsigned:
      out += core::FormatFloat(double(v.get<uint64_t>()), 'g', -1);
      break;
    case core::Json::value_t::number_float:
      out += core::FormatFloat(v.get<double>(), 'g', -1);
      break;
    case core::Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ' ';
        first = false;
        appendText(out, e, depth + 1);
      }
      out += ']';
      break;
    }
    case core::Json::value_t::object: {
      // core::Json keeps members in key order already.
      out += "map[";
      bool first = true;
      for (const auto& [k, e] : v.items()) {
        if (!first) out += ' ';
        first = false;
        out += k;
        out += ':';
        appendText(out, e, depth + 1);
      }
      out += ']';
      break;
    }
    default:
      out += "<nil>";
      break;
  }
}

}  // namespace

std::string JsonValueText(const core::Json& v) {
  std::string out;
  appendText(out, v, 0);
  return out;
}

size_t JsonDepth(const core::Json& v) {
  std::vector<std::pair<const core::Json*, size_t>> todo{{&v, 0}};
  size_t deepest = 0;
  while (!todo.empty()) {
    auto [j, d] = todo.back();
    todo.pop_back();
    if (!j->is_array() && !j->is_object()) continue;
    deepest = std::max(deepest, d + 1);
    for (const auto& e : *j) todo.emplace_back(&e, d + 1);
  }
  return deepest;
}

}  // namespace config
