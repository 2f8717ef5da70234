#pragma once
// A fresh temporary folder for one test, removed with everything in it afterwards.

#include <filesystem>
#include <string>

namespace test_support {

class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Writes an executable /bin/sh script with the given body and returns its path.
  std::filesystem::path write_script(const std::string& name, const std::string& body) const;

 private:
  std::filesystem::path path_;
};

}  // namespace test_support
