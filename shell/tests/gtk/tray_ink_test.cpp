// A template image in one ink: the shape's alpha, pixel for pixel, in the ink's colour, whatever
// colours the image itself had.

#include "host/gtk/tray/tray_ink.hpp"

#include <gtest/gtest.h>

namespace {

using host::Image;
using host::gtk::Ink;

// A 4 by 2 picture of mixed colours, with clear, faint, half and full alpha.
Image sample() {
  const std::uint8_t alphas[] = {0, 1, 128, 255, 255, 0, 77, 200};
  Image image;
  image.width = 4;
  image.height = 2;
  for (int i = 0; i < 8; ++i)
    image.rgba.insert(image.rgba.end(),
                      {std::uint8_t(i * 31), std::uint8_t(250 - i * 17), std::uint8_t(i % 2 * 255), alphas[i]});
  return image;
}

TEST(TrayInk, EveryPixelTakesTheInkAndKeepsItsAlpha) {
  const Ink inks[] = {{0xff, 0xff, 0xff}, {0, 0, 0}, {0x12, 0x31, 0x5e}};
  const Image image = sample();
  for (const Ink& ink : inks) {
    SCOPED_TRACE(std::to_string(ink.red) + "," + std::to_string(ink.green) + "," + std::to_string(ink.blue));
    const Image result = host::gtk::inked(image, ink);
    ASSERT_EQ(result.width, image.width);
    ASSERT_EQ(result.height, image.height);
    ASSERT_EQ(result.rgba.size(), image.rgba.size());
    for (std::size_t p = 0; p < image.rgba.size(); p += 4) {
      SCOPED_TRACE("pixel " + std::to_string(p / 4));
      EXPECT_EQ(result.rgba[p], ink.red);
      EXPECT_EQ(result.rgba[p + 1], ink.green);
      EXPECT_EQ(result.rgba[p + 2], ink.blue);
      EXPECT_EQ(result.rgba[p + 3], image.rgba[p + 3]);
    }
  }
}

}  // namespace
