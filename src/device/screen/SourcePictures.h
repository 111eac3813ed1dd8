#pragma once
// Still pictures of displays and windows for the source picker, taken in parallel and bounded
// together to 3 s: one thumbnail per requested target, in request order, each with a picture or
// the reason there is none.
#include <chrono>
#include <string>
#include <vector>

#include <opencv2/core/types.hpp>

#include "device/CaptureSource.h"
#include "platform/screen/ScreenServer.h"

namespace pexon::capture_platform::os {

// The size of content (w, h) fitted into the bound, never enlarged; 0 x 0 for empty content.
cv::Size FitPicture(double contentWidth, double contentHeight, cv::Size bound);

std::vector<SourceThumbnail> PictureMonitors(
    pexon::screen::ScreenServer& server, const std::vector<int>& monitorIndexes, cv::Size maximum,
    std::chrono::milliseconds wait = std::chrono::seconds(3));
std::vector<SourceThumbnail> PictureWindows(
    pexon::screen::ScreenServer& server, const std::vector<std::string>& windowHandles,
    cv::Size maximum, std::chrono::milliseconds wait = std::chrono::seconds(3));

}  // namespace pexon::capture_platform::os
