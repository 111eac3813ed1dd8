#pragma once
// The scene timelines of recorded parts. A recording is made of parts, each its own file; a part
// that continues an earlier one must find the scene's videos where they stood at that part's start
// or end, so the parts join seamlessly. PartTimelines remembers, per part id, the timeline at the
// part's start and at its end, cues the scene at the moment the recording starts and rolls it.
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>

namespace pexon::recording {

struct PartEdge {
  enum class At : int { Start = 0, End = 1 };
  std::string partId;
  At at = At::Start;
};

struct PartOpening {
  std::string partId;                     // the new part
  std::optional<PartEdge> continueFrom;   // the earlier part and which end of it this one continues
};

template <typename Timeline, typename Cue>
class PartTimelines {
 public:
  // How the scene is reached: the timeline shown now; a cue that opens the shown scene at `from`
  // (null: as on entering it) given where it was left (`last`, may be null), ready to roll; and
  // rolling a cue.
  struct Scene {
    std::function<Timeline()> timeline;
    std::function<Cue(const Timeline* from, const Timeline* last)> cue;
    std::function<void(Cue)> roll;
  };

  struct Edges {
    Timeline start;
    std::optional<Timeline> end;
  };

  // What StartPart did: the part did not start (or started without cueing), a new part, a part
  // that continues one this engine recorded, or one that continues a part it did not record.
  enum Opened : int { NotStarted = 0, NewPart = 1, ContinuesKnown = 2, ContinuesUnknown = 3 };

  // Receives the function to call at the moment the recording begins; returns whether the part
  // started.
  using StartFn = std::function<bool(const std::function<void()>& onStarting)>;

  explicit PartTimelines(Scene scene) : scene_(std::move(scene)) { parts_.max_load_factor(1.0f); }

  // Starts a part through `start`, cueing its scene when the recording begins. The cue is rolled
  // whether or not the part started, also when `start` throws. The lock is held throughout, so
  // two starts never interleave their cues.
  int StartPart(const PartOpening& opening, const StartFn& start) {
    std::lock_guard<std::mutex> lock(mutex_);
    Opened opened = NotStarted;
    std::optional<Cue> cue;
    const std::function<void()> onStarting = [&] { cue.emplace(CueFrom(opening.continueFrom, opened)); };
    bool ok = false;
    try {
      ok = start(onStarting);
    } catch (...) {
      if (cue) Require(scene_.roll)(std::move(*cue));
      throw;
    }
    if (cue) Require(scene_.roll)(std::move(*cue));
    if (!ok) return NotStarted;
    if (!opening.continueFrom) parts_.clear();  // a new recording begins
    parts_.insert_or_assign(opening.partId, Edges{Require(scene_.timeline)(), std::nullopt});
    openPart_ = opening.partId;
    return opened;
  }

  // Ends the open part: its end is the timeline shown now. Nothing without an open part.
  void EndPart() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!openPart_) return;
    Timeline end = Require(scene_.timeline)();
    auto found = parts_.find(*openPart_);
    if (found == parts_.end()) {
      found = parts_.emplace(*openPart_, Edges{end, std::nullopt}).first;
    }
    found->second.end = end;
    last_ = std::move(end);
    openPart_.reset();
  }

  // The cue for a part opening from `continueFrom`; `opened` tells which kind of opening it is.
  // Called with the lock held.
  Cue CueFrom(const std::optional<PartEdge>& continueFrom, Opened& opened) {
    const Timeline* last = last_ ? &*last_ : nullptr;
    if (continueFrom) {
      const auto found = parts_.find(continueFrom->partId);
      if (found != parts_.end() && found->second.end) {
        opened = ContinuesKnown;
        const Edges& edges = found->second;
        const Timeline* from = continueFrom->at == PartEdge::At::End ? &*edges.end : &edges.start;
        return Require(scene_.cue)(from, &*edges.end);
      }
      opened = ContinuesUnknown;
      return Require(scene_.cue)(nullptr, last);
    }
    opened = NewPart;
    return Require(scene_.cue)(nullptr, last);
  }

 private:
  template <typename Fn>
  static const Fn& Require(const Fn& fn) {
    if (!fn) throw std::logic_error("PartTimelines: a scene function is missing");
    return fn;
  }

  Scene scene_;
  std::mutex mutex_;
  std::unordered_map<std::string, Edges> parts_;
  std::optional<std::string> openPart_;
  std::optional<Timeline> last_;
};

}  // namespace pexon::recording
