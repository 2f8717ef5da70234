/*
 * Creates a unique folder under the system temporary directory and deletes it recursively on
 * destruction; write_script puts executable shell scripts inside it.
 */
#include "support/temp_folder.hpp"

#include <stdlib.h>

#include <fstream>
#include <stdexcept>

namespace test_support {

namespace fs = std::filesystem;

TempFolder::TempFolder() {
  std::string pattern = (fs::temp_directory_path() / "quillet-test-XXXXXX").string();
  // mkdtemp replaces the trailing XXXXXX in the buffer itself, so pattern names the created folder
  // afterwards.
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempFolder::~TempFolder() {
  std::error_code ignored;
  // The error_code form keeps a failed removal from throwing out of the destructor.
  fs::remove_all(path_, ignored);
}

fs::path TempFolder::write_script(const std::string& name, const std::string& body) const {
  fs::path script = path_ / name;
  std::ofstream(script) << "#!/bin/sh\n" << body;
  fs::permissions(script, fs::perms::owner_all);
  return script;
}

}  // namespace test_support
