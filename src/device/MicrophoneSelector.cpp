/*
 * Chooses a microphone id from the current device list by a fixed order of preference, and keeps
 * the current microphone across a device change while it is still listed. Lookups compare ids
 * exactly, and an empty id never matches anything.
 */
#include "device/MicrophoneSelector.h"

#include "logging/Log.h"

std::optional<pexon::AudioDeviceInfo> MicrophoneSelector::FindDeviceById(
    const std::vector<pexon::AudioDeviceInfo>& microphones, const std::string& id) {
  // An unset id cannot select a listed device whose id happens to be empty.
  if (id.empty()) return std::nullopt;
  for (const auto& mic : microphones) {
    if (mic.id == id) return mic;
  }
  return std::nullopt;
}

std::string MicrophoneSelector::SelectBestDevice(
    const std::vector<pexon::AudioDeviceInfo>& microphones,
    const MicrophonePreferences& preferences) {
  if (microphones.empty()) {
    PEXON_WARN("audio", "[MicSelector] No microphones available");
    return {};
  }
  // chosen points into the caller's vector. The id is copied out into the returned string before
  // that vector can change.
  const pexon::AudioDeviceInfo* chosen = nullptr;
  const char* reason = nullptr;
  auto byId = [&microphones](const std::string& id) -> const pexon::AudioDeviceInfo* {
    if (id.empty()) return nullptr;
    for (const auto& mic : microphones) {
      if (mic.id == id) return &mic;
    }
    return nullptr;
  };
  // A stored preference counts only when its id is in the current list. An unplugged starred
  // default falls through to last used, then to the first entry flagged is_default.
  if ((chosen = byId(preferences.default_mic_id))) {
    reason = "starred default";
  } else if ((chosen = byId(preferences.last_used_mic_id))) {
    reason = "last used";
  } else {
    for (const auto& mic : microphones) {
      if (mic.is_default) {
        chosen = &mic;
        reason = "system default";
        break;
      }
    }
    if (!chosen) {
      // The list was checked non-empty above, so front() is valid here.
      chosen = &microphones.front();
      reason = "fallback (first available)";
    }
  }
  PEXON_INFO("audio", "[MicSelector] Selected: {} [{}] ({})", chosen->name, chosen->id, reason);
  return chosen->id;
}

std::string SelectMicAfterHotplug(const std::vector<pexon::AudioDeviceInfo>& microphones,
                                  const std::string& currentId,
                                  const MicrophonePreferences& preferences) {
  // Example: a current id "A" that is still listed returns "A" with no log line. If "A" is gone or
  // the current id is empty, the full preference order runs and logs its choice.
  if (!currentId.empty() && MicrophoneSelector::FindDeviceById(microphones, currentId)) {
    return currentId;
  }
  return MicrophoneSelector::SelectBestDevice(microphones, preferences);
}
