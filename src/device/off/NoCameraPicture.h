#pragma once
// The picture the engine shows in place of a camera: "pexon-no-camera.png" beside the
// executable, read anew at every call.
#include <filesystem>
#include <optional>

#include "camera/CameraFrame.h"

namespace pexon::camera {

// The file name of the no-camera picture, beside the executable.
inline constexpr const char* kNoCameraPictureFile = "pexon-no-camera.png";

// The no-camera picture as a placeholder camera frame (8-bit BGRA, capture time 0); none (and a
// warning) when the file cannot be read.
std::optional<CameraFrame> NoCameraPicture();

// The same for a picture file at `path`.
std::optional<CameraFrame> NoCameraPictureFrom(const std::filesystem::path& path);

}  // namespace pexon::camera
