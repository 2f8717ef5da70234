#pragma once
// The assets carried inside the executable: the setup page (Brotli-compressed, decoded on every
// request), the tray's template icon (PNG) and the default window icon (raw RGBA).

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace context {

class AssetSource {
 public:
  virtual ~AssetSource() = default;
  // Called once when the application is set up.
  virtual void setup() {}
  // The decoded bytes of the asset under exactly this key ("/index.html"), in a fresh buffer;
  // none for any other key or a stream that does not decode.
  virtual std::optional<std::vector<std::uint8_t>> get(std::string_view key) const = 0;
  // Every key with its stored (compressed) bytes.
  virtual std::vector<std::pair<std::string_view, std::span<const std::uint8_t>>> iterate() const = 0;
  // Content-security-policy hashes for a page: none in this build.
  virtual std::vector<std::string> policy_hashes(std::string_view page_key) const = 0;
};

// The asset map compiled into this executable.
std::unique_ptr<AssetSource> embedded_assets();

// The tray's template icon: 44x44 PNG, black, the shape in alpha only.
std::span<const std::uint8_t> tray_icon_png();

// The default window icon: 32x32 RGBA converted at build time from icons/32x32.png.
std::span<const std::uint8_t> default_window_icon_rgba();
inline constexpr std::uint32_t kDefaultWindowIconSize = 32;

}  // namespace context
