// Which asset a request on the page scheme names, what type it is served as, and which pages
// count as the application's own origin.

#include "host/gtk/window/asset_scheme.hpp"

#include <gtest/gtest.h>

namespace {

using host::gtk::asset_key_for;

// A key of nothing means the request names no asset.
struct KeyCase {
  std::string uri;
  std::optional<std::string> key;
};

// Query and fragment are dropped, a path ending in a slash gets index.html, percent escapes stay
// as they are, and any other scheme or host, even one that only begins with ours, or an empty
// text, names nothing.
TEST(AssetScheme, MapsRequestsOfOurOwnHostToAssetKeys) {
  const KeyCase cases[] = {
      {"quillet://localhost/index.html", "/index.html"},     {"quillet://localhost/index.html?x=1", "/index.html"},
      {"quillet://localhost/index.html#top", "/index.html"}, {"quillet://localhost/", "/index.html"},
      {"quillet://localhost/sub/", "/sub/index.html"},       {"quillet://localhost/sub/page.js", "/sub/page.js"},
      {"quillet://localhost/%69ndex.html", "/%69ndex.html"},  // no decoding: no such key
      {"quillet://otherhost/index.html", std::nullopt},      {"quillet://localhost.evil/index.html", std::nullopt},
      {"http://localhost/index.html", std::nullopt},         {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(asset_key_for(c.uri), c.key) << c.uri;
}

// A leading slash is added when missing, and the address maps back to the same asset key.
TEST(AssetScheme, PageAddressOpensUnderOurOwnOrigin) {
  EXPECT_EQ(host::gtk::page_address("index.html"), "quillet://localhost/index.html");
  EXPECT_EQ(host::gtk::page_address("/index.html"), "quillet://localhost/index.html");
  EXPECT_EQ(asset_key_for(host::gtk::page_address("index.html")), "/index.html");
}

TEST(AssetScheme, OwnOriginIsExactlyOurSchemeAndHost) {
  EXPECT_TRUE(host::gtk::is_own_origin("quillet://localhost/index.html"));
  EXPECT_FALSE(host::gtk::is_own_origin("quillet://localhost.evil/index.html"));
  // Scheme and host without a path do not count.
  EXPECT_FALSE(host::gtk::is_own_origin("quillet://localhost"));
  EXPECT_FALSE(host::gtk::is_own_origin("https://localhost/index.html"));
  EXPECT_FALSE(host::gtk::is_own_origin("about:blank"));
}

// Without a known extension, as with /blob, the type is application/octet-stream.
TEST(AssetScheme, ContentTypeFollowsTheExtension) {
  const std::pair<std::string, std::string> cases[] = {
      {"/index.html", "text/html"},       {"/app.js", "text/javascript"}, {"/look.css", "text/css"},
      {"/data.json", "application/json"}, {"/icon.png", "image/png"},     {"/blob", "application/octet-stream"},
  };
  for (const auto& [key, type] : cases) EXPECT_EQ(host::gtk::content_type_for(key), type) << key;
}

}  // namespace
