// Draws the camera extension's logo (shown while the app is not running) and writes it as a PNG
// with transparency to the path given as the only argument.
#include <cstdio>
#include <string>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <output.png>\n", argv[0]);
    return 2;
  }
  const int width = 960;
  const int height = 540;
  cv::Mat logo(height, width, CV_8UC4, cv::Scalar(0, 0, 0, 0));  // transparent
  const cv::Scalar white(245, 245, 245, 255);
  const cv::Scalar accent(230, 150, 60, 255);
  // A rounded badge with a play mark, and the message below it.
  const cv::Point centre(width / 2, height / 2 - 60);
  cv::circle(logo, centre, 120, accent, cv::FILLED, cv::LINE_AA);
  const cv::Point triangle[3] = {{centre.x - 40, centre.y - 60}, {centre.x - 40, centre.y + 60}, {centre.x + 65, centre.y}};
  cv::fillConvexPoly(logo, triangle, 3, white, cv::LINE_AA);
  const std::string lines[2] = {"Pexon", "is not running"};
  int y = centre.y + 200;
  for (const std::string& text : lines) {
    int baseline = 0;
    const cv::Size size = cv::getTextSize(text, cv::FONT_HERSHEY_SIMPLEX, 1.5, 3, &baseline);
    cv::putText(logo, text, {(width - size.width) / 2, y}, cv::FONT_HERSHEY_SIMPLEX, 1.5, white, 3, cv::LINE_AA);
    y += size.height + 24;
  }
  if (!cv::imwrite(argv[1], logo)) {
    std::fprintf(stderr, "cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
