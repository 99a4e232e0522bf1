// value_fuzz.cc: arbitrary field bytes through every decoder; a decoded time
// is formatted again. Decoders may fail, never read outside the value.
#include <cstddef>
#include <cstdint>
#include <string>

#include "pq/error.h"
#include "pq/value.h"

namespace {

// The first input byte picks an entry of this table and the second sets the format and session
// settings; the remaining bytes are decoded as one field, and the resulting value goes through the
// text and typed encoders.
constexpr uint32_t kOids[] = {16, 17, 18, 19, 20, 21, 23, 25, 114, 700, 701, 1043,
                              1082, 1083, 1114, 1184, 1266, 1700, 2950, 3802};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  static const sql::Location* berlin = sql::Location::Load("Europe/Berlin").value();
  uint32_t oid = kOids[data[0] % std::size(kOids)];
  int format = data[1] & 1;
  // Bits 1 and 2 vary independently of the format bit: 6 gives format 0, 90000 and Berlin.
  pq::ParameterStatus ps{(data[1] & 2) ? 90000 : 0, (data[1] & 4) ? berlin : nullptr};
  std::string_view body(reinterpret_cast<const char*>(data + 2), size - 2);
  sql::Value v;
  try {
    pq::Decode(ps, body, oid, format, &v);
  } catch (const pq::Failure&) {
    return 0;
  }
  if (auto* t = std::get_if<sql::Time>(&v)) {
    auto text = pq::FormatTimestamp(*t);
    (void)pq::ParseTimestamp(nullptr, text);
  }
  std::string out;
  // A Failure from the first call skips Encode and still ends the run normally.
  try {
    pq::AppendEncodedText(ps, &out, v);
    if (sql::KindOf(v) != sql::Kind::kNull) pq::Encode(ps, v, oid, &out);
  } catch (const pq::Failure&) {
  }
  return 0;
}
