#pragma once
// The copy targets the preview source copies the engine's frames into and lends to the shell:
// at most `capacity` live targets of the current frame size, idle ones reused, lent ones kept
// under their frame sequence until given back, targets of an old size retired once idle.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "FrameReady.h"

namespace pexon_preview {

template <class Target>
class CopyTargetPool {
 public:
  using Create = std::function<std::unique_ptr<Target>(uint32_t width, uint32_t height)>;
  using Callback = std::function<bool(const FrameReady&)>;

  struct Entry {
    std::unique_ptr<Target> target;
    bool busy = false;
    bool retired = false;
  };

  // Forgets every lent frame, destroys every entry and starts over with `capacity`.
  void Reset(uint32_t capacity) {
    std::vector<Entry> doomed;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      lent_.clear();
      doomed.swap(entries_);
      width_ = 0;
      height_ = 0;
      capacity_ = capacity;
      ++generation_;
    }
  }

  // A target for a width x height frame, marked busy; null when every live target is busy and
  // the capacity is reached, or when `create` gives none.
  Target* Reserve(uint32_t width, uint32_t height, const Create& create) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (width != width_ || height != height_) {
      for (Entry& e : entries_) e.retired = true;
      width_ = width;
      height_ = height;
      ++generation_;
      DestroyRetiredIdleLocked();
    }
    uint32_t busy = 0;
    for (Entry& e : entries_) {
      if (e.retired) continue;
      if (!e.busy) {
        e.busy = true;
        return e.target.get();
      }
      ++busy;
    }
    if (busy >= capacity_) return nullptr;
    std::unique_ptr<Target> made = create(width, height);
    if (!made) return nullptr;
    entries_.push_back(Entry{std::move(made), true, false});
    return entries_.back().target.get();
  }

  // Records the frame as lent under its sequence, stamps the pool generation and offers it to
  // `callback` (outside the lock); a refused frame is given back at once.
  bool Lend(Target* target, FrameReady frame, const Callback& callback) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      lent_[frame.frame_seq] = target;
      frame.generation = generation_;
    }
    if (callback(frame)) return true;
    Return(frame.frame_seq);
    return false;
  }

  // 0: not lent; 1: given back; 2: given back and its target is retired.
  int Return(uint64_t frameSeq) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = lent_.find(frameSeq);
    if (it == lent_.end()) return 0;
    Target* target = it->second;
    lent_.erase(it);
    for (Entry& e : entries_) {
      if (e.target.get() != target) continue;
      e.busy = false;
      return e.retired ? 2 : 1;
    }
    return 1;
  }

  // A copy that did not happen: the target is idle again.
  void Unreserve(Target* target) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (Entry& e : entries_) {
      if (e.target.get() == target) e.busy = false;
    }
  }

  void DestroyRetiredIdle() {
    std::lock_guard<std::mutex> lock(mutex_);
    DestroyRetiredIdleLocked();
  }

  uint32_t Inflight() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return uint32_t(lent_.size());
  }
  uint64_t Generation() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return generation_;
  }
  size_t EntryCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_.size();
  }

 private:
  void DestroyRetiredIdleLocked() {
    std::erase_if(entries_, [](const Entry& e) { return e.retired && !e.busy; });
  }

  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
  std::unordered_map<uint64_t, Target*> lent_;
  uint32_t width_ = 0;
  uint32_t height_ = 0;
  uint32_t capacity_ = 0;
  uint64_t generation_ = 0;
};

}  // namespace pexon_preview
