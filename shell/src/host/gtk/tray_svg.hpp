#pragma once
// A tray image as SVG. Panels load an indicator's icon by name from a folder, and only an SVG
// named "…-symbolic" is drawn by them in the panel's own colour, the way macOS draws a template
// image in the menu bar's colours. The SVG is traced from the pixels, so it is the same picture.

#include <cstdint>
#include <optional>
#include <string>

#include "host/host.hpp"

namespace host::gtk {

struct Ink {
  std::uint8_t red = 0, green = 0, blue = 0;
};

// The image as an SVG of its own size in which every pixel is a unit square. With `ink`, every
// square takes that colour and keeps its pixel's alpha (a template image's shape); without, each
// keeps its own colour. The image must be valid (check_image).
std::string pixel_svg(const Image& image, std::optional<Ink> ink);

}  // namespace host::gtk
