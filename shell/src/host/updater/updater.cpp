/*
 * Carries an update from configuration to install. Settings come from the app's "updater" plugin
 * block and the running executable's path. Updater::create rejects an empty endpoint list, any
 * non-https endpoint, an empty public key, and an executable path without a parent. check asks
 * each endpoint in turn for the manifest and returns an UpdateRecord only for a version above the
 * current one. download_and_install then fetches that record's package into memory and verifies it
 * against the configured key and the announced version before handing it to install_package. Both
 * downloads are bounded in size.
 */
#include "host/updater/updater.hpp"

#include <system_error>

#include "host/bundle/restart.hpp"
#include "host/updater/http_client.hpp"
#include "host/updater/manifest.hpp"
#include "host/updater/minisign.hpp"
#include "util/os_error.hpp"

namespace host::updater {
namespace fs = std::filesystem;

namespace {

constexpr const char* kManifestType = "application/json";
constexpr const char* kPackageType = "application/octet-stream";
// The manifest is not signed: whoever answers the update address chooses its size. A real one
// is a few kilobytes (a version, a date, release notes, two addresses and signatures); the
// bound leaves room for release notes a hundred times longer than any written so far.
constexpr std::size_t kMaxManifestBytes = std::size_t{1} << 20;
// The package is held in memory whole before its signature is checked, and its address comes
// from that unsigned manifest. The bundle with its sidecar packs to well under a hundred
// megabytes; without a bound an answer that never ends would grow until the system kills the
// application.
constexpr std::size_t kMaxPackageBytes = std::size_t{1} << 30;

// Only 2xx statuses count; check handles 204 before this test is reached.
bool is_success(long status) { return status >= 200 && status < 300; }

}  // namespace

Result<Settings> settings_from_app(const App& app) {
  Settings settings;
  const auto& plugins = app.context().config.plugins;
  // A missing or non-object updater block leaves endpoints and pubkey empty, which create then
  // rejects.
  if (auto block = plugins.find("updater"); block != plugins.end() && block->second.is_object()) {
    const Json& config = block->second;
    if (auto endpoints = config.find("endpoints"); endpoints != config.end()) {
      if (!endpoints->is_array()) return util::fail("the updater setting `endpoints` is not a list");
      for (const auto& endpoint : *endpoints) {
        if (!endpoint.is_string()) return util::fail("the updater setting `endpoints` holds a value that is not text");
        settings.endpoints.push_back(endpoint.get<std::string>());
      }
    }
    // A pubkey that is not a string is ignored and stays empty, which makes create fail.
    if (auto pubkey = config.find("pubkey"); pubkey != config.end() && pubkey->is_string())
      settings.pubkey = pubkey->get<std::string>();
  }
  settings.current_version = app.context().package_info.version;
  std::error_code ec;
  // The path comes from the /proc/self/exe link; failing to read it is an error.
  settings.executable = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return util::fail(util::os_error_text(ec.value()));
  return settings;
}

Result<Updater> Updater::create(const App& app) {
  auto settings = settings_from_app(app);
  if (!settings) return util::fail(settings.error());
  return create(std::move(settings.value()));
}

Result<Updater> Updater::create(Settings settings) {
  // Every endpoint is checked, not just the one a check ends up using.
  if (settings.endpoints.empty()) return util::fail(std::string(kNoEndpoints));
  for (const auto& endpoint : settings.endpoints)
    if (!is_https_url(endpoint))
      return util::fail("The updater endpoint \"" + endpoint +
                        "\" is not an https:// address; plain HTTP is not allowed.");
  if (settings.pubkey.empty()) return util::fail("The updater has no public key (`pubkey`) set.");
  if (settings.executable.empty() || !settings.executable.has_parent_path())
    return util::fail(std::string(kNoExtractPath));
  // An executable outside a bundle is still accepted here; only download_and_install fails on it.
  auto bundle = bundle_dir_for(settings.executable);
  return Updater(std::move(settings), std::move(bundle));
}

Result<std::optional<UpdateRecord>> Updater::check() const {
  std::optional<std::string> pending_error;
  std::optional<Manifest> manifest;
  // Endpoints are tried in order. A transport error or a bad manifest is remembered before the
  // next endpoint is tried, a non-2xx status moves on without recording anything, and the first
  // valid manifest ends the loop.
  for (const auto& endpoint : settings_.endpoints) {
    auto response =
        http_get({endpoint, kManifestType, settings_.ca_file, nullptr, kMaxManifestBytes, settings_.manifest_limits});
    if (!response) {
      pending_error = response.error();
      continue;
    }
    // A 204 from any endpoint means there is no update, and the endpoints after it are not asked.
    if (response->status == 204) return std::optional<UpdateRecord>();
    if (!is_success(response->status)) continue;
    auto parsed = parse_manifest(response->body);
    if (!parsed) {
      pending_error = parsed.error();
      continue;
    }
    manifest = std::move(parsed.value());
    break;
  }
  // The last recorded error is returned. If every endpoint gave only non-2xx statuses, the generic
  // kNoValidRelease message is returned instead.
  if (!manifest) return util::fail(pending_error.value_or(std::string(kNoValidRelease)));

  // The package is chosen before the version comparison, so a manifest with no package for this
  // machine is an error even when it offers no newer version.
  auto package = choose_package(*manifest);
  if (!package) return util::fail(package.error());
  // Only a strictly greater version counts; an equal or older one gives no update.
  if (context::compare_versions(manifest->version, settings_.current_version) != std::strong_ordering::greater)
    return std::optional<UpdateRecord>();

  UpdateRecord record;
  record.current_version = settings_.current_version.to_string();
  record.version = manifest->version_text;
  record.notes = manifest->notes;
  record.pub_date = manifest->pub_date;
  record.target = package->target;
  record.download_url = package->entry.url;
  record.signature = package->entry.signature;
  record.raw = std::move(manifest->raw);
  return std::optional<UpdateRecord>(std::move(record));
}

Result<PreviousBundle> Updater::download_and_install(const UpdateRecord& update, const ChunkCallback& on_chunk,
                                                     const std::function<void()>& on_finished) const {
  // Checked before downloading, so nothing is fetched when no bundle can receive the update.
  if (!bundle_)
    return util::fail("The running program (" + settings_.executable.string() +
                      ") does not lie inside an application bundle (<name>.app/Contents/MacOS), so an update "
                      "cannot be installed over it.");
  auto response = http_get(
      {update.download_url, kPackageType, settings_.ca_file, on_chunk, kMaxPackageBytes, settings_.package_limits});
  if (!response) return util::fail(response.error());
  if (!is_success(response->status))
    return util::fail("Download request failed with status: " + status_text(response->status));
  // Runs once the download is complete, before verification, so it also runs when verification
  // later fails.
  if (on_finished) on_finished();

  const auto* bytes = reinterpret_cast<const std::uint8_t*>(response->body.data());
  std::span<const std::uint8_t> package(bytes, response->body.size());
  // The record's announced version must match the version field of the signed trusted comment.
  if (auto verified = verify_update(settings_.pubkey, update.signature, package, update.version); !verified)
    return util::fail(verified.error());
  // install_package receives the package only after the whole verification has succeeded.
  return install_package(package, *bundle_, install_ops_);
}

}  // namespace host::updater
