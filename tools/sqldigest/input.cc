// input.cc: strict numbers and bounded statement reading for sqldigest.
#include "input.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

namespace sqldigest {

// One prefix at most is cut: "0x" alone is refused as empty, "0x0x10" stops at the second x, and
// "100000000" overflows 32 bits.
std::optional<uint32_t> ParseHex32(std::string_view s) {
  if (s.starts_with("0x") || s.starts_with("0X")) s.remove_prefix(2);
  uint32_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 16);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<int64_t> ParseCount(std::string_view s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  // from_chars takes a minus sign, so "-1" is refused only by the range check.
  if (s.empty() || ec != std::errc() || p != s.data() + s.size() || v < 0) return std::nullopt;
  return v;
}

bool ReadStatement(std::istream& in, char sep, size_t max, std::string* out,
                   std::optional<size_t>* too_long) {
  out->clear();
  too_long->reset();
  std::streambuf* sb = in.rdbuf();
  size_t n = 0;
  bool any = false;
  for (;;) {
    int c = sb->sbumpc();
    if (c == std::char_traits<char>::eof()) {
      // Reading the buffer directly leaves the stream's state alone, so the end is recorded by
      // hand.
      in.setstate(std::ios::eofbit);
      break;
    }
    // Set before the separator test, so an empty statement still returns true.
    any = true;
    if (static_cast<char>(c) == sep) break;
    ++n;
    if (n <= max) {
      out->push_back(static_cast<char>(c));
    } else if (!out->empty()) {
      // Over the limit: stop holding it, keep counting to the separator.
      std::string().swap(*out);
    }
  }
  if (n > max) *too_long = n;
  return any;
}

bool BlockReader::fill() {
  pos_ = end_ = 0;
  for (;;) {
    ssize_t n = ::read(fd_, buf_.data(), buf_.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) err_ = errno;
    if (n <= 0) return false;
    end_ = static_cast<size_t>(n);
    return true;
  }
}

bool BlockReader::Next(char sep, size_t max, std::string* out, std::optional<size_t>* too_long) {
  out->clear();
  too_long->reset();
  size_t n = 0;
  bool any = false;
  for (;;) {
    // After a failed read no other is tried: bytes already gathered are returned as a statement,
    // and the next call returns false.
    if (pos_ == end_ && (err_ != 0 || !fill())) break;
    const char* start = buf_.data() + pos_;
    auto* hit = static_cast<const char*>(std::memchr(start, sep, end_ - pos_));
    size_t chunk = (hit ? hit : buf_.data() + end_) - start;
    any = true;
    n += chunk;
    // With max 4 and chunks of 3 and 3 bytes, the second takes n to 6: the first is freed and 6
    // reported.
    if (n <= max) {
      out->append(start, chunk);
    } else if (!out->empty()) {
      std::string().swap(*out);  // over the limit: stop holding it
    }
    pos_ += chunk;
    if (hit) {
      // Without this step the next call would stop at the same separator again.
      ++pos_;
      break;
    }
  }
  if (n > max) *too_long = n;
  return any;
}

}  // namespace sqldigest
