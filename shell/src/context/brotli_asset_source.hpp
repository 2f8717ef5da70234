#pragma once
// The asset source over a constant table of Brotli streams. Exposed beside embedded_assets() so
// a test can hand it a table of its own (a damaged stream, a second key).

#include <span>

#include "context/assets.hpp"
#include "context/embedded_data.hpp"

namespace context {

class BrotliAssetSource final : public AssetSource {
 public:
  // The table must outlive the source; the embedded one is static.
  explicit BrotliAssetSource(std::span<const embedded::StoredAsset> table) : table_(table) {}

  std::optional<std::vector<std::uint8_t>> get(std::string_view key) const override;
  std::vector<std::pair<std::string_view, std::span<const std::uint8_t>>> iterate() const override;
  std::vector<std::string> policy_hashes(std::string_view page_key) const override;

 private:
  std::span<const embedded::StoredAsset> table_;
};

// Decodes one complete Brotli stream; none when it is damaged, truncated or followed by stray bytes.
std::optional<std::vector<std::uint8_t>> brotli_decode(std::span<const std::uint8_t> stream);

}  // namespace context
