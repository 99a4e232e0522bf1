// u64dllist.h: the 64-bit member of the fixed-capacity dllist family (utils/dllist.h).
#pragma once

#include <cstdint>
#include <string>

#include "agents/proto/utils/dllist.h"

namespace agents::proto::utils::u64dllist {

using IdxType = utils::IdxType;
inline constexpr IdxType kNoIdx = utils::kNoIdx;
using List = utils::BasicList<uint64_t>;

}  // namespace agents::proto::utils::u64dllist
