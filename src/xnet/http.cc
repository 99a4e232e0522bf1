// http.cc: header fields, in-memory bodies and request construction.
#include "xnet/http.h"

#include <cstring>

#include "core/ascii.h"
#include "core/format.h"

namespace xnet {
namespace {

// Keeps header fields as an ordered list, serves in-memory bodies and builds checked requests.
// Header stores names in canonical form but compares them without letter case, and Add accepts
// whatever it is given; Check is the separate step that finds fields unfit to send. NewRequest
// validates method and URL before it fills a Request, and SetBody then ties the body to its
// length.
bool isTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  // strchr also finds the terminating NUL of its list, so NUL has to be ruled out separately.
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != '\0';
}

bool sameName(std::string_view a, std::string_view b) { return core::EqualFoldAscii(a, b); }

}  // namespace

std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  // A first pass looks for non-token characters before anything is changed, so such a name comes
  // back whole. Otherwise "x-request-ID" becomes "X-Request-Id".
  for (char c : out) {
    if (!isTokenChar(c)) return out;
  }
  bool upper = true;
  for (char& c : out) {
    c = upper ? core::AsciiUpper(c) : core::AsciiLower(c);
    upper = c == '-';
  }
  return out;
}

core::Status Header::Check() const {
  for (const auto& [name, value] : fields_) {
    bool token = !name.empty();
    for (char c : name) token &= isTokenChar(c);
    if (!token) return core::Error("net/http: invalid header field name " + core::Quote(name));
    // The length 3 is given because the set contains a NUL, which would otherwise end the literal
    // after CR and LF.
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return core::Error("net/http: invalid header field value for " + core::Quote(name));
    }
  }
  return core::Ok();
}

void Header::Add(std::string_view name, std::string_view value) {
  fields_.emplace_back(CanonicalHeaderKey(name), std::string(value));
}

void Header::Set(std::string_view name, std::string_view value) {
  // Deleting first removes all values of the name, and the new field goes to the end of the list,
  // not to the old position.
  Del(name);
  Add(name, value);
}

void Header::Del(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return sameName(f.first, name); });
}

std::string Header::Get(std::string_view name) const {
  for (const auto& f : fields_) {
    if (sameName(f.first, name)) return f.second;
  }
  return "";
}

// Tells a field with an empty value from an absent one, which Get cannot.
bool Header::Has(std::string_view name) const {
  for (const auto& f : fields_) {
    if (sameName(f.first, name)) return true;
  }
  return false;
}

std::vector<std::string> Header::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& f : fields_) {
    if (sameName(f.first, name)) out.push_back(f.second);
  }
  return out;
}

core::Result<size_t> StringBody::Read(char* p, size_t n) {
  // off_ never passes the size, so the subtraction cannot wrap. With 10 bytes held and 8 read, a
  // request for 4 gives 2, and the next gives 0 as the end.
  size_t k = std::min(n, data_.size() - off_);
  std::memcpy(p, data_.data() + off_, k);
  off_ += k;
  return k;
}

void Request::SetBody(std::string data) {
  // The size is taken before the move, which leaves data unspecified.
  content_length = static_cast<int64_t>(data.size());
  body = std::make_shared<StringBody>(std::move(data));
}

core::Result<Request> NewRequest(const core::Context& ctx, std::string_view method,
                                 std::string_view url) {
  if (method.empty()) method = "GET";
  for (char c : method) {
    if (!isTokenChar(c)) return core::Error("net/http: invalid method " + core::Quote(method));
  }
  auto u = base::ParseURL(url);
  if (!u) return u.error();
  if (u->scheme != "http" && u->scheme != "https") {
    return core::Error("unsupported protocol scheme " + core::Quote(u->scheme));
  }
  if (u->host.empty()) return core::Error("http: no Host in request URL");
  Request r;
  r.method = std::string(method);
  r.url = std::move(*u);
  r.ctx = ctx;
  return r;
}

}  // namespace xnet
