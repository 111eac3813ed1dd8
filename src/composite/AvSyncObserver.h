#pragma once
// Watches a playing file's picture against its sound once per 100 ms and reports a sustained
// problem as a warning event.
#include <optional>
#include <string>

#include "util/TimeUs.h"
#include "video/VideoSource.h"

namespace pexon::composite {

void ObserveAvSyncEpisode(VideoSource& source, const pexon::video::FrameCache::FrameResult& shown,
                          std::optional<pexon::TimeUs<pexon::HostClockTag>> hostTime, const std::string& layerId);

}  // namespace pexon::composite
