#pragma once
// Semantic versions: parsing, precedence, and the equality the update check needs.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace context {

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre;    // pre-release identifiers, in order
  std::vector<std::string> build;  // build-metadata identifiers, in order

  std::string to_string() const;
};

// Strict semantic version "MAJOR.MINOR.PATCH[-PRE][+BUILD]" (no leading "v", no leading zeros).
std::optional<Version> parse_version(std::string_view text);

// Precedence (major, minor, patch, then pre-release: none above some, identifiers one by one,
// numeric below alphanumeric, numeric as numbers, alphanumeric by bytes, shorter list below a
// longer one it begins), and where all that is equal, build metadata compared the same way,
// so versions that differ only in build metadata are not equal.
std::strong_ordering compare_versions(const Version& a, const Version& b);

inline bool operator==(const Version& a, const Version& b) {
  return compare_versions(a, b) == std::strong_ordering::equal;
}

}  // namespace context
