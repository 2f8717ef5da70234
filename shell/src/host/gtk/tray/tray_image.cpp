/*
 * Converts tray images between PNG bytes, GdkPixbuf buffers and the packed Image, whose rows hold
 * four RGBA bytes a pixel, back to back. Decoding goes through a PNG loader and then pack_rgba,
 * which drops row padding and adds opaque alpha where it is missing; encoding checks the Image,
 * copies it into a new pixbuf and saves that as PNG.
 */
#include "host/gtk/tray/tray_image.hpp"

#include <string>

#include "host/gtk/tray/menu.hpp"

namespace host::gtk {

namespace {

std::string take_message(GError* error, const char* fallback) {
  // Frees the error, so callers must not use it afterwards; with no error the fallback text is
  // returned.
  std::string message = error != nullptr ? error->message : fallback;
  if (error != nullptr) g_error_free(error);
  return message;
}

}  // namespace

Result<Image> pack_rgba(std::span<const std::uint8_t> pixels, std::uint32_t width, std::uint32_t height,
                        std::size_t row_stride, int channels) {
  if (channels != 3 && channels != 4) return util::fail("unsupported pixel layout");
  std::size_t row_bytes = std::size_t(width) * std::size_t(channels);
  // Zero height is refused here, before height - 1 below could wrap around.
  if (width == 0 || height == 0 || row_stride < row_bytes) return util::fail("invalid image size");
  // The last row need not be padded to the full stride.
  if (pixels.size() < row_stride * (height - 1) + row_bytes) return util::fail("image data is too short");
  Image image;
  image.width = width;
  image.height = height;
  image.rgba.reserve(std::size_t(width) * height * 4);
  for (std::uint32_t y = 0; y < height; ++y) {
    const std::uint8_t* row = pixels.data() + row_stride * y;
    for (std::uint32_t x = 0; x < width; ++x) {
      const std::uint8_t* pixel = row + std::size_t(x) * channels;
      image.rgba.insert(image.rgba.end(), pixel, pixel + 3);
      // RGB input gets alpha 0xff, so the output is always 4 bytes a pixel: 24 bytes for the
      // example above.
      image.rgba.push_back(channels == 4 ? pixel[3] : 0xff);
    }
  }
  return image;
}

Result<void> check_image(const Image& image) {
  if (image.width == 0 || image.height == 0) return util::fail("the tray image is empty");
  // A 16 by 16 image, for instance, needs exactly 1024 bytes.
  if (image.rgba.size() != std::size_t(image.width) * image.height * 4)
    return util::fail("the tray image's pixel data does not match its size");
  return {};
}

namespace {

Result<Image> image_of(const GdkPixbuf* pixbuf) {
  // Only 8-bit RGB is passed on; pack_rgba then deals with 3 or 4 channels and the buffer's row
  // stride.
  if (gdk_pixbuf_get_colorspace(pixbuf) != GDK_COLORSPACE_RGB || gdk_pixbuf_get_bits_per_sample(pixbuf) != 8)
    return util::fail("invalid PNG image: unsupported pixel format");
  return pack_rgba({gdk_pixbuf_read_pixels(pixbuf), gdk_pixbuf_get_byte_length(pixbuf)},
                   std::uint32_t(gdk_pixbuf_get_width(pixbuf)), std::uint32_t(gdk_pixbuf_get_height(pixbuf)),
                   std::size_t(gdk_pixbuf_get_rowstride(pixbuf)), gdk_pixbuf_get_n_channels(pixbuf));
}

}  // namespace

Result<Image> image_from_png(std::span<const std::uint8_t> png) {
  if (png.empty()) return util::fail("invalid PNG image: no data");
  GError* error = nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", &error);
  if (loader == nullptr) return util::fail("cannot decode PNG images: " + take_message(error, "no PNG loader"));
  // Starts as a failure, so a loader that closes cleanly but yields no pixbuf still reports an
  // invalid image.
  Result<Image> image = util::fail("invalid PNG image");
  if (!gdk_pixbuf_loader_write(loader, png.data(), png.size(), &error)) {
    image = util::fail("invalid PNG image: " + take_message(error, "unreadable data"));
    // A loader must be closed before it is released, even after a failed write.
    gdk_pixbuf_loader_close(loader, nullptr);
  } else if (!gdk_pixbuf_loader_close(loader, &error)) {
    image = util::fail("invalid PNG image: " + take_message(error, "truncated data"));
  } else if (const GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader); pixbuf != nullptr) {
    image = image_of(pixbuf);
  }
  // Released on every path once the loader exists.
  g_object_unref(loader);
  return image;
}

GdkPixbuf* new_pixbuf(const Image& image) {
  // A copy: the buffer may outlive the image, as a status icon keeps what it was given.
  GBytes* bytes = g_bytes_new(image.rgba.data(), image.rgba.size());
  // Alpha on, 8 bits and a stride of width * 4 match the packed layout that check_image
  // guarantees.
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, int(image.width), int(image.height),
                                                int(image.width) * 4);
  // The pixbuf holds its own reference to the bytes, so this one can go.
  g_bytes_unref(bytes);
  return pixbuf;
}

Result<std::vector<std::uint8_t>> encode_png(const Image& image) {
  // Checked first because new_pixbuf assumes a valid image.
  if (auto valid = check_image(image); !valid) return util::fail(valid.error());
  GdkPixbuf* pixbuf = new_pixbuf(image);
  gchar* buffer = nullptr;
  gsize size = 0;
  GError* error = nullptr;
  bool saved = gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "png", &error, nullptr);
  g_object_unref(pixbuf);
  if (!saved) return util::fail("cannot encode the tray image: " + take_message(error, "unknown error"));
  // Copied out so the GLib buffer can be freed with g_free.
  std::vector<std::uint8_t> bytes(reinterpret_cast<std::uint8_t*>(buffer),
                                  reinterpret_cast<std::uint8_t*>(buffer) + size);
  g_free(buffer);
  return bytes;
}

}  // namespace host::gtk
