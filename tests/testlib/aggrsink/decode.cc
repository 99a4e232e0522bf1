// decode.cc: the strict protocol readers.
#include "testlib/aggrsink/decode.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <limits>

#include "core/format.h"

namespace testlib::aggrsink {

namespace {

// Turns one received datagram into a list of Metric values, or into an error naming the first
// thing that breaks the format. DecodeBinary walks a big-endian frame with an offset, checking the
// remaining bytes before it reads a point; DecodeText first checks where the datagram was cut,
// then hands each line to parseLine, which passes the number to parsePlain. Both readers are all
// or nothing: one bad point or line discards the metrics already read. Nothing is shared between
// calls.
constexpr size_t kLimit = 508;

// Has no bounds check, so callers make sure that off + n stays within b. The cast matters where
// char is signed: byte 0xFF would otherwise widen to all ones and spoil the higher bytes. Bytes 01
// 02 give 0x0102 = 258.
uint64_t getBE(std::string_view b, size_t off, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | static_cast<uint8_t>(b[off + i]);
  return v;
}

bool validType(char t) { return t == 'c' || t == 'd' || t == 'g' || t == 't'; }

// Plain decimal: -?digits(.digits)?, or NaN / +Inf / -Inf.
bool parsePlain(std::string_view s, double* out) {
  if (s == "NaN") return *out = std::numeric_limits<double>::quiet_NaN(), true;
  if (s == "+Inf") return *out = std::numeric_limits<double>::infinity(), true;
  if (s == "-Inf") return *out = -std::numeric_limits<double>::infinity(), true;
  size_t i = 0;
  if (i < s.size() && s[i] == '-') ++i;
  size_t digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  if (digits == 0) return false;
  if (i < s.size() && s[i] == '.') {
    ++i;
    size_t frac = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++frac;
    if (frac == 0) return false;
  }
  if (i != s.size()) return false;
  auto r = std::from_chars(s.data(), s.data() + s.size(), *out, std::chars_format::fixed);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return false;
  // The shortest text that reads back as the same value, and no other:
  // "2.50", "03" or "1.0" are refused.
  char shortest[512];
  // Fixed notation of a double can run past 300 characters, as 1e308 does, hence the large buffer.
  auto w = std::to_chars(shortest, shortest + sizeof shortest, *out, std::chars_format::fixed);
  return w.ec == std::errc() && std::string_view(shortest, w.ptr - shortest) == s;
}

core::Result<Metric> parseLine(std::string_view line) {
  std::vector<std::string_view> f;
  size_t start = 0;
  // Runs one step past the end so that the last field is closed as well. A leading, trailing or
  // doubled space makes i equal start and is refused, as is an empty line.
  for (size_t i = 0; i <= line.size(); ++i) {
    if (i == line.size() || line[i] == ' ') {
      if (i == start) return core::Error(core::Sprintf("empty field in line %q", line));
      f.push_back(line.substr(start, i - start));
      start = i + 1;
    }
  }
  if (f.size() != 3 && f.size() != 4) return core::Error(core::Sprintf("line %q: want 3 or 4 fields", line));
  Metric m;
  size_t k = 0;
  if (f.size() == 4) {
    auto r = std::from_chars(f[0].data(), f[0].data() + f[0].size(), m.host);
    // The pointer check refuses trailing text such as "12x", and the leading-zero check also
    // refuses host 0 itself.
    if (r.ec != std::errc() || r.ptr != f[0].data() + f[0].size() || f[0][0] == '0') {
      return core::Error(core::Sprintf("line %q: bad host id", line));
    }
    k = 1;
  }
  m.name = std::string(f[k]);
  std::string_view type = f[k + 2];
  if (type.size() != 1 || !validType(type[0])) return core::Error(core::Sprintf("line %q: bad type", line));
  m.type = type[0];
  std::string_view value = f[k + 1];
  if (m.type == 't') {
    if (value.size() < 2 || value.substr(value.size() - 2) != "us") {
      return core::Error(core::Sprintf("line %q: a 't' value ends in us", line));
    }
    value.remove_suffix(2);
  }
  if (!parsePlain(value, &m.value)) return core::Error(core::Sprintf("line %q: bad value", line));
  return m;
}

}  // namespace

core::Result<std::vector<Metric>> DecodeBinary(std::string_view d, size_t max_size) {
  if (d.size() < 16) return core::Error(core::Sprintf("frame of %d bytes: shorter than its header", d.size()));
  if (d.size() > max_size) return core::Error(core::Sprintf("frame of %d bytes: over %d", d.size(), max_size));
  size_t len = getBE(d, 0, 2);
  if (len != d.size()) return core::Error(core::Sprintf("length prefix %d, datagram %d bytes", len, d.size()));
  size_t count = getBE(d, 2, 2);
  uint64_t host = getBE(d, 4, 8);
  uint32_t second = static_cast<uint32_t>(getBE(d, 12, 4));
  std::vector<Metric> out;
  size_t off = 16;
  // Each point takes 10 fixed bytes (value 8, type 1, name length 1) plus its name: one point
  // named "cpu" makes a frame of 16 + 13 = 29 bytes.
  while (off < d.size()) {
    if (d.size() - off < 10) return core::Error(core::Sprintf("point at %d: truncated header", off));
    Metric m;
    m.host = host;
    m.second = second;
    m.value = std::bit_cast<double>(getBE(d, off, 8));
    m.type = d[off + 8];
    if (!validType(m.type)) return core::Error(core::Sprintf("point at %d: bad type %q", off, std::string(1, m.type)));
    size_t n = static_cast<uint8_t>(d[off + 9]);
    // The check above guarantees 10 bytes left, so this subtraction cannot wrap.
    if (d.size() - off - 10 < n) return core::Error(core::Sprintf("point at %d: name past the end", off));
    m.name = std::string(d.substr(off + 10, n));
    off += 10 + n;
    out.push_back(std::move(m));
  }
  if (out.size() != count) return core::Error(core::Sprintf("count %d, %d points", count, out.size()));
  if (count == 0) return core::Error("frame without points");
  return out;
}

core::Result<std::vector<Metric>> DecodeText(std::string_view d) {
  if (d.empty()) return core::Error("empty datagram");
  bool ends_nl = d.back() == '\n';
  std::string_view body = ends_nl ? d.substr(0, d.size() - 1) : d;
  if (ends_nl && d.size() > kLimit) {
    return core::Error(core::Sprintf("datagram of %d bytes ends in a newline: over %d", d.size(), kLimit));
  }
  if (!ends_nl) {
    // prefix counts the bytes before the last line, newline included. 500 bytes of whole lines
    // plus a 20-byte last line pass; a prefix of 509 is refused because the limit was passed
    // before that line began.
    size_t last = body.rfind('\n');
    size_t prefix = last == std::string_view::npos ? 0 : last + 1;
    if (d.size() < kLimit || prefix > kLimit) {
      return core::Error(core::Sprintf("datagram of %d bytes without a final newline was cut wrongly", d.size()));
    }
  }
  std::vector<Metric> out;
  size_t start = 0;
  for (size_t i = 0; i <= body.size(); ++i) {
    if (i == body.size() || body[i] == '\n') {
      auto m = parseLine(body.substr(start, i - start));
      if (!m) return m.error();
      out.push_back(std::move(*m));
      start = i + 1;
    }
  }
  return out;
}

}  // namespace testlib::aggrsink
