#pragma once
// Launch at login as one file that the desktop reads when the user logs in: its existence is the
// whole state. Enable writes it anew, disable removes it; nothing is started or stopped at once.
// Each platform says where the file lies and what it holds (launch_agent, autostart_entry).

#include <filesystem>
#include <optional>
#include <string>

#include "host/host.hpp"

namespace host {

class LoginItemPlugin : public Plugin {
 public:
  std::string name() const override { return "autostart"; }

  Result<bool> is_enabled() const;
  Result<void> enable() const;
  Result<void> disable() const;

  // Empty when the user has no folder to hold it.
  const std::filesystem::path& file() const { return file_; }

 protected:
  enum class FolderCreation {
    // Only the file's own folder may be made; its parent must exist.
    OwnFolderOnly,
    // Every missing folder on the way, private to the user (0700).
    AllMissingFolders,
  };

  // `text` is what enable writes (its error is what enable reports); `program` must exist and be
  // absolute for enable to write it.
  void set_item(std::filesystem::path file, Result<std::string> text, std::filesystem::path program,
                FolderCreation folders);

  // The running executable with every symbolic link resolved, or as found when that fails.
  static std::filesystem::path resolved_program();

 private:
  Result<void> make_folder() const;

  std::filesystem::path file_;
  Result<std::string> text_ = std::string();
  std::filesystem::path program_;
  FolderCreation folders_ = FolderCreation::OwnFolderOnly;
};

}  // namespace host
