#pragma once
// The signed self-update service: fetch the manifest from the configured endpoint, download the
// package, verify its minisign signature against the configured key, install it over the running
// bundle. The restart itself is App::restart.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "context/semver.hpp"
#include "host/host.hpp"
#include "host/updater/bundle_install.hpp"
#include "host/updater/http_client.hpp"

namespace host::updater {

inline constexpr std::string_view kNoEndpoints = "Updater does not have any endpoints set.";
inline constexpr std::string_view kNoValidRelease = "Could not fetch a valid release JSON from the remote";
inline constexpr std::string_view kNoExtractPath = "Failed to determine updater package extract path.";

struct UpdateRecord {
  std::string current_version;
  std::string version;  // normalised, without a leading "v"
  std::string notes;
  std::optional<std::string> pub_date;
  std::string target;  // the target key that matched
  std::string download_url;
  std::string signature;
  util::Json raw;
};

// The manifest is a few kilobytes: the whole exchange, connection and redirects included, has
// 30 seconds, ample on any line that works at all. The package may be a hundred megabytes on a
// slow line, so the speed floor is its real guard: a download that moves slower than 1 KiB/s for
// 30 seconds in a row has stalled; the total of 30 minutes still lets 100 MB arrive at about
// 56 KB/s and only ends one that moves, but never finishes.
inline constexpr TransferLimits kManifestLimits{std::chrono::seconds(15), std::chrono::seconds(30), 1024,
                                                std::chrono::seconds(15)};
inline constexpr TransferLimits kPackageLimits{std::chrono::seconds(15), std::chrono::minutes(30), 1024,
                                               std::chrono::seconds(30)};

struct Settings {
  std::vector<std::string> endpoints;
  std::string pubkey;  // Base64 of the minisign public-key file
  context::Version current_version;
  std::filesystem::path executable;
  // Tests only: an extra certificate authority bundle for their local HTTPS server.
  std::optional<std::filesystem::path> ca_file;
  // Tests shorten these to see a stalled server cut off within seconds.
  TransferLimits manifest_limits = kManifestLimits;
  TransferLimits package_limits = kPackageLimits;
};

// The settings of the application's "updater" block, its package version and this process's
// executable.
Result<Settings> settings_from_app(const App& app);

class Updater {
 public:
  using ChunkCallback = std::function<void(std::size_t chunk, std::optional<std::uint64_t> total)>;

  // Reads the "updater" settings of the application's configuration.
  static Result<Updater> create(const App& app);
  // Refuses a list without endpoints and any endpoint that is not an https:// address.
  static Result<Updater> create(Settings settings);

  // None when no update is due.
  Result<std::optional<UpdateRecord>> check() const;
  // Nothing of the installed bundle changes unless the package's signature holds. Gives back
  // the bundle it replaced, to be put back should the new program not start.
  Result<PreviousBundle> download_and_install(const UpdateRecord& update, const ChunkCallback& on_chunk,
                                              const std::function<void()>& on_finished) const;

  const Settings& settings() const { return settings_; }
  // The bundle an install replaces; none outside a bundle (a development build).
  const std::optional<std::filesystem::path>& bundle() const { return bundle_; }
  // Tests replace the file-system steps of the install.
  void set_install_ops(InstallOps ops) { install_ops_ = std::move(ops); }

 private:
  Updater(Settings settings, std::optional<std::filesystem::path> bundle)
      : settings_(std::move(settings)), bundle_(std::move(bundle)), install_ops_(default_install_ops()) {}
  Settings settings_;
  std::optional<std::filesystem::path> bundle_;
  InstallOps install_ops_;
};

// The signed self-update service as a platform service of the application. It keeps nothing:
// every update task builds its own updater from the configuration.
class UpdaterPlugin : public Plugin {
 public:
  std::string name() const override { return "updater"; }
  Result<void> setup(App& app) override;
};

}  // namespace host::updater
