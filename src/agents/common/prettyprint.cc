// prettyprint.cc: the record printer's non-template pieces.
#include "agents/common/prettyprint.h"

namespace agents::common::pretty_internal {

std::string ownTextForm(std::string_view text) {
  std::string flat(text);
  std::replace(flat.begin(), flat.end(), '\n', ' ');
  return core::Sprintf("%q", flat);
}

}  // namespace agents::common::pretty_internal
