#pragma once
// A tray image as SVG. Panels load an indicator's icon by name from a folder, and only an SVG
// named "…-symbolic" is drawn by them in the panel's own colour, the way macOS draws a template
// image in the menu bar's colours. The SVG is traced from the pixels, so it is the same picture.

#include <string>

#include "host/host.hpp"

namespace host::gtk {

// The image as an SVG of its own size in which every pixel is a unit square of its own colour
// and alpha; a template image is inked first (tray_ink.hpp). The image must be valid
// (check_image).
std::string pixel_svg(const Image& image);

}  // namespace host::gtk
