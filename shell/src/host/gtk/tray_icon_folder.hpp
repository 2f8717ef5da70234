#pragma once
// The tray icon as a file: panels load an indicator's icon by name from a folder, so the image
// goes into a folder of its own that only this user can enter, and leaves with it.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include "util/result.hpp"

namespace host::gtk {

class TrayIconFolder {
 public:
  // Makes a new folder (mode 0700) under `parent` and writes `png` into it as "<icon_name>.png".
  static util::Result<TrayIconFolder> create(const std::filesystem::path& parent, const std::string& icon_name,
                                             std::span<const std::uint8_t> png);

  TrayIconFolder(TrayIconFolder&& other) noexcept;
  TrayIconFolder& operator=(TrayIconFolder&&) = delete;
  TrayIconFolder(const TrayIconFolder&) = delete;
  ~TrayIconFolder();  // removes the file and the folder

  const std::filesystem::path& folder() const { return folder_; }
  const std::string& icon_name() const { return icon_name_; }
  std::filesystem::path file() const { return folder_ / (icon_name_ + ".png"); }

 private:
  TrayIconFolder(std::filesystem::path folder, std::string icon_name)
      : folder_(std::move(folder)), icon_name_(std::move(icon_name)) {}
  void remove();

  std::filesystem::path folder_;  // empty once moved from
  std::string icon_name_;
};

}  // namespace host::gtk
