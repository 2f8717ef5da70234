#pragma once
// The signed self-update service: fetch the manifest from the configured endpoint, download the
// package, verify its minisign signature against the configured key, install it over the running
// bundle. The restart itself is App::restart.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "context/semver.hpp"
#include "host/host.hpp"

namespace host::updater {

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

struct Settings {
  std::vector<std::string> endpoints;
  std::string pubkey;  // Base64 of the minisign public-key file
  context::Version current_version;
  std::filesystem::path executable;
  // Tests only: an extra certificate authority bundle for their local HTTPS server.
  std::optional<std::filesystem::path> ca_file;
};

class Updater {
 public:
  // Reads the "updater" settings of the application's configuration.
  static Result<Updater> create(App& app);
  static Result<Updater> create(Settings settings);

  // None when no update is due.
  Result<std::optional<UpdateRecord>> check() const;
  Result<void> download_and_install(const UpdateRecord& update,
                                    const std::function<void(std::size_t chunk, std::optional<std::uint64_t> total)>& on_chunk,
                                    const std::function<void()>& on_finished) const;

  const Settings& settings() const { return settings_; }

 private:
  explicit Updater(Settings settings) : settings_(std::move(settings)) {}
  Settings settings_;
};

// The signed self-update service as a platform service of the application.
class UpdaterPlugin : public Plugin {
 public:
  std::string name() const override { return "updater"; }
  Result<void> setup(App& app) override;
};

}  // namespace host::updater
