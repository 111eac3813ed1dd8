/*
 * Every call into the wrapped camera runs on one worker thread, which is fed a queue of Asked
 * requests under `lock_`. Callers count each request in askedCount_. The worker pops one request
 * at a time, serves it without the lock and counts it in answeredCount_, so askedCount_ minus
 * answeredCount_ is always the number of requests queued or in flight. Frame buffers move from the
 * spare list to the queue to the worker and back. Each frame's result waits in written_ until
 * TakeWritten collects it.
 */
#include "output/VCamWriteThread.h"

#include <cstring>
#include <exception>
#include <stdexcept>
#include <utility>

#include <nlohmann/json.hpp>

#include "logging/Log.h"
#include "platform/Threads.h"

VCamWriteThread::VCamWriteThread(std::unique_ptr<IVirtualCamWriter> camera, pexon::platform::Clock& clock)
    : camera_(std::move(camera)), clock_(clock) {
  // A null camera is refused before the worker starts, so Run and Answer call camera_ without
  // checks.
  if (!camera_) throw std::invalid_argument("VCamWriteThread needs a camera");
  thread_ = std::thread([this] { Run(); });
}

VCamWriteThread::~VCamWriteThread() {
  try {
    Asked close;
    close.kind = Asked::kClose;
    // Close goes through the queue and is waited for, so every request queued ahead of it is
    // served first.
    AskAndWait(std::move(close));
  } catch (...) {
    // If queuing or waiting throws, the program ends rather than leaving the destructor with the
    // worker still joinable.
    std::terminate();
  }
  {
    std::lock_guard guard(lock_);
    // With stopping_ set, the worker still drains anything queued or flagged, and it returns only
    // once nothing is left.
    stopping_ = true;
    wake_.notify_all();
  }
  // The thread is joined before the containers and the camera are destroyed, because the worker
  // uses them until it returns.
  thread_.join();
  written_.clear();
  spareFrames_.clear();
  requests_.clear();
  camera_.reset();
}

bool VCamWriteThread::AskAndWait(Asked asked) {
  std::unique_lock guard(lock_);
  requests_.push_back(std::move(asked));
  // The ticket is this request's count among all requests. The queue is first in, first out, so
  // once that many requests are answered, every request ahead of this one has been served.
  const std::uint64_t ticket = ++askedCount_;
  wake_.notify_all();
  answered_.wait(guard, [&] { return answeredCount_ >= ticket; });
  return lastAnswer_;
}

bool VCamWriteThread::Create(std::uint32_t width, std::uint32_t height, std::int32_t fps) {
  // WriteFrame and WriteNv12Frame size their buffers from these values from now on, and both
  // return Inactive while either value is 0.
  width_.store(width);
  height_.store(height);
  Asked asked;
  asked.kind = Asked::kCreate;
  asked.width = width;
  asked.height = height;
  asked.fps = fps;
  return AskAndWait(std::move(asked));
}

// Unlike Create, this does not wait: it always returns true, and Answer drops the camera's own
// answer to the resize.
bool VCamWriteThread::Resize(std::uint32_t width, std::uint32_t height, std::int32_t fps) {
  width_.store(width);
  height_.store(height);
  {
    std::lock_guard guard(lock_);
    Asked asked;
    asked.kind = Asked::kResize;
    asked.width = width;
    asked.height = height;
    asked.fps = fps;
    requests_.push_back(std::move(asked));
    ++askedCount_;
  }
  wake_.notify_all();
  return true;
}

void VCamWriteThread::Close() {
  Asked asked;
  asked.kind = Asked::kClose;
  AskAndWait(std::move(asked));
}

// QueueFrame and StopSending both remove a waiting frame before queuing, so at most one frame
// request is ever queued.
VCamWriteThread::Queue::iterator VCamWriteThread::FrameWaiting() {
  for (auto it = requests_.begin(); it != requests_.end(); ++it) {
    if (it->kind == Asked::kFrame) return it;
  }
  return requests_.end();
}

