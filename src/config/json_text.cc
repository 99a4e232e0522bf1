// json_text.cc: JSON values as option texts.
#include "config/json_text.h"

#include "core/format.h"

namespace config {
namespace {

void appendText(std::string& out, const core::Json& v) {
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
        appendText(out, e);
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
        appendText(out, e);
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
  appendText(out, v);
  return out;
}

}  // namespace config
