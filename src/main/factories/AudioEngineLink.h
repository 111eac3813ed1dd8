#pragma once
// Binds the audio engine and its timeline to media playback's audio link.
#include <memory>

#include "audio/AudioEngine.h"
#include "video/AudioLink.h"

namespace pexon::audio {

// The link over an audio engine; a silent engine reports rate and channels 0.
std::shared_ptr<pexon::video::AudioLink> MakeAudioEngineLink(AudioEngine& engine);

}  // namespace pexon::audio
