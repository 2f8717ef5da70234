#include "context/app_context.hpp"

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "context/build_config.hpp"

namespace context {
namespace {

WindowConfig main_window() {
  WindowConfig window;
  window.label = "main";
  window.page = "index.html";
  window.title = "Corvella quillet";
  window.width = 380;
  window.height = 480;
  // Hidden until start-up or the tray decides to show it; a close request only hides it again.
  window.visible = false;
  window.resizable = false;
  window.maximizable = false;
  window.minimizable = true;
  window.closable = true;
  window.decorations = true;
  window.focus = true;
  window.drag_drop = true;
  return window;
}

util::Json updater_settings() {
  util::Json settings = util::Json::object();
  // Member order is part of the settings block: endpoints first, then the key.
  settings["endpoints"] = util::Json::array({build_config::kUpdateEndpoint});
  settings["pubkey"] = build_config::kUpdatePublicKey;
  return settings;
}

Version version_of_build() {
  std::optional<Version> version = parse_version(build_config::kVersion);
  if (!version) {
    // A build configured with a malformed version must not start: the update check compares
    // against it and would otherwise decide on garbage.
    std::fprintf(stderr, "invalid application version \"%s\": not a semantic version\n", build_config::kVersion);
    std::fflush(stderr);
    std::abort();
  }
  return std::move(*version);
}

}  // namespace

AppContext create_app_context(std::unique_ptr<AssetSource> assets) {
  Config config;
  config.product_name = build_config::kProductName;
  config.version = build_config::kVersion;
  config.identifier = build_config::kIdentifier;

  config.windows.push_back(main_window());

  config.with_global_api = true;
  config.frontend_dist = "ui";
  config.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                         "icons/icon.ico"};

  config.plugins.emplace("updater", updater_settings());

  std::unique_ptr<AssetSource> owned_assets = std::move(assets);

  PackageInfo package;
  package.name = build_config::kProductName;
  package.version = version_of_build();
  package.authors = build_config::kAuthors;
  package.description = build_config::kProductName;
  package.crate_name = build_config::kPackageName;

  AppContext context;
  context.config = std::move(config);
  context.assets = std::move(owned_assets);
  context.default_window_icon = RgbaImage{default_window_icon_rgba(), kDefaultWindowIconSize, kDefaultWindowIconSize};
  context.package_info = std::move(package);
  context.grant = &page_grant();
  // The host injects its own script API into every page; the context carries no script text.
  return context;
}

}  // namespace context
