// Versions from the manifest and the signature's trusted comment. Up to three versions, one per
// line: an accepted version prints back as the very text it came from, and precedence is a
// total order (reflexive, antisymmetric, transitive).

#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "context/semver.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<context::Version> versions;
  for (std::string_view text : fuzz::split_fields(fuzz::as_text(data, size), '\n', 3)) {
    auto version = context::parse_version(text);
    if (!version) continue;
    FUZZ_REQUIRE(version->to_string() == text);
    FUZZ_REQUIRE(context::compare_versions(*version, *version) == std::strong_ordering::equal);
    versions.push_back(std::move(*version));
  }
  for (const auto& a : versions) {
    for (const auto& b : versions) {
      auto ab = context::compare_versions(a, b);
      FUZZ_REQUIRE(context::compare_versions(b, a) == 0 <=> ab);
      // Equal precedence only for the same text: build metadata counts as well.
      FUZZ_REQUIRE((ab == 0) == (a.to_string() == b.to_string()));
      for (const auto& c : versions) {
        if (ab <= 0 && context::compare_versions(b, c) <= 0) FUZZ_REQUIRE(context::compare_versions(a, c) <= 0);
      }
    }
  }
  return 0;
}
