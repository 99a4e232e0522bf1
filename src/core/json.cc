// json.cc: non-throwing JSON parse and replacing dump.
#include "core/json.h"

#include <string>
#include <unordered_map>
#include <vector>

namespace core {
namespace {

// The library's syntax-error text ends with the bytes of the token it was
// reading ("...; last read: '\"s3cr3t'"). The documents read here include
// configuration files with the API token, key files and credentials answers,
// so an unfinished or malformed string would put a secret into the error and
// from there into a log line: the error keeps the position and the reason only.
Error syntaxError(const std::exception& e) {
  std::string text = e.what();
  if (size_t cut = text.find("; last read: "); cut != std::string::npos) text.erase(cut);
  return Error(text);
}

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
    return syntaxError(e);
  }
}

// Builds an ordered value as the library's own parser does (a repeated key
// keeps its first place and takes its last value), but finds the members of
// a large object by a hash of their keys. The library's ordered map finds a
// key by walking every member before it, so reading an object of n members
// took n*n/2 key comparisons: a one-megabyte answer of short keys held a task
// for many seconds, and the largest answer a client reads, for hours.
class OrderedDomBuilder {
 public:
  explicit OrderedDomBuilder(OrderedJson& root) : root_(root) {}

  bool null() { return put(nullptr); }
  bool boolean(bool v) { return put(v); }
  bool number_integer(OrderedJson::number_integer_t v) { return put(v); }
  bool number_unsigned(OrderedJson::number_unsigned_t v) { return put(v); }
  bool number_float(OrderedJson::number_float_t v, const std::string&) { return put(v); }
  bool string(std::string& v) { return put(std::move(v)); }
  bool binary(OrderedJson::binary_t& v) { return put(OrderedJson::binary(std::move(v))); }
  bool start_object(std::size_t) {
    open_.push_back(Open{place(OrderedJson::object())});
    return true;
  }
  bool key(std::string& k) {
    Open& o = open_.back();
    // The ordered map is a vector of members underneath; its own [] takes
    // a key.
    Members& members = o.value->get_ref<OrderedJson::object_t&>();
    const size_t at = find(o, members, k);
    if (at == members.size()) members.emplace_back(std::move(k), nullptr);
    o.member = &members[at].second;
    return true;
  }
  bool end_object() {
    open_.pop_back();
    return true;
  }
  bool start_array(std::size_t) {
    open_.push_back(Open{place(OrderedJson::array())});
    return true;
  }
  bool end_array() {
    open_.pop_back();
    return true;
  }
  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& ex) {
    throw ex;
  }

 private:
  // An object or array being read. Its address holds while it is open:
  // only its own (open) container could move it, and that one gains no
  // element until this one is closed.
  struct Open {
    OrderedJson* value;
    std::unordered_map<std::string, size_t> index = {};  // object: key -> member
    OrderedJson* member = nullptr;                       // object: the member being read
  };

  // Objects this small are searched member by member, as the library does,
  // which costs less than indexing them (most answers are made of them); the
  // index is built when an object reaches this size.
  static constexpr size_t kIndexFrom = 16;
  using Members = OrderedJson::object_t::Container;

  // The member named k: its place, or members.size() for a new one.
  static size_t find(Open& o, const Members& members, const std::string& k) {
    if (o.index.empty()) {
      for (size_t i = 0; i < members.size(); ++i) {
        if (members[i].first == k) return i;
      }
      if (members.size() < kIndexFrom) return members.size();
      for (size_t i = 0; i < members.size(); ++i) o.index.emplace(members[i].first, i);
    }
    return o.index.try_emplace(k, members.size()).first->second;
  }

  OrderedJson* place(OrderedJson&& v) {
    if (open_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Open& o = open_.back();
    if (o.value->is_array()) {
      auto& items = o.value->get_ref<OrderedJson::array_t&>();
      items.push_back(std::move(v));
      return &items.back();
    }
    *o.member = std::move(v);
    return o.member;
  }
  bool put(OrderedJson&& v) {
    place(std::move(v));
    return true;
  }

  OrderedJson& root_;
  std::vector<Open> open_;
};

Result<OrderedJson> parseOrdered(std::string_view text, bool allow_trailing) {
  try {
    OrderedJson out;
    OrderedDomBuilder sax(out);
    // Strict: nothing but blanks may follow the value.
    OrderedJson::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json,
                           /*strict=*/!allow_trailing);
    return out;
  } catch (const std::exception& e) {
    return syntaxError(e);
  }
}

}  // namespace

Result<Json> ParseJson(std::string_view text, bool allow_trailing) {
  return parse<Json>(text, allow_trailing);
}
Result<OrderedJson> ParseOrderedJson(std::string_view text, bool allow_trailing) {
  return parseOrdered(text, allow_trailing);
}

std::string DumpJson(const Json& v) {
  return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}
std::string DumpJson(const OrderedJson& v) {
  return v.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace core
