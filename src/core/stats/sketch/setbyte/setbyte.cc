// setbyte.cc: byte keys for the seen set.
#include "core/stats/sketch/setbyte/setbyte.h"

namespace core::stats::sketch::setbyte {

set::SeenCertainty Update(set::Sketch& sketch, std::string_view bytes) {
  return sketch.Update(Crc64(bytes));
}

}  // namespace core::stats::sketch::setbyte