void VCamWriteThread::StopSending() {
  {
    std::lock_guard guard(lock_);
    // A frame dropped here gets no Written entry, unlike one replaced in QueueFrame, so
    // TakeWritten never reports it.
    const auto waiting = FrameWaiting();
    if (waiting != requests_.end()) {
      // The stop takes over the dropped frame's ticket; the frame is never written.
      spareFrames_.push_back(std::move(waiting->frame));
      requests_.erase(waiting);
    } else {
      ++askedCount_;
    }
    Asked asked;
    asked.kind = Asked::kStopSending;
    requests_.push_back(std::move(asked));
  }
  wake_.notify_all();
}

// This sets a flag instead of queuing a request, so any number of calls made before the worker
// wakes cause one camera call.
void VCamWriteThread::MaybeReconnect() {
  std::lock_guard guard(lock_);
  reconnectWanted_ = true;
  wake_.notify_all();
}

void VCamWriteThread::RefreshConsumersThrottled() {
  std::lock_guard guard(lock_);
  refreshWanted_ = true;
  wake_.notify_all();
}

// Reused buffers keep their capacity, so a later resize of `bytes` allocates only when a frame
// grows.
std::unique_ptr<VCamWriteThread::Frame> VCamWriteThread::SpareFrame() {
  if (spareFrames_.empty()) return std::make_unique<Frame>();
  std::unique_ptr<Frame> frame = std::move(spareFrames_.back());
  spareFrames_.pop_back();
  return frame;
}

void VCamWriteThread::QueueFrame(std::unique_ptr<Frame> frame) {
  const auto waiting = FrameWaiting();
  if (waiting != requests_.end()) {
    // The replaced frame is recorded now as CameraBusy under its own timestamp, so it still shows
    // up in TakeWritten.
    written_.push_back(Written{VCamWrite::CameraBusy, waiting->frame->timestamp, clock_.NowUs()});
    spareFrames_.push_back(std::move(waiting->frame));
    requests_.erase(waiting);  // the new frame takes over its ticket
  } else {
    ++askedCount_;
  }
  Asked asked;
  asked.kind = Asked::kFrame;
  asked.frame = std::move(frame);
  requests_.push_back(std::move(asked));
  wake_.notify_all();
}

VCamWrite VCamWriteThread::WriteFrame(const std::uint8_t* pixels, pexon::PixelOrder order,
                                      std::int64_t timestampUs) {
  const std::uint32_t width = width_.load();
  const std::uint32_t height = height_.load();
  if (width == 0 || height == 0 || pixels == nullptr) return VCamWrite::Inactive;
  // Rows must be packed with no padding, because one block of width x height x 4 bytes is copied;
  // for example, 1920 x 1080 gives 8,294,400 bytes.
  const std::size_t size = std::size_t(width) * height * 4;
  std::unique_ptr<Frame> frame;
  {
    std::lock_guard guard(lock_);
    frame = SpareFrame();
  }
  // The copy happens outside the lock so the worker is never held up by it.
  frame->bytes.resize(size);
  std::memcpy(frame->bytes.data(), pixels, size);
  frame->nv12 = false;
  frame->order = order;
  frame->width = width;
  frame->height = height;
  frame->timestamp = timestampUs;
  std::lock_guard guard(lock_);
  QueueFrame(std::move(frame));
  // Queued only means the frame was accepted; the camera's result arrives later through
  // TakeWritten.
  return VCamWrite::Queued;
}

VCamWrite VCamWriteThread::WriteNv12Frame(const Nv12Fill& fill, std::int64_t timestampUs) {
  const std::uint32_t width = width_.load();
  const std::uint32_t height = height_.load();
  if (width == 0 || height == 0) return VCamWrite::Inactive;
  std::unique_ptr<Frame> frame;
  {
    std::lock_guard guard(lock_);
    frame = SpareFrame();
  }
  // NV12 is a full-size luma plane followed by a half-size chroma plane; for example, 1920 x 1080
  // gives 2,073,600 + 1,036,800 = 3,110,400 bytes.
  frame->bytes.resize(std::size_t(width) * height * 3 / 2);
  frame->nv12 = true;
  frame->width = width;
  frame->height = height;
  frame->timestamp = timestampUs;
  // An empty fill counts as a refusal. A refused frame is never queued and gets no Written entry,
  // and its buffer goes back for reuse.
  const bool filled = fill && fill(frame->bytes.data(), width, height);
  std::lock_guard guard(lock_);
  if (!filled) {
    spareFrames_.push_back(std::move(frame));
    return VCamWrite::WrongSize;
  }
  QueueFrame(std::move(frame));
  return VCamWrite::Queued;
}

