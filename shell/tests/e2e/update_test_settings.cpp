// Update settings of the test build of the application, taken from its environment, so that an
// end-to-end test can point a real binary at its own HTTPS server, signing key and certificate
// authority, chosen at run time.
//
// This file is linked only into the test executable, with the linker's symbol wrapping: calls
// of the two functions below resolve to these wrappers, which call the real ones and adjust
// their results. The production executable is linked without it and reads no such variables.
//
//   QUILLET_TEST_UPDATE_ENDPOINT  replaces the update endpoints
//   QUILLET_TEST_UPDATE_PUBKEY    replaces the update public key (Base64 of the key file)
//   QUILLET_TEST_UPDATE_CA_FILE   extra certificate authority bundle for every update request
//
// Built with QUILLET_TEST_APP_VERSION defined, the program also reports that version instead of
// the build's: the newer release an update test installs, without a second build of everything.

#include <cstdlib>
#include <memory>
#include <utility>

#include "context/app_context.hpp"
#include "context/semver.hpp"
#include "host/updater/http_client.hpp"

// QUILLET_CONTEXT_SYMBOL and QUILLET_HTTP_GET_SYMBOL are the mangled names that the linker's
// --wrap options name (both come from the executable's CMake definition). The wrappers need
// external linkage for the linker to find them.

context::AppContext real_create_app_context(std::unique_ptr<context::AssetSource> assets) __asm__(
    "__real_" QUILLET_CONTEXT_SYMBOL);
context::AppContext test_create_app_context(std::unique_ptr<context::AssetSource> assets) __asm__(
    "__wrap_" QUILLET_CONTEXT_SYMBOL);

util::Result<host::updater::HttpResponse> real_http_get(const host::updater::HttpRequest& request) __asm__(
    "__real_" QUILLET_HTTP_GET_SYMBOL);
util::Result<host::updater::HttpResponse> test_http_get(const host::updater::HttpRequest& request) __asm__(
    "__wrap_" QUILLET_HTTP_GET_SYMBOL);

namespace {

const char* non_empty_env(const char* name) {
  const char* value = std::getenv(name);
  return value && *value ? value : nullptr;
}

}  // namespace

context::AppContext test_create_app_context(std::unique_ptr<context::AssetSource> assets) {
  context::AppContext built = real_create_app_context(std::move(assets));
  util::Json& updater = built.config.plugins["updater"];
  if (!updater.is_object()) updater = util::Json::object();
  if (const char* endpoint = non_empty_env("QUILLET_TEST_UPDATE_ENDPOINT"))
    updater["endpoints"] = util::Json::array({endpoint});
  if (const char* pubkey = non_empty_env("QUILLET_TEST_UPDATE_PUBKEY")) updater["pubkey"] = pubkey;
#ifdef QUILLET_TEST_APP_VERSION
  built.config.version = QUILLET_TEST_APP_VERSION;
  auto version = context::parse_version(QUILLET_TEST_APP_VERSION);
  if (!version) std::abort();
  built.package_info.version = std::move(*version);
#endif
  return built;
}

util::Result<host::updater::HttpResponse> test_http_get(const host::updater::HttpRequest& request) {
  const char* ca_file = non_empty_env("QUILLET_TEST_UPDATE_CA_FILE");
  if (!ca_file || request.ca_file) return real_http_get(request);
  host::updater::HttpRequest with_test_authority = request;
  with_test_authority.ca_file = std::filesystem::path(ca_file);
  return real_http_get(with_test_authority);
}
