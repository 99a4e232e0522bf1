// stringlru.h: the text member of the fixed-capacity LRU-set family (utils/lru.h).
#pragma once

#include <cstdint>
#include <string>

#include "agents/proto/utils/lru.h"

namespace agents::proto::utils::stringlru {

using IdxType = utils::IdxType;
inline constexpr IdxType kNoIdx = utils::kNoIdx;
using Lru = utils::BasicLru<std::string>;
using PushStatus = utils::PushStatus;

}  // namespace agents::proto::utils::stringlru
