#pragma once
// Recording family: START_RECORDING, STOP_RECORDING and RECORDING_STATUS.
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "recording/RecordingManager.h"

struct TCPServerContext;

namespace pexon::recording {
class PartAudioListener;
}

namespace pexon::tcp {

// The encoder keys of a recording reply: encoder, encoder_fallbacks, output_fps, the video queue
// depths and the dropped video and audio frames.
void AddEncoderJson(nlohmann::json& reply, const RecordingManager::Status& status);
// The capture-health keys: the measured, camera and loop rates, camera drops and format, and the
// part's identity, duration and frame counts.
void AddCaptureHealthJson(nlohmann::json& reply, const RecordingManager::Status& status);

// The body of START_RECORDING; the reply text. Request-shape failures throw std::invalid_argument
// before any setting changes.
std::string StartRecording(const TCPServerContext& context, const nlohmann::json& request);

// The listener that transcribes the part while it is recorded, or null when this engine records
// without one (logged).
std::shared_ptr<pexon::recording::PartAudioListener> StartLiveTranscript(const TCPServerContext& context,
                                                                        const nlohmann::json& liveTranscript);

}  // namespace pexon::tcp
