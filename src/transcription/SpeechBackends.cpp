#include "transcription/SpeechBackends.h"

#include "logging/Log.h"

namespace pexon::transcription {

void loadSpeechBackends() {}

std::optional<std::int32_t> pickSpeechGpu(const std::vector<tensor::DeviceType>& types, SpeechGpus gpus) {
  if (gpus == SpeechGpus::CpuOnly) return std::nullopt;
  std::int32_t counter = 0;
  std::optional<std::int32_t> integrated;
  for (tensor::DeviceType type : types) {
    if (type == tensor::DeviceType::Gpu) return counter;
    if (type == tensor::DeviceType::IntegratedGpu) {
      if (!integrated) integrated = counter;
      ++counter;
    }
  }
  if (gpus == SpeechGpus::Any && integrated) return integrated;
  return std::nullopt;
}

std::optional<SpeechGpu> chooseSpeechGpu(SpeechGpus gpus) {
  std::vector<tensor::DeviceType> types;
  std::vector<tensor::Device*> gpuList;
  const std::size_t count = tensor::DeviceCount();
  for (std::size_t i = 0; i < count; ++i) {
    tensor::Device* device = tensor::DeviceGet(i);
    const tensor::DeviceType type = device->GetType();
    types.push_back(type);
    if (type == tensor::DeviceType::Gpu || type == tensor::DeviceType::IntegratedGpu) gpuList.push_back(device);
  }
  std::optional<std::int32_t> picked;
  if (gpus != SpeechGpus::CpuOnly) picked = pickSpeechGpu(types, gpus);
  if (picked) {
    return SpeechGpu{*picked, gpuList[static_cast<std::size_t>(*picked)]->Description()};
  }
  if (!gpuList.empty()) {
    PEXON_INFO("transcription", "Speech runs on the CPU: {} is built into the processor and draws the video too",
               gpuList.front()->Description());
  }
  return std::nullopt;
}

}  // namespace pexon::transcription
