/*
 * Checks the row pixel converters byte by byte. The BGR to BGRA conversion must copy each colour
 * byte, set alpha to 255 and write nothing past 4*count bytes, for every row length from 0 to 37.
 * The BGRA to RGBA swap must exchange only the first and third byte of each pixel.
 */
#include <gtest/gtest.h>

#include <vector>

#include "pixels/RowConverters.h"

TEST(RowConverters, Bgr24ToBgraForEveryRowLength) {
  // Lengths around the 4-pixel steps and the tail that the vector path must leave to the scalar one.
  for (int count = 0; count <= 37; ++count) {
    std::vector<std::uint8_t> source(static_cast<std::size_t>(3 * count));
    for (std::size_t i = 0; i < source.size(); ++i) source[i] = static_cast<std::uint8_t>(i * 7 + 3);
    // Four spare bytes preset to 0xAB show any write past the row.
    std::vector<std::uint8_t> destination(static_cast<std::size_t>(4 * count) + 4, 0xAB);
    pexon::frame::ConvertBgr24RowToBgra(source.data(), destination.data(), count);
    for (int p = 0; p < count; ++p) {
      ASSERT_EQ(destination[4 * p + 0], source[3 * p + 0]) << count << " " << p;
      ASSERT_EQ(destination[4 * p + 1], source[3 * p + 1]) << count << " " << p;
      ASSERT_EQ(destination[4 * p + 2], source[3 * p + 2]) << count << " " << p;
      ASSERT_EQ(destination[4 * p + 3], 255) << count << " " << p;
    }
    EXPECT_EQ(destination[4 * count], 0xAB) << "wrote past the row of " << count;
  }
}

TEST(RowConverters, SwapBgraToRgbaKeepsGreenAndAlpha) {
  const std::uint8_t source[8] = {1, 2, 3, 4, 10, 20, 30, 40};
  std::uint8_t destination[8] = {};
  pexon::frame::SwapBgraToRgbaRow(source, destination, 2);
  // Pixel 1, 2, 3, 4 becomes 3, 2, 1, 4: blue and red trade places, and green and alpha stay.
  const std::uint8_t expected[8] = {3, 2, 1, 4, 30, 20, 10, 40};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(destination[i], expected[i]) << i;
}
