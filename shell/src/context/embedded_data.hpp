#pragma once
// The constant tables that the build-time embedder generates (see tools/embed_assets.cpp); the
// rest of the program reaches them through assets.hpp.

#include <cstdint>
#include <span>
#include <string_view>

namespace context::embedded {

struct StoredAsset {
  std::string_view key;                 // "/" + path relative to the front-end folder
  std::span<const std::uint8_t> bytes;  // Brotli stream
};

std::span<const StoredAsset> stored_assets();
std::span<const std::uint8_t> tray_icon_png();
std::span<const std::uint8_t> window_icon_rgba();

}  // namespace context::embedded
