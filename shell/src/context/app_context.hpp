#pragma once
// The application context: everything about the application that is fixed at build time,
// gathered into one record that the desktop host's builder consumes.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "context/assets.hpp"
#include "context/page_grant.hpp"
#include "context/semver.hpp"
#include "util/json.hpp"

namespace context {

struct WindowConfig {
  std::string label;
  std::string page;  // application page, served from the embedded assets
  std::string title;
  int width = 0;  // inner size, logical pixels
  int height = 0;
  bool visible = false;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool decorations = true;
  bool focus = true;
  bool drag_drop = true;
};

struct RgbaImage {
  std::span<const std::uint8_t> pixels;  // rows top to bottom, 4 bytes a pixel
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct PackageInfo {
  std::string name;
  Version version;
  std::string authors;
  std::string description;
  std::string crate_name;
};

struct Config {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<WindowConfig> windows;
  bool with_global_api = true;
  std::string frontend_dist;
  std::vector<std::string> bundle_icons;
  std::map<std::string, util::Json> plugins;  // "updater" -> {"endpoints": [...], "pubkey": "..."}
};

struct AppContext {
  Config config;
  std::unique_ptr<AssetSource> assets;
  RgbaImage default_window_icon;
  PackageInfo package_info;
  const PageGrant* grant = nullptr;
  std::vector<std::string> global_api_scripts;
};

// Builds the context from the fixed values of the build. Called once, on the context thread.
AppContext create_app_context(std::unique_ptr<AssetSource> assets);

}  // namespace context
