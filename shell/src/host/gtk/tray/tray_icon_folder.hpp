#pragma once
// The tray icon as files: panels load an indicator's icon by name from a folder, so the images
// go into a folder of their own that only this user can enter, and leave with it.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "util/result.hpp"

namespace host::gtk {

class TrayIconFolder {
 public:
  // Makes a new, empty folder (mode 0700) under `parent`.
  static util::Result<TrayIconFolder> create(const std::filesystem::path& parent);

  TrayIconFolder(TrayIconFolder&& other) noexcept;
  TrayIconFolder& operator=(TrayIconFolder&&) = delete;
  TrayIconFolder(const TrayIconFolder&) = delete;
  ~TrayIconFolder();  // removes the file and the folder

  // Writes the SVG image of the icon named `icon_name` as "<icon_name>.svg".
  util::Result<void> add(const std::string& icon_name, std::span<const std::uint8_t> svg);

  const std::filesystem::path& folder() const { return folder_; }
  std::filesystem::path file(const std::string& icon_name) const { return folder_ / (icon_name + ".svg"); }

 private:
  explicit TrayIconFolder(std::filesystem::path folder) : folder_(std::move(folder)) {}
  void remove();

  std::filesystem::path folder_;  // empty once moved from
  std::vector<std::string> icon_names_;
};

}  // namespace host::gtk
