/*
 * Holds file text by key and hands it out as bytes: get copies one file, iterate views every file
 * in key order, and policy_hashes always answers with no hashes.
 */
#pragma once
// An asset source over plain in-memory files, so a test serves its own pages on the asset scheme.

#include <map>
#include <string>

#include "context/assets.hpp"

namespace gtk_test {

class MemoryAssets : public context::AssetSource {
 public:
  explicit MemoryAssets(std::map<std::string, std::string> files) : files_(std::move(files)) {}

  // The key must match exactly; an absent key gives nullopt rather than an empty vector.
  std::optional<std::vector<std::uint8_t>> get(std::string_view key) const override {
    auto it = files_.find(std::string(key));
    if (it == files_.end()) return std::nullopt;
    return std::vector<std::uint8_t>(it->second.begin(), it->second.end());
  }
  // The keys and spans point into files_, so they stay valid only while this object lives and its
  // map is unchanged.
  std::vector<std::pair<std::string_view, std::span<const std::uint8_t>>> iterate() const override {
    std::vector<std::pair<std::string_view, std::span<const std::uint8_t>>> all;
    for (const auto& [key, text] : files_)
      all.emplace_back(key, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    return all;
  }
  std::vector<std::string> policy_hashes(std::string_view) const override { return {}; }

 private:
  std::map<std::string, std::string> files_;
};

}  // namespace gtk_test
