#pragma once
// SVG drawn by the system's SVG loader at its own size, as tightly packed RGBA: what a panel that
// shows an icon as it is would draw.

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <filesystem>
#include <string>

#include "host/gtk/tray/tray_image.hpp"

namespace gtk_test {

inline host::Image image_of_pixbuf(GdkPixbuf* pixbuf) {
  if (pixbuf == nullptr) return {};
  auto packed =
      host::gtk::pack_rgba({gdk_pixbuf_read_pixels(pixbuf), gdk_pixbuf_get_byte_length(pixbuf)},
                           std::uint32_t(gdk_pixbuf_get_width(pixbuf)), std::uint32_t(gdk_pixbuf_get_height(pixbuf)),
                           std::size_t(gdk_pixbuf_get_rowstride(pixbuf)), gdk_pixbuf_get_n_channels(pixbuf));
  return packed ? packed.value() : host::Image{};
}

inline host::Image render_svg(const std::string& svg) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("svg", nullptr);
  if (loader == nullptr) return {};
  bool written = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(svg.data()), svg.size(), nullptr);
  bool closed = gdk_pixbuf_loader_close(loader, nullptr);
  host::Image image = written && closed ? image_of_pixbuf(gdk_pixbuf_loader_get_pixbuf(loader)) : host::Image{};
  g_object_unref(loader);
  return image;
}

inline host::Image render_svg_file(const std::filesystem::path& file) {
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(file.c_str(), nullptr);
  host::Image image = image_of_pixbuf(pixbuf);
  if (pixbuf != nullptr) g_object_unref(pixbuf);
  return image;
}

// The mean luminance (0 to 255) of the pixels at least half opaque; -1 when there are none.
inline double ink_luminance(const host::Image& image) {
  double sum = 0;
  int count = 0;
  for (std::size_t p = 0; p + 3 < image.rgba.size(); p += 4) {
    if (image.rgba[p + 3] < 128) continue;
    sum += 0.2126 * image.rgba[p] + 0.7152 * image.rgba[p + 1] + 0.0722 * image.rgba[p + 2];
    ++count;
  }
  return count > 0 ? sum / count : -1;
}

}  // namespace gtk_test
