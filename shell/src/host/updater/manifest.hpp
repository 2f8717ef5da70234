#pragma once
// The update manifest the endpoint serves, and the choice of this machine's package in it.

#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "context/platform_words.hpp"
#include "context/semver.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace host::updater {

// Tried in this order; the flat form answers the first.
inline const std::array<std::string, 2>& kTargetKeys = context::kUpdateTargetKeys;

struct PlatformEntry {
  std::string url;
  std::string signature;
};

struct Manifest {
  std::string version_text;  // without leading "v"
  context::Version version;
  std::string notes;
  std::optional<std::string> pub_date;
  std::optional<std::map<std::string, PlatformEntry>> platforms;  // the "static" form
  std::optional<std::string> url;                                 // the flat form
  std::optional<std::string> signature;
  util::Json raw;
};

struct PackageChoice {
  std::string target;
  PlatformEntry entry;
};

// Parses the endpoint's body; errors are the JSON reader's texts.
util::Result<Manifest> parse_manifest(std::string_view body);

// The first target key that yields both an address and a signature.
util::Result<PackageChoice> choose_package(const Manifest& manifest);

// "None of the fallback platforms `["a", "b"]` were found in the response `platforms` object"
std::string no_platform_message();

}  // namespace host::updater
