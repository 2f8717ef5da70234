#include "host/gtk/tray/tray_svg.hpp"

#include <cstdio>
#include <map>

namespace host::gtk {

namespace {

using Rgba = std::uint32_t;

Rgba pixel_at(const Image& image, std::uint32_t x, std::uint32_t y) {
  const std::uint8_t* p = image.rgba.data() + (std::size_t(y) * image.width + x) * 4;
  // Whatever colour an invisible pixel has, it draws nothing and joins no run.
  if (p[3] == 0) return 0;
  return Rgba(p[0]) << 24 | Rgba(p[1]) << 16 | Rgba(p[2]) << 8 | p[3];
}

std::string path_element(Rgba colour, const std::string& outline) {
  char fill[64];
  std::snprintf(fill, sizeof fill, "#%02x%02x%02x", unsigned(colour >> 24), unsigned(colour >> 16 & 0xff),
                unsigned(colour >> 8 & 0xff));
  std::string element = "<path fill=\"" + std::string(fill) + "\"";
  if (unsigned alpha = colour & 0xff; alpha != 0xff) {
    std::snprintf(fill, sizeof fill, "%.4f", alpha / 255.0);
    element += " fill-opacity=\"" + std::string(fill) + "\"";
  }
  return element + " d=\"" + outline + "\"/>\n";
}

}  // namespace

std::string pixel_svg(const Image& image) {
  // One path per colour: a renderer fills all squares of a path as one shape, so neighbours of
  // the same colour show no hairline seams between them when the panel scales the icon down.
  std::map<Rgba, std::string> outlines;
  for (std::uint32_t y = 0; y < image.height; ++y) {
    std::uint32_t x = 0;
    while (x < image.width) {
      Rgba colour = pixel_at(image, x, y);
      std::uint32_t run = 1;
      while (x + run < image.width && pixel_at(image, x + run, y) == colour) ++run;
      if (colour != 0)
        outlines[colour] += "M" + std::to_string(x) + " " + std::to_string(y) + "h" + std::to_string(run) + "v1h-" +
                            std::to_string(run) + "z";
      x += run;
    }
  }
  std::string width = std::to_string(image.width);
  std::string height = std::to_string(image.height);
  std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + width + "\" height=\"" + height +
                    "\" viewBox=\"0 0 " + width + " " + height + "\">\n";
  for (const auto& [colour, outline] : outlines) svg += path_element(colour, outline);
  return svg + "</svg>\n";
}

}  // namespace host::gtk
