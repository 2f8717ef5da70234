#include "support/temp_home.hpp"

#include <fstream>
#include <stdexcept>

namespace test_support {

TempHome::TempHome() {
  std::string pattern = (std::filesystem::temp_directory_path() / "quillet-home-XXXXXX").string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
  if (const char* home = std::getenv("HOME")) previous_ = home;
  setenv("HOME", path_.c_str(), 1);
}

TempHome::~TempHome() {
  if (previous_)
    setenv("HOME", previous_->c_str(), 1);
  else
    unsetenv("HOME");
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::filesystem::path TempHome::data_folder() const {
  return path_ / "Library" / "Application Support" / "corvella-orvane";
}

void TempHome::write_config(const std::string& text) const {
  std::filesystem::create_directories(data_folder());
  std::ofstream(data_folder() / "config.json", std::ios::binary) << text;
}

}  // namespace test_support
