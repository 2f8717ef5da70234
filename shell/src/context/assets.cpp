#include "context/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <memory>

#include "context/brotli_asset_source.hpp"
#include "context/embedded_data.hpp"

namespace context {
namespace {

struct DecoderDeleter {
  void operator()(BrotliDecoderState* state) const { BrotliDecoderDestroyInstance(state); }
};

}  // namespace

std::optional<std::vector<std::uint8_t>> brotli_decode(std::span<const std::uint8_t> stream) {
  std::unique_ptr<BrotliDecoderState, DecoderDeleter> decoder(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
  if (!decoder) return std::nullopt;

  // Starts at the stored length and doubles: the page grows about threefold, so a couple of
  // rounds cover it without guessing a ratio.
  std::vector<std::uint8_t> out(std::max<std::size_t>(stream.size(), 64));
  std::size_t produced = 0;
  std::size_t available_in = stream.size();
  const std::uint8_t* next_in = stream.data();
  while (true) {
    std::size_t available_out = out.size() - produced;
    std::uint8_t* next_out = out.data() + produced;
    BrotliDecoderResult result =
        BrotliDecoderDecompressStream(decoder.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
    produced = out.size() - available_out;
    switch (result) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        if (available_in != 0) return std::nullopt;  // bytes after the end of the stream
        out.resize(produced);
        return out;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        out.resize(out.size() * 2);
        break;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:  // the whole stream was given: it is truncated
      case BROTLI_DECODER_RESULT_ERROR:
        return std::nullopt;
    }
  }
}

std::optional<std::vector<std::uint8_t>> BrotliAssetSource::get(std::string_view key) const {
  for (const embedded::StoredAsset& asset : table_)
    if (asset.key == key) return brotli_decode(asset.bytes);
  return std::nullopt;
}

std::vector<std::pair<std::string_view, std::span<const std::uint8_t>>> BrotliAssetSource::iterate() const {
  std::vector<std::pair<std::string_view, std::span<const std::uint8_t>>> out;
  out.reserve(table_.size());
  for (const embedded::StoredAsset& asset : table_) out.emplace_back(asset.key, asset.bytes);
  return out;
}

std::vector<std::string> BrotliAssetSource::policy_hashes(std::string_view /*page_key*/) const {
  // No content security policy is configured, so there is nothing to hash for any page.
  return {};
}

std::unique_ptr<AssetSource> embedded_assets() {
  return std::make_unique<BrotliAssetSource>(embedded::stored_assets());
}

std::span<const std::uint8_t> tray_icon_png() { return embedded::tray_icon_png(); }

std::span<const std::uint8_t> default_window_icon_rgba() { return embedded::window_icon_rgba(); }

}  // namespace context
