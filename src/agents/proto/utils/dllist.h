// dllist.h: BasicList<T>, a doubly linked list whose nodes live in one array.
// Nodes are addressed by index; a free list recycles removed nodes (the most
// recently freed first). The array grows with the list's high-water mark, up
// to the capacity, rather than being allocated whole at creation: lists are
// sized for the worst case (thousands of entries) and most hold a handful, so
// memory follows use. Once grown, no operation allocates.
//
// The nodes in use form a circle: the front's prev is the back, the back's
// next the front. A free node has next == kNoIdx.
//
// Misuse (a free index where one in use is needed, pushing onto a full list)
// is a caller's bug and panics rather than corrupting the circle. No lock.
#pragma once

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "core/panic.h"

namespace agents::proto::utils {

using IdxType = uint32_t;
inline constexpr IdxType kNoIdx = 0xFFFFFFFFu;

template <typename T>
class BasicList {
 public:
  using ElemType = T;

  struct Forced {
    IdxType idx = kNoIdx;          // the new node
    IdxType evicted_idx = kNoIdx;  // kNoIdx when nothing was evicted
    T evicted{};
    bool operator==(const Forced&) const = default;
  };

  // Panics with "invalid list capacity" for 0.
  explicit BasicList(IdxType capacity) : capacity_(capacity) {
    if (capacity == 0) core::Panic("invalid list capacity");
  }

  // Empties the list; the grown array is kept for reuse.
  void Init() {
    node_.clear();
    freelist_.clear();
    first_ = kNoIdx;
    length_ = 0;
  }

  IdxType Len() const { return length_; }
  IdxType Cap() const { return capacity_; }
  int SpaceLeft() const { return static_cast<int>(capacity_ - length_); }
  bool IsEmpty() const { return length_ == 0; }
  bool IsFull() const { return length_ == capacity_; }

  IdxType PushBack(T v) {
    if (IsFull()) core::Panic("PushBack on a full list");
    if (length_ == node_.size()) grow();
    IdxType idx = freelist_[length_];
    node_[idx].val = std::move(v);
    if (length_ == 0) {
      node_[idx].prev = node_[idx].next = idx;
      first_ = idx;
    } else {
      linkBack(idx);
    }
    ++length_;
    return idx;
  }

  IdxType PushFront(T v) {
    if (IsFull()) core::Panic("PushFront on a full list");
    IdxType idx = PushBack(std::move(v));
    first_ = idx;  // the circle is unchanged: the new back becomes the front
    return idx;
  }

  // Pushes even when full, evicting the front first.
  Forced ForceBack(T v) {
    Forced f;
    if (IsFull()) {
      f.evicted_idx = first_;
      f.evicted = Remove(first_);
    }
    f.idx = PushBack(std::move(v));
    return f;
  }

  // Pushes even when full, evicting the back first.
  Forced ForceFront(T v) {
    Forced f;
    if (IsFull()) {
      f.evicted_idx = Back();
      f.evicted = Remove(f.evicted_idx);
    }
    f.idx = PushFront(std::move(v));
    return f;
  }

  void MoveToBack(IdxType idx) {
    checkInUse(idx, "MoveToBack with invalid idx");
    if (idx == Back()) return;
    if (idx == first_) {
      first_ = node_[idx].next;  // the old front becomes the back
      return;
    }
    unlink(idx);
    linkBack(idx);
  }

  void MoveToFront(IdxType idx) {
    checkInUse(idx, "MoveToFront with invalid idx");
    if (idx == first_) return;
    unlink(idx);
    linkBack(idx);
    first_ = idx;
  }

  IdxType Front() const { return first_; }
  IdxType Back() const { return first_ == kNoIdx ? kNoIdx : node_[first_].prev; }

  IdxType Next(IdxType idx) const {
    if (idx == kNoIdx) return kNoIdx;
    checkInUse(idx, "Next with invalid idx");
    IdxType n = node_[idx].next;
    return n == first_ ? kNoIdx : n;
  }

  IdxType Prev(IdxType idx) const {
    if (idx == kNoIdx || idx == first_) return kNoIdx;
    checkInUse(idx, "Prev with invalid idx");
    return node_[idx].prev;
  }

  const T& Get(IdxType idx) const {
    checkInUse(idx, "Get with invalid idx");
    return node_[idx].val;
  }

  T Remove(IdxType idx) {
    if (length_ == 0 || idx >= node_.size() || node_[idx].next == kNoIdx) {
      core::Panic("Remove and item not present");
    }
    --length_;
    freelist_[length_] = idx;
    if (length_ > 0) {
      IdxType next = node_[idx].next;
      unlink(idx);
      if (idx == first_) first_ = next;
    } else {
      first_ = kNoIdx;
    }
    node_[idx].next = kNoIdx;
    return node_[idx].val;  // left in the node, as removed nodes keep theirs
  }

  // The values front to back, then back to front: 2*Len() values, a check of
  // both directions of the circle.
  std::vector<T> GetAllElements() const {
    std::vector<T> out;
    out.reserve(2 * length_);
    IdxType i = first_;
    for (IdxType n = 0; n < length_; ++n) {
      if (node_[i].prev >= node_.size() || node_[i].next >= node_.size()) {
        core::Panic("GetAllElements with free idx");
      }
      out.push_back(node_[i].val);
      i = node_[i].next;
    }
    i = Back();
    for (IdxType n = 0; n < length_; ++n) {
      out.push_back(node_[i].val);
      i = node_[i].prev;
    }
    return out;
  }

 private:
  struct Node {
    T val{};
    IdxType prev = kNoIdx;
    IdxType next = kNoIdx;
  };

  void checkInUse(IdxType idx, const char* what) const {
    if (idx >= node_.size() || node_[idx].next == kNoIdx) core::Panic(what);
  }
  // Called when every node made so far is in use (and the list is not full):
  // the next node is a new one, at the index equal to the count made so far,
  // which is the index the whole-array free list would have handed out.
  // Capacity is reserved by doubling but never beyond the list's capacity.
  void grow() {
    if (node_.size() == node_.capacity()) {
      size_t want = std::max<size_t>(16, 2 * node_.capacity());
      want = std::min<size_t>(want, capacity_);
      node_.reserve(want);
      freelist_.reserve(want);
    }
    freelist_.push_back(static_cast<IdxType>(node_.size()));
    node_.emplace_back();
  }
  // Requires: the list is not empty and idx is not linked.
  void linkBack(IdxType idx) {
    IdxType b = node_[first_].prev;
    node_[idx].prev = b;
    node_[idx].next = first_;
    node_[b].next = idx;
    node_[first_].prev = idx;
  }
  void unlink(IdxType idx) {
    node_[node_[idx].prev].next = node_[idx].next;
    node_[node_[idx].next].prev = node_[idx].prev;
  }

  std::vector<Node> node_;         // the nodes made so far (the high-water mark)
  std::vector<IdxType> freelist_;  // [length_, node_.size()): free, most recently freed first
  IdxType first_ = kNoIdx;
  IdxType length_ = 0;
  IdxType capacity_;
};

}  // namespace agents::proto::utils
