// trilean.cc: Trilean's text form.
#include "agents/common/trilean.h"

namespace agents::common {

// Maps the stored byte to a fixed literal; the constructor accepts any uint8_t, so Trilean(7)
// reads "invalid".
std::string_view Trilean::String() const {
  switch (v_) {
    case kUninitialized: return "uninitialized";
    case kUnknown: return "unknown";
    case kFalse: return "false";
    case kTrue: return "true";
    default: return "invalid";
  }
}

}  // namespace agents::common
