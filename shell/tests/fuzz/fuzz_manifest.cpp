// The update server's manifest: any body gives a manifest or an error text, and a manifest's
// announced version and package choice hold what the update check relies on.

#include <cstddef>
#include <cstdint>
#include <string>

#include "context/semver.hpp"
#include "fuzz_support.hpp"
#include "host/updater/manifest.hpp"
#include "host/updater/rfc3339.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto manifest = host::updater::parse_manifest(fuzz::as_text(data, size));
  if (!manifest) return 0;

  // The announced version is logged and compared in its normalised form.
  auto reparsed = context::parse_version(manifest->version_text);
  FUZZ_REQUIRE(reparsed && *reparsed == manifest->version);
  FUZZ_REQUIRE(!manifest->version_text.starts_with('v'));
  if (manifest->pub_date) FUZZ_REQUIRE(host::updater::check_rfc3339(*manifest->pub_date).ok());

  auto choice = host::updater::choose_package(manifest.value());
  if (!choice) return 0;
  bool known_target = false;
  for (auto key : host::updater::kTargetKeys) known_target |= choice->target == key;
  FUZZ_REQUIRE(known_target);
  if (manifest->platforms) {
    // The first key that has an entry wins.
    FUZZ_REQUIRE(manifest->platforms->count(choice->target) == 1);
    if (choice->target != host::updater::kTargetKeys[0])
      FUZZ_REQUIRE(manifest->platforms->count(std::string(host::updater::kTargetKeys[0])) == 0);
  }
  return 0;
}
