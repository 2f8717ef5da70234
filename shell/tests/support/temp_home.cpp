/*
 * Points HOME at a fresh TempFolder and clears the two XDG variables while the object lives,
 * keeping the earlier values to put back. data_folder and write_config build the per-platform data
 * path under that HOME.
 */
#include "support/temp_home.hpp"

#include <fstream>
#include <stdexcept>

namespace test_support {

TempHome::TempHome() {
  if (const char* home = std::getenv("HOME")) previous_ = home;
  // folder_ is constructed before this body runs, so path() already names the created folder.
  setenv("HOME", path().c_str(), 1);
  if (const char* config = std::getenv("XDG_CONFIG_HOME")) previous_config_home_ = config;
  unsetenv("XDG_CONFIG_HOME");
  if (const char* data = std::getenv("XDG_DATA_HOME")) previous_data_home_ = data;
  unsetenv("XDG_DATA_HOME");
}

TempHome::~TempHome() {
  if (previous_)
    setenv("HOME", previous_->c_str(), 1);
  else
    unsetenv("HOME");
  // A variable that was unset before stays unset, because the constructor removed it. HOME is
  // restored here, before folder_ is destroyed and deleted.
  if (previous_config_home_) setenv("XDG_CONFIG_HOME", previous_config_home_->c_str(), 1);
  if (previous_data_home_) setenv("XDG_DATA_HOME", previous_data_home_->c_str(), 1);
}

std::filesystem::path TempHome::data_folder() const {
#ifdef __APPLE__
  return path() / "Library" / "Application Support" / "corvella-orvane";
#else
  return path() / ".local" / "share" / "corvella-orvane";
#endif
}

void TempHome::write_config(const std::string& text) const {
  std::filesystem::create_directories(data_folder());
  std::ofstream(data_folder() / "config.json", std::ios::binary) << text;
}

}  // namespace test_support
