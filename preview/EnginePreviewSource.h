#pragma once
// Attaches to one running engine by its process id and turns its preview publications into frames
// of the caller's own: waits on the engine's frame semaphore, reads the notify header under its
// sequence lock, fetches the engine's surface trio when its generation changes, copies the
// published slot on the GPU into a pool surface and lends that surface to a frame callback.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "FrameReady.h"

namespace pexon::preview {

// One publication as read from the notify header.
struct Publication {
  uint32_t generation = 0;
  uint32_t slot = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t flags = 0;
  uint64_t sequence = 0;
};

}  // namespace pexon::preview

namespace pexon_preview {

struct SourceOptions {
  uint32_t engine_pid = 0;
  uint32_t pool_size = 4;
  std::string session_id;
};

struct SourceStats {
  uint64_t wakes = 0;
  uint64_t seqlockFailures = 0;
  uint64_t hiddenWakes = 0;
  uint64_t duplicateWakes = 0;
  uint64_t trioRefreshes = 0;
  uint64_t trioOpenFailures = 0;
  uint64_t poolExhaustedDrops = 0;
  uint64_t acquireTimeouts = 0;
  uint64_t copyFailures = 0;
  uint64_t deviceLost = 0;
  uint64_t sinkRejected = 0;
  uint64_t delivered = 0;
  uint64_t released = 0;
  uint64_t discarded = 0;
  uint32_t inflight = 0;
  double copyUsTotal = 0;
  double copyUsMax = 0;
  std::string gpu;
  std::string lastError;
};

using FrameCallback = std::function<bool(const FrameReady&)>;

class EnginePreviewSource {
 public:
  EnginePreviewSource();
  ~EnginePreviewSource();
  EnginePreviewSource(const EnginePreviewSource&) = delete;
  EnginePreviewSource& operator=(const EnginePreviewSource&) = delete;

  // Attaches and starts the notify thread; false with the reason in `error`.
  bool Start(const SourceOptions& options, FrameCallback callback, std::string* error);
  void Stop();
  // A lent frame given back after the shell is done with it.
  bool Release(uint64_t frameSeq);
  // A lent frame given back that never reached the shell.
  bool Discard(uint64_t frameSeq);
  SourceStats Stats() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Reads the notify header: 0 consistent, 1 the writer stayed busy through every attempt, 2 not a
// PXNP v4 header or a slot out of range (fields filled only for the latter).
int ReadHeader(const void* block, pexon::preview::Publication* out);

}  // namespace pexon_preview
