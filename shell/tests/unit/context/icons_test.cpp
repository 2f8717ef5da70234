/*
 * Checks the icons the program carries against the PNG files in the source tree. The tray icon
 * must be those exact bytes and decode to a 44x44 black shape on transparency. The window icon
 * must be those pixels already decoded to raw RGBA. decode_png turns PNG bytes into 8-bit RGBA
 * with libpng's simplified API so that the tests can compare pixels.
 */
#include <gtest/gtest.h>
#include <png.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <span>
#include <vector>

#include "context/assets.hpp"

namespace context {
namespace {

using Bytes = std::vector<std::uint8_t>;

struct Rgba {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  Bytes pixels;
};

// Returns nullopt when the header cannot be read or decoding fails. Setting format after the
// header read makes libpng convert whatever the file holds into four bytes per pixel, and
// PNG_IMAGE_SIZE sizes the buffer to match.
std::optional<Rgba> decode_png(std::span<const std::uint8_t> data) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, data.data(), data.size())) return std::nullopt;
  image.format = PNG_FORMAT_RGBA;
  Rgba out{image.width, image.height, Bytes(PNG_IMAGE_SIZE(image))};
  if (!png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr)) {
    png_image_free(&image);
    return std::nullopt;
  }
  return out;
}

// A read failure is only a non-fatal expectation and returns empty bytes, so the comparison that
// follows fails too and names the path.
Bytes read_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << "cannot read " << path;
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(TrayIcon, IsTheCommittedPngUnchanged) {
  auto embedded = tray_icon_png();
  EXPECT_EQ(Bytes(embedded.begin(), embedded.end()), read_file(QUILLET_TRAY_ICON));
}

TEST(TrayIcon, IsABlackTemplateShapeOf44By44) {
  auto icon = decode_png(tray_icon_png());
  ASSERT_TRUE(icon.has_value());
  EXPECT_EQ(icon->width, 44u);
  EXPECT_EQ(icon->height, 44u);
  std::size_t transparent = 0, opaque = 0;
  for (std::size_t i = 0; i < icon->pixels.size(); i += 4) {
    // Red, green and blue must all be zero, so alpha alone draws the shape. Alpha values strictly
    // between 0 and 255 are counted as neither transparent nor opaque.
    ASSERT_EQ(icon->pixels[i] | icon->pixels[i + 1] | icon->pixels[i + 2], 0) << "colour at pixel " << i / 4;
    transparent += icon->pixels[i + 3] == 0;
    opaque += icon->pixels[i + 3] == 255;
  }
  // A shape, not an empty or filled square.
  EXPECT_GT(opaque, 0u);
  EXPECT_GT(transparent, 0u);
}

TEST(WindowIcon, IsTheBundlePngAsRawRgba) {
  auto raw = default_window_icon_rgba();
  ASSERT_EQ(raw.size(), std::size_t{kDefaultWindowIconSize} * kDefaultWindowIconSize * 4);
  auto source = decode_png(read_file(QUILLET_WINDOW_ICON));
  ASSERT_TRUE(source.has_value());
  EXPECT_EQ(source->width, kDefaultWindowIconSize);
  EXPECT_EQ(source->height, kDefaultWindowIconSize);
  EXPECT_EQ(Bytes(raw.begin(), raw.end()), source->pixels);
}

TEST(WindowIcon, WhiteMonogramOnOpaqueNavy) {
  auto raw = default_window_icon_rgba();
  // 4096 bytes are 1024 RGBA pixels, a 32x32 icon. The first pixel stands for the background
  // colour, and every alpha must be 255.
  ASSERT_EQ(raw.size(), 4096u);
  EXPECT_EQ((std::array{raw[0], raw[1], raw[2], raw[3]}), (std::array<std::uint8_t, 4>{18, 49, 94, 255}));
  bool has_white = false;
  for (std::size_t i = 0; i < raw.size(); i += 4) {
    ASSERT_EQ(raw[i + 3], 255) << "alpha at pixel " << i / 4;
    has_white = has_white || (raw[i] == 255 && raw[i + 1] == 255 && raw[i + 2] == 255);
  }
  EXPECT_TRUE(has_white);
}

}  // namespace
}  // namespace context
