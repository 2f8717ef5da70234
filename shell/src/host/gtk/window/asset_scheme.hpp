#pragma once
// The custom URI scheme that serves the page from the embedded assets:
// quillet://localhost/index.html is the asset "/index.html".

#include <webkit2/webkit2.h>

#include <optional>
#include <string>
#include <string_view>

#include "context/assets.hpp"

namespace host::gtk {

inline constexpr std::string_view kAssetScheme = "quillet";
// Pages under this prefix are the application's own origin.
inline constexpr std::string_view kOwnOrigin = "quillet://localhost/";

// The address a window opens for its configured page ("index.html").
std::string page_address(std::string_view page);

// The asset key of a request on the scheme, or none when the request is not for our own host.
// The path keeps its leading slash; a folder path means its index page.
std::optional<std::string> asset_key_for(std::string_view uri);

// The content type answered for an asset key.
std::string content_type_for(std::string_view key);

// True for addresses of the application's own origin.
bool is_own_origin(std::string_view uri);

// Serves `assets` on `context`; the source must outlive the context's requests.
void register_asset_scheme(WebKitWebContext* context, const context::AssetSource* assets);

}  // namespace host::gtk
