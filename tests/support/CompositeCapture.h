#pragma once
// The engine's composed picture, asked for over the command port and decoded.
#include <string>

#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>

#include "support/Base64Decode.h"
#include "support/TokenEngine.h"

namespace pexon::test {

// The next composed frame in BGR (the fields of `extra`, e.g. a presentation and scene id, go
// with the request); empty when the capture failed.
inline cv::Mat CaptureComposite(TokenEngine& e, nlohmann::json extra = nlohmann::json::object()) {
  const nlohmann::json capture = e.AskAction("CAPTURE_COMPOSITE_JPEG", std::move(extra));
  if (!capture.is_object() || !capture.value("success", false)) return {};
  return cv::imdecode(FromBase64(capture.at("image_data").get<std::string>()), cv::IMREAD_COLOR);
}

}  // namespace pexon::test
