#include "context/app_context.hpp"

#include <gtest/gtest.h>

#include "context/build_config.hpp"

namespace context {
namespace {

class AppContextTest : public ::testing::Test {
 protected:
  AppContext context_ = create_app_context(embedded_assets());
};

TEST_F(AppContextTest, IdentityComesFromTheBuild) {
  EXPECT_EQ(context_.config.product_name, build_config::kProductName);
  EXPECT_EQ(context_.config.version, build_config::kVersion);
  EXPECT_EQ(context_.config.identifier, build_config::kIdentifier);
}

TEST_F(AppContextTest, OneHiddenFixedSizeWindowMain) {
  ASSERT_EQ(context_.config.windows.size(), 1u);
  const WindowConfig& w = context_.config.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.page, "index.html");
  EXPECT_EQ(w.title, "Corvella quillet");
  EXPECT_EQ(w.width, 380);
  EXPECT_EQ(w.height, 480);
  EXPECT_FALSE(w.visible);
  EXPECT_FALSE(w.resizable);
  EXPECT_FALSE(w.maximizable);
  EXPECT_TRUE(w.minimizable);
  EXPECT_TRUE(w.closable);
  EXPECT_TRUE(w.decorations);
  EXPECT_TRUE(w.focus);
  EXPECT_TRUE(w.drag_drop);
}

TEST_F(AppContextTest, ShellBuildAndBundleSettings) {
  EXPECT_TRUE(context_.config.with_global_api);
  EXPECT_EQ(context_.config.frontend_dist, "ui");
  EXPECT_EQ(context_.config.bundle_icons,
            (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                                      "icons/icon.ico"}));
}

TEST_F(AppContextTest, UpdaterSettingsHoldEndpointThenKey) {
  ASSERT_EQ(context_.config.plugins.size(), 1u);
  auto it = context_.config.plugins.find("updater");
  ASSERT_NE(it, context_.config.plugins.end());
  util::Json expected = util::Json::object();
  expected["endpoints"] = util::Json::array({build_config::kUpdateEndpoint});
  expected["pubkey"] = build_config::kUpdatePublicKey;
  // The dump compares member order too.
  EXPECT_EQ(it->second.dump(), expected.dump());
  EXPECT_EQ(it->second.begin().key(), "endpoints");
}

TEST_F(AppContextTest, PackageInformation) {
  const PackageInfo& p = context_.package_info;
  EXPECT_EQ(p.name, build_config::kProductName);
  EXPECT_EQ(p.description, build_config::kProductName);
  EXPECT_EQ(p.authors, build_config::kAuthors);
  EXPECT_EQ(p.crate_name, build_config::kPackageName);
  EXPECT_EQ(p.version.to_string(), build_config::kVersion);
  EXPECT_EQ(p.version, parse_version(build_config::kVersion).value());
}

TEST_F(AppContextTest, CarriesAssetsGrantAndWindowIcon) {
  ASSERT_NE(context_.assets, nullptr);
  EXPECT_TRUE(context_.assets->get("/index.html").has_value());
  EXPECT_EQ(context_.grant, &page_grant());
  EXPECT_EQ(context_.default_window_icon.width, kDefaultWindowIconSize);
  EXPECT_EQ(context_.default_window_icon.height, kDefaultWindowIconSize);
  EXPECT_EQ(context_.default_window_icon.pixels.data(), default_window_icon_rgba().data());
  EXPECT_EQ(context_.default_window_icon.pixels.size(), default_window_icon_rgba().size());
}

TEST(AppContext, TakesOverTheAssetSourceItIsGiven) {
  auto assets = embedded_assets();
  AssetSource* given = assets.get();
  AppContext context = create_app_context(std::move(assets));
  EXPECT_EQ(context.assets.get(), given);
}

}  // namespace
}  // namespace context
