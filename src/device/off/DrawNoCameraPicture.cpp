// Draws the picture the engine shows when it has no camera and writes it as a PNG to the path
// given as the only argument.
#include <cstdio>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "pixels/ImageFile.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <output.png>\n", argv[0]);
    return 2;
  }
  const int width = 1280;
  const int height = 720;
  cv::Mat picture(height, width, CV_8UC3, cv::Scalar(48, 40, 36));
  // A camera body with a lens, crossed out.
  const cv::Point centre(width / 2, height / 2 - 40);
  const cv::Scalar grey(200, 196, 192);
  cv::rectangle(picture, cv::Rect(centre.x - 140, centre.y - 90, 280, 180), grey, 8, cv::LINE_AA);
  cv::rectangle(picture, cv::Rect(centre.x - 50, centre.y - 120, 100, 30), grey, cv::FILLED,
                cv::LINE_AA);
  cv::circle(picture, centre, 55, grey, 8, cv::LINE_AA);
  cv::line(picture, {centre.x - 170, centre.y + 120}, {centre.x + 170, centre.y - 120},
           cv::Scalar(80, 80, 230), 12, cv::LINE_AA);
  const std::string text = "No camera";
  int baseline = 0;
  const cv::Size textSize = cv::getTextSize(text, cv::FONT_HERSHEY_SIMPLEX, 1.6, 3, &baseline);
  cv::putText(picture, text, {(width - textSize.width) / 2, centre.y + 200},
              cv::FONT_HERSHEY_SIMPLEX, 1.6, grey, 3, cv::LINE_AA);
  if (!pexon::image::WritePngFile(argv[1], picture)) {
    std::fprintf(stderr, "cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
