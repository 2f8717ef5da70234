// Tray images traced as SVG: drawn by the system's SVG loader at their own size they give back
// the image's pixels, recoloured when inked first.

#include "host/gtk/tray/tray_svg.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <set>

#include "gtk/rendered_svg.hpp"
#include "host/gtk/tray/tray_ink.hpp"

namespace {

using host::Image;
using host::gtk::Ink;

// A 6 by 3 picture: fully transparent, translucent and opaque pixels, runs of equal pixels and
// neighbours that differ only in alpha or only in colour.
Image sample() {
  const std::uint8_t alphas[] = {0, 255, 255, 128, 128, 10, 255, 255, 0, 60, 200, 200, 1, 0, 255, 255, 90, 0};
  Image image;
  image.width = 6;
  image.height = 3;
  for (int i = 0; i < 18; ++i)
    image.rgba.insert(image.rgba.end(),
                      {std::uint8_t(i * 13), std::uint8_t(200 - i * 9), std::uint8_t(i < 9 ? 40 : 220), alphas[i]});
  return image;
}

TEST(TraySvg, DrawsEveryPixelBackInItsInkOrItsOwnColour) {
  struct Case {
    const char* name;
    std::optional<Ink> ink;
  };
  const Case cases[] = {
      {"light ink", Ink{0xff, 0xff, 0xff}},
      {"dark ink", Ink{0, 0, 0}},
      {"coloured ink", Ink{0x12, 0x31, 0x5e}},
      {"own colours", std::nullopt},
  };
  const Image image = sample();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Image drawn = gtk_test::render_svg(host::gtk::pixel_svg(c.ink ? host::gtk::inked(image, *c.ink) : image));
    ASSERT_EQ(drawn.width, image.width);
    ASSERT_EQ(drawn.height, image.height);
    for (std::size_t p = 0; p < std::size_t(image.width) * image.height; ++p) {
      SCOPED_TRACE("pixel " + std::to_string(p));
      const std::uint8_t* want = &image.rgba[p * 4];
      const std::uint8_t* got = &drawn.rgba[p * 4];
      EXPECT_NEAR(got[3], want[3], 1);
      const std::uint8_t colour[] = {c.ink ? c.ink->red : want[0], c.ink ? c.ink->green : want[1],
                                     c.ink ? c.ink->blue : want[2]};
      // Compared as the renderer stores them, premultiplied: a faint pixel keeps little colour.
      for (int k = 0; k < 3; ++k) EXPECT_NEAR(got[k] * got[3] / 255.0, colour[k] * want[3] / 255.0, 2.0) << k;
    }
  }
}

TEST(TraySvg, PixelsOfOneColourFormOneShape) {
  // Separate shapes of one colour leave hairline seams where a scaled-down icon cuts pixels.
  const Image image = sample();
  std::set<std::uint8_t> alphas;
  for (std::size_t p = 0; p < image.rgba.size(); p += 4)
    if (image.rgba[p + 3] != 0) alphas.insert(image.rgba[p + 3]);
  std::string svg = host::gtk::pixel_svg(host::gtk::inked(image, Ink{}));
  std::size_t paths = 0;
  for (auto at = svg.find("<path"); at != std::string::npos; at = svg.find("<path", at + 1)) ++paths;
  EXPECT_EQ(paths, alphas.size());
}

}  // namespace
