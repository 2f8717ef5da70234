/*
 * Turns addresses on the application's custom scheme into keys of the embedded assets and answers
 * WebKit's requests for them. page_address builds the address a window opens, asset_key_for turns
 * a requested address back into a key, and serve looks that key up in the AssetSource given at
 * registration. It answers with the bytes and a content type chosen by suffix, or with a not-found
 * error.
 */
#include "host/gtk/window/asset_scheme.hpp"

#include <gio/gio.h>

#include <vector>

namespace host::gtk {

// Leading slashes are stripped because kOwnOrigin already ends in one, so "/index.html" and
// "index.html" both give the origin followed by "index.html".
std::string page_address(std::string_view page) {
  while (page.starts_with('/')) page.remove_prefix(1);
  return std::string(kOwnOrigin) + std::string(page);
}

bool is_own_origin(std::string_view uri) { return uri.starts_with(kOwnOrigin); }

std::optional<std::string> asset_key_for(std::string_view uri) {
  if (!is_own_origin(uri)) return std::nullopt;
  std::string_view path = uri.substr(kOwnOrigin.size() - 1);  // keeps the leading slash
  std::size_t end = path.find_first_of("?#");
  if (end != std::string_view::npos) path = path.substr(0, end);
  std::string key(path);
  if (key.ends_with('/')) key += "index.html";
  return key;
}

std::string content_type_for(std::string_view key) {
  struct Type {
    std::string_view suffix;
    std::string_view type;
  };
  static constexpr Type kTypes[] = {
      {".html", "text/html"},        {".js", "text/javascript"}, {".css", "text/css"},
      {".json", "application/json"}, {".png", "image/png"},      {".svg", "image/svg+xml"},
  };
  // The first matching suffix wins, and matching is case-sensitive, so "/logo.PNG" gets the
  // generic type.
  for (const auto& t : kTypes)
    if (key.ends_with(t.suffix)) return std::string(t.type);
  return "application/octet-stream";
}

namespace {

void answer_not_found(WebKitURISchemeRequest* request) {
  GError* error =
      g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", webkit_uri_scheme_request_get_uri(request));
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

void serve(WebKitURISchemeRequest* request, gpointer user_data) {
  // The pointer is the source passed to register_asset_scheme; a null source answers every request
  // with not found.
  const auto* assets = static_cast<const context::AssetSource*>(user_data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  // A null URI is treated as empty, which fails the origin check and yields no key.
  auto key = asset_key_for(uri ? uri : "");
  std::optional<std::vector<std::uint8_t>> bytes;
  if (key && assets) bytes = assets->get(*key);
  if (!bytes) {
    answer_not_found(request);
    return;
  }
  // The local references are dropped once the response has been handed to the request.
  GBytes* body = g_bytes_new(bytes->data(), bytes->size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(body)));
  webkit_uri_scheme_response_set_content_type(response, content_type_for(*key).c_str());
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(body);
}

}  // namespace

void register_asset_scheme(WebKitWebContext* context, const context::AssetSource* assets) {
  std::string scheme(kAssetScheme);
  // GLib takes the data as a non-const pointer; serve casts it back to const and only reads it.
  // With no destroy notify the context never frees the source, hence the lifetime rule on the
  // caller.
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), &serve, const_cast<context::AssetSource*>(assets),
                                         nullptr);
  // A secure context like https, so the page gets the same web APIs it would there.
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context),
                                                        scheme.c_str());
}

}  // namespace host::gtk
