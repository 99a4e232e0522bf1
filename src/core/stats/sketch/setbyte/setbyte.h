// setbyte.h: the seen-set sketch keyed by byte strings (their CRC-64/XZ).
//
//   auto seen = set::NewSketch(1'000'000);
//   if (setbyte::Update(*seen, "123:db:shop") == set::kDefinitelySeen) ...
#pragma once

#include <string_view>

#include "core/stats/sketch/set/set.h"
#include "core/stats/sketch/setbyte/crc64.h"

namespace core::stats::sketch::setbyte {

// Records Crc64(bytes) in the sketch and answers as set::Sketch::Update.
set::SeenCertainty Update(set::Sketch& sketch, std::string_view bytes);

}  // namespace core::stats::sketch::setbyte
