#pragma once
// Tray images between PNG bytes, pixel buffers and tightly packed RGBA.

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdint>
#include <span>
#include <vector>

#include "host/host.hpp"

namespace host::gtk {

// Copies `height` rows of `width` pixels out of a buffer whose rows are `row_stride` bytes apart
// and hold `channels` bytes a pixel (3: RGB, made opaque; 4: RGBA). Fails on a buffer too short
// for those rows.
Result<Image> pack_rgba(std::span<const std::uint8_t> pixels, std::uint32_t width, std::uint32_t height,
                        std::size_t row_stride, int channels);

// Checks that an image is non-empty and its pixel buffer matches its size.
Result<void> check_image(const Image& image);

// A new pixel buffer (one reference for the caller) holding a copy of a valid image's pixels.
GdkPixbuf* new_pixbuf(const Image& image);

// Encodes an image as PNG bytes.
Result<std::vector<std::uint8_t>> encode_png(const Image& image);

}  // namespace host::gtk
