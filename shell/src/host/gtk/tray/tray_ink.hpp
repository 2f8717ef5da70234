#pragma once
// A template image (a shape in alpha, which macOS draws in the menu bar's colours) in one ink:
// the pixels every look of a tray icon is made of, whether a panel loads them as an SVG or the
// stand-in status icon takes them as they are, so both show the same picture.

#include <cstdint>

#include "host/host.hpp"

namespace host::gtk {

struct Ink {
  std::uint8_t red = 0, green = 0, blue = 0;
};

// The image with every pixel in `ink`, each keeping its own alpha. The image must be valid
// (check_image).
Image inked(const Image& image, Ink ink);

}  // namespace host::gtk
