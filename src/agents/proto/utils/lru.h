// lru.h: BasicLru<T>, a set of values in least-recently-used order over a
// BasicList and a map from value to node; pushing into a full set evicts the
// least recently used value. The back of the list is the most recent.
//
// No lock: an owner that shares a set between tasks guards it.
#pragma once

#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "agents/proto/utils/dllist.h"

namespace agents::proto::utils {

// The answer of Push: 0 added, 1 already present (refreshed), 2 added and the
// least recently used value evicted.
enum PushStatus : uint8_t { kAdded = 0, kRefreshed = 1, kEvicted = 2 };

template <typename T>
class BasicLru {
 public:
  struct Pushed {
    T evicted{};
    PushStatus status = kAdded;
    bool operator==(const Pushed&) const = default;
  };

  // Like the list, the map grows with use rather than being reserved for the
  // capacity up front.
  explicit BasicLru(IdxType capacity) : list_(capacity) {}

  void Init() {
    list_.Init();
    known_ = {};
  }

  // 64-bit, as the indexes reach past int: a set of 2^32 - 2 ids is not -2.
  int64_t Cap() const { return list_.Cap(); }
  int64_t Len() const { return list_.Len(); }
  bool Exists(const T& v) const { return known_.count(v) > 0; }

  bool Refresh(const T& v) {
    auto it = known_.find(v);
    if (it == known_.end()) return false;
    list_.MoveToBack(it->second);
    return true;
  }

  Pushed Push(const T& v) {
    auto it = known_.find(v);
    if (it != known_.end()) {
      list_.MoveToBack(it->second);
      return {T{}, kRefreshed};
    }
    auto f = list_.ForceBack(v);
    Pushed out;
    if (f.evicted_idx != kNoIdx) {
      known_.erase(f.evicted);
      out = {std::move(f.evicted), kEvicted};
    }
    known_[v] = f.idx;
    return out;
  }

  bool Evict(const T& v) {
    auto it = known_.find(v);
    if (it == known_.end()) return false;
    IdxType idx = it->second;
    known_.erase(it);
    list_.Remove(idx);
    return true;
  }

  // Values from most to least recently used, separated by single blanks.
  std::string String() const {
    std::string out;
    for (IdxType i = list_.Back(); i != kNoIdx; i = list_.Prev(i)) {
      if (!out.empty()) out += ' ';
      if constexpr (std::is_same_v<T, std::string>) {
        out += list_.Get(i);
      } else {
        out += std::to_string(list_.Get(i));
      }
    }
    return out;
  }

 private:
  BasicList<T> list_;
  std::unordered_map<T, IdxType> known_;
};

}  // namespace agents::proto::utils
