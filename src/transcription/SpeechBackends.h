#pragma once
// Choosing the GPU a speech model runs on, from the tensor layer's device registry.
#include <optional>
#include <vector>

#include "parakeet/tensor/tensor.h"
#include "transcription/SpeechModel.h"

namespace pexon::transcription {

// Hook called before the device registry is read. The backends are part of the engine, so it
// has nothing to load.
void loadSpeechBackends();

// The GPU the policy allows among the registered devices, if any.
std::optional<SpeechGpu> chooseSpeechGpu(SpeechGpus gpus);

// Pure choice over the devices' types in registry order: the position (among GPU-class entries)
// of the first discrete GPU; under `Any` the first integrated GPU when there is no discrete one.
std::optional<std::int32_t> pickSpeechGpu(const std::vector<tensor::DeviceType>& types, SpeechGpus gpus);

}  // namespace pexon::transcription
