#pragma once
// A new, empty, private folder that is removed with everything in it when the owner goes, folders
// without write permission included.

#include <filesystem>
#include <string_view>

#include "util/result.hpp"

namespace host::updater {

class TempFolder {
 public:
  static util::Result<TempFolder> create(const std::filesystem::path& parent, std::string_view prefix);
  TempFolder(TempFolder&& other) noexcept;
  TempFolder& operator=(TempFolder&&) = delete;
  TempFolder(const TempFolder&) = delete;
  ~TempFolder();

  const std::filesystem::path& path() const { return path_; }
  // Keeps the folder: nothing is removed.
  void release() { path_.clear(); }

 private:
  explicit TempFolder(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

}  // namespace host::updater
