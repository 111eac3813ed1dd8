#pragma once
// Camera samples for the green screen's set-up: the visible part of the camera picture as a
// small BGR picture, answered to the sample requests once per tick.
#include <optional>
#include <string>

#include <opencv2/core/mat.hpp>

#include "camera/CameraFrame.h"
#include "pipeline/CameraView.h"
#include "pipeline/FrameBridges.h"

namespace pexon::frame {

class ICameraCanvas;

// The part of the frame the zoom shows, 8-bit BGR, 320 pixels wide; nothing with the reason.
std::optional<cv::Mat> SampleCameraFrame(const CameraFrame& frame, const CameraView& view,
                                         cv::Size output, ICameraCanvas* canvas,
                                         std::string& reason);

// Answers every waiting sample request with its own copy of one sample (or with nothing).
void AnswerCameraSamples(CameraSampleBridge& bridge, const CameraFrame& frame,
                         const CameraView& view, cv::Size output, ICameraCanvas* canvas);

}  // namespace pexon::frame
