/*
 * Recolours a copy of an image in one ink, keeping each alpha.
 */
#include "host/gtk/tray/tray_ink.hpp"

namespace host::gtk {

Image inked(const Image& image, Ink ink) {
  Image result = image;
  // Byte p + 3 is alpha and stays.
  for (std::size_t p = 0; p + 3 < result.rgba.size(); p += 4) {
    result.rgba[p] = ink.red;
    result.rgba[p + 1] = ink.green;
    result.rgba[p + 2] = ink.blue;
  }
  return result;
}

}  // namespace host::gtk