std::vector<IVirtualCamWriter::Written> VCamWriteThread::TakeWritten() {
  std::lock_guard guard(lock_);
  std::vector<Written> taken;
  // The swap hands over every recorded result, oldest first, and leaves written_ empty in one
  // step.
  taken.swap(written_);
  return taken;
}

nlohmann::json VCamWriteThread::Consumers() const { return camera_->Consumers(); }
nlohmann::json VCamWriteThread::VCamError() const { return camera_->VCamError(); }

VCamWrite VCamWriteThread::Answer(Asked& asked) {
  switch (asked.kind) {
    case Asked::kCreate: {
      {
        std::lock_guard guard(lock_);
        // lastAnswer_ is cleared before the call, so a Create that throws leaves it false. Run
        // still counts that request as answered, so AskAndWait returns false instead of hanging.
        lastAnswer_ = false;
      }
      const bool created = camera_->Create(asked.width, asked.height, asked.fps);
      std::lock_guard guard(lock_);
      lastAnswer_ = created;
      return VCamWrite::Inactive;
    }
    case Asked::kFrame: {
      Frame& frame = *asked.frame;
      if (frame.nv12) {
        return camera_->WriteNv12Frame(
            [&frame](std::uint8_t* destination, std::uint32_t width, std::uint32_t height) {
              // The fill refuses when the camera asks for a size other than the one the frame was
              // made at, such as a 1280 x 720 frame reaching a camera already resized to 1920 x
              // 1080.
              if (width != frame.width || height != frame.height) return false;
              std::memcpy(destination, frame.bytes.data(), frame.bytes.size());
              return true;
            },
            frame.timestamp);
      }
      return camera_->WriteFrame(frame.bytes.data(), frame.order, frame.timestamp);
    }
    case Asked::kStopSending:
      camera_->StopSending();
      break;
    case Asked::kResize:
      // The bool that Resize returns is ignored, because the caller was already told true.
      camera_->Resize(asked.width, asked.height, asked.fps);
      break;
    case Asked::kClose:
      camera_->Close();
      break;
    default:
      break;
  }
  return VCamWrite::Inactive;
}

void VCamWriteThread::Run() {
  pexon::platform::NameCurrentThread("vcam-write");
  std::unique_lock guard(lock_);
  for (;;) {
    wake_.wait(guard, [&] { return stopping_ || reconnectWanted_ || refreshWanted_ || !requests_.empty(); });
    std::optional<Asked> asked;
    if (!requests_.empty()) {
      asked.emplace(std::move(requests_.front()));
      requests_.pop_front();
    }
    // Each exchange reads and clears its flag, so a wish made while the camera is busy is served
    // on the next pass; within a pass, refresh runs first, then reconnect, then the request.
    const bool reconnect = std::exchange(reconnectWanted_, false);
    const bool refresh = std::exchange(refreshWanted_, false);
    if (!asked && !reconnect && !refresh) return;  // only once stopping and nothing is left

    guard.unlock();
    VCamWrite result = VCamWrite::Inactive;
    try {
      if (refresh) camera_->RefreshConsumersThrottled();
      if (reconnect) camera_->MaybeReconnect();
      if (asked) result = Answer(*asked);
    } catch (const std::exception& e) {
      PEXON_ERROR("general", "  VCam: the camera threw: {}", e.what());
      result = VCamWrite::WriteFailed;
    }
    const std::int64_t now = clock_.NowUs();
    guard.lock();
    if (asked) {
      if (asked->kind == Asked::kFrame) {
        written_.push_back(Written{result, asked->frame->timestamp, now});
        spareFrames_.push_back(std::move(asked->frame));
      }
      // This count goes up for every request served, whether or not it threw, which keeps
      // AskAndWait tickets in step.
      ++answeredCount_;
      answered_.notify_all();
    }
  }
}
