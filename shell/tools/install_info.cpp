// What installing and packaging the app need to know about this build, printed by the one source
// of truth the program itself uses: its build settings, its platform words and the desktop-entry
// writer of its launch-at-login service.
//
//   install_info facts                  name=value lines (see below)
//   install_info desktop-entry PROGRAM  the application-menu entry that starts PROGRAM
//   install_info info-plist VERSION     Contents/Info.plist of the app folder

#include <cstdio>
#include <string>
#include <string_view>

#include "context/build_config.hpp"
#include "context/platform_words.hpp"
#include "host/bundle/desktop_entry.hpp"
#include "host/login/launch_agent.hpp"

namespace {

// The main category the application menu files the app under.
constexpr const char* kMenuCategories = "Utility;";

int print(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  return std::fflush(stdout) == 0 ? 0 : 1;
}

std::string facts() {
  std::string out;
  auto line = [&](std::string_view name, std::string_view value) {
    out.append(name).append("=").append(value).append("\n");
  };
  line("product_name", build_config::kProductName);
  line("version", build_config::kVersion);
  line("identifier", build_config::kIdentifier);
  line("executable", build_config::kPackageName);
  line("update_endpoint", build_config::kUpdateEndpoint);
  line("update_public_key", build_config::kUpdatePublicKey);
  line("update_target_key", context::kUpdateTargetKeys[0]);
  line("sidecar_file_name", context::kSidecarFileName);
  return out;
}

std::string info_plist(const std::string& version) {
  auto entry = [](std::string_view key, std::string_view value) {
    return "  <key>" + std::string(key) + "</key>\n  <string>" + host::xml_escaped(value) + "</string>\n";
  };
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
         "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\">\n<dict>\n" +
         entry("CFBundleExecutable", build_config::kPackageName) +
         entry("CFBundleIdentifier", build_config::kIdentifier) + entry("CFBundleName", build_config::kProductName) +
         entry("CFBundleShortVersionString", version) + "</dict>\n</plist>\n";
}

}  // namespace

int main(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  if (command == "facts" && argc == 2) return print(facts());
  if (command == "info-plist" && argc == 3) return print(info_plist(argv[2]));
  if (command == "desktop-entry" && argc == 3) {
    // The window's class is the identifier (the GTK backend sets it), so the desktop can tell the
    // running program belongs to this entry.
    auto text = host::desktop_entry_text(
        {build_config::kProductName, argv[2], build_config::kIdentifier, kMenuCategories, build_config::kIdentifier});
    if (text) return print(text.value());
    std::fprintf(stderr, "install_info: %s\n", text.error().c_str());
    return 1;
  }
  std::fprintf(stderr, "usage: install_info facts | desktop-entry PROGRAM | info-plist VERSION\n");
  return 2;
}
