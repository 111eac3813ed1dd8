#pragma once
// The video commands of the scene family: VIDEO_PLAY_PAUSE, VIDEO_RESTART, VIDEO_SEEK,
// VIDEO_SET_LOOP, VIDEO_GET_STATE, VIDEO_HOLD_PLAYING and VIDEO_RELEASE_HELD, registered in that
// order after BRANDING_UPDATE. Every one needs the command token.
#include <cstdint>
#include <optional>

#include <nlohmann/json_fwd.hpp>

#include "tcp/CommandTable.h"

namespace pexon::tcp {

void AddVideoCommands(CommandTable& table, const ServerScope& scope);

// A "position_ms" value whose product with 1000 fits a signed 64-bit integer; none for a missing
// key, a non-integer or a value out of that range.
std::optional<int64_t> SeekPositionMs(const nlohmann::json& request);

}  // namespace pexon::tcp
