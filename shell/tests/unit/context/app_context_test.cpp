#include "context/app_context.hpp"

#include <gtest/gtest.h>

#include "context/build_config.hpp"

namespace context {
namespace {

// The values fixed for the application, written out here rather than taken from the build
// constants the context is made from, so a changed build setting shows up as a failure.
constexpr const char* kProductName = "Corvella Quillet";
constexpr const char* kVersion = "0.2.0";
constexpr const char* kIdentifier = "com.corvella.quillet";
// The project's update settings. A maker builds with an endpoint and key of their own, so the
// context is compared with the configured ones, and the build's defaults with these.
constexpr const char* kProjectUpdateEndpoint = "https://updates.corvella.com/orvane/latest.json";
// The public half of the project's update-signing key pair (key id 977BAAD88CCAF948).
constexpr const char* kProjectUpdatePublicKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgOTc3QkFBRDg4Q0NBRjk0OApSV1JJK2NxTTJLcDdsMjJ1UFNvY2JLanlL"
    "NHN2ZFpvYzUvYTlkSEF1ak9HcUdxeW9jbnRxYWltNwo=";

class AppContextTest : public ::testing::Test {
 protected:
  AppContext context_ = create_app_context(embedded_assets());
};

TEST_F(AppContextTest, Identity) {
  EXPECT_EQ(context_.config.product_name, kProductName);
  EXPECT_EQ(context_.config.version, kVersion);
  EXPECT_EQ(context_.config.identifier, kIdentifier);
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
  EXPECT_EQ(std::string(build_config::kUpdatePublicKey).size(), 152u);
}

// Without settings of the maker's own, the build carries the project's endpoint and key.
TEST(AppContextDefaults, UpdateEndpointAndKeyAreTheProjects) {
  EXPECT_STREQ(QUILLET_DEFAULT_UPDATE_ENDPOINT, kProjectUpdateEndpoint);
  EXPECT_STREQ(QUILLET_DEFAULT_UPDATE_PUBKEY, kProjectUpdatePublicKey);
}

TEST_F(AppContextTest, PackageInformation) {
  const PackageInfo& p = context_.package_info;
  EXPECT_EQ(p.name, kProductName);
  EXPECT_EQ(p.description, kProductName);
  EXPECT_EQ(p.authors, "Corvella <support@corvella.com>");
  EXPECT_EQ(p.crate_name, "corvella-quillet");
  EXPECT_EQ(p.version.to_string(), kVersion);
  // Equality takes pre-release and build metadata in, so neither may be present.
  EXPECT_EQ(p.version, (Version{0, 2, 0, {}, {}}));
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
