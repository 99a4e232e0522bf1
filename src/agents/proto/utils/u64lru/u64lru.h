// u64lru.h: the 64-bit member of the fixed-capacity LRU-set family (utils/lru.h).
#pragma once

#include <cstdint>
#include <string>

#include "agents/proto/utils/lru.h"

namespace agents::proto::utils::u64lru {

using IdxType = utils::IdxType;
inline constexpr IdxType kNoIdx = utils::kNoIdx;
using Lru = utils::BasicLru<uint64_t>;
using PushStatus = utils::PushStatus;

}  // namespace agents::proto::utils::u64lru
