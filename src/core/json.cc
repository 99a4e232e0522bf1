// json.cc: non-throwing JSON parse and replacing dump.
#include "core/json.h"

namespace core {
namespace {

template <typename J>
Result<J> parse(std::string_view text, bool allow_trailing) {
  try {
    if (!allow_trailing) return J::parse(text.begin(), text.end());
    // A non-strict SAX parse stops after the first complete value.
    J out;
    nlohmann::detail::json_sax_dom_parser<J> sax(out, /*allow_exceptions=*/true);
    J::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json,
                 /*strict=*/false);
    return out;
  } catch (const std::exception& e) {
    return Error(e.what());
  }
}

}  // namespace

Result<Json> ParseJson(std::string_view text, bool allow_trailing) {
  return parse<Json>(text, allow_trailing);
}
Result<OrderedJson> ParseOrderedJson(std::string_view text, bool allow_trailing) {
  return parse<OrderedJson>(text, allow_trailing);
}

std::string DumpJson(const Json& v) {
  return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}
std::string DumpJson(const OrderedJson& v) {
  return v.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace core
