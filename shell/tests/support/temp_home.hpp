#pragma once
// A temporary HOME for one test: created empty, set as $HOME, restored and removed afterwards.
// XDG_CONFIG_HOME and XDG_DATA_HOME are unset meanwhile, so that per-user configuration and data
// land in the temporary HOME.

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "support/temp_folder.hpp"

namespace test_support {

class TempHome {
 public:
  TempHome();
  ~TempHome();
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::filesystem::path& path() const { return folder_.path(); }
  // "<home>/.local/share/corvella-orvane" ("<home>/Library/Application Support/corvella-orvane"
  // on macOS)
  std::filesystem::path data_folder() const;
  // Writes config.json into the data folder (creating it).
  void write_config(const std::string& text) const;

 private:
  TempFolder folder_;
  std::optional<std::string> previous_;
  std::optional<std::string> previous_config_home_;
  std::optional<std::string> previous_data_home_;
};

}  // namespace test_support
