// stringdllist.h: the text member of the fixed-capacity dllist family (utils/dllist.h).
#pragma once

#include <cstdint>
#include <string>

#include "agents/proto/utils/dllist.h"

namespace agents::proto::utils::stringdllist {

using IdxType = utils::IdxType;
inline constexpr IdxType kNoIdx = utils::kNoIdx;
using List = utils::BasicList<std::string>;

}  // namespace agents::proto::utils::stringdllist
