// The build-time embedder, run on folders of the test's own: what it substitutes, which keys it
// stores, and which inputs stop the build.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <png.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Reads the whole file as raw bytes. A file that cannot be opened yields an empty string, so a
// missing output shows up as a failed comparison, not an exception.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Creates any missing parent folders first, so cases can write nested front-end files such as
// sub/app.js in one call.
void write_text(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Writes a size-by-size PNG in which every pixel has the given red and alpha, with green and blue
// at zero. For example, size 44, red 10 and alpha 255 give an opaque, coloured tray icon the tool
// must refuse.
void write_png(const fs::path& path, std::uint32_t size, std::uint8_t red, std::uint8_t alpha) {
  std::vector<std::uint8_t> pixels(std::size_t{size} * size * 4, 0);
  for (std::size_t i = 0; i < pixels.size(); i += 4) {
    pixels[i] = red;
    pixels[i + 3] = alpha;
  }
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = size;
  image.height = size;
  image.format = PNG_FORMAT_RGBA;
  // A row stride of 0 lets libpng take packed rows from the width and format. A fatal assertion
  // here only leaves this helper, so the calling case goes on and reports the tool's result too.
  ASSERT_TRUE(png_image_write_to_file(&image, path.c_str(), 0, pixels.data(), 0, nullptr)) << image.message;
}

// exit_code stays -1 when the tool could not be started or did not exit normally.
struct ToolRun {
  int exit_code = -1;
  std::string error_output;
};

// A scratch folder holding a front-end folder with a page and copies of the real icons.
class Workspace {
 public:
  // Each Workspace gets its own mkdtemp folder, so cases never see one another's outputs. The page
  // carries the placeholder twice, in markup and inside a script string, so both spots are
  // checked.
  Workspace() {
    char pattern[] = "/tmp/quillet-embed-XXXXXX";
    if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir = pattern;
    ui = dir / "ui";
    write_text(ui / "index.html", "<p>@@PRODUCTION_HOST@@</p><script>const h = \"@@PRODUCTION_HOST@@\";</script>");
    // The icon paths come from the build. Starting from the real icons means each case only
    // changes the one input it is about.
    fs::copy_file(QUILLET_TRAY_ICON, dir / "tray.png");
    fs::copy_file(QUILLET_WINDOW_ICON, dir / "window.png");
  }
  // Copying is deleted because the destructor removes the folder, and a copy would remove it
  // twice.
  ~Workspace() { fs::remove_all(dir); }
  Workspace(const Workspace&) = delete;
  Workspace& operator=(const Workspace&) = delete;

  // Outputs go under dir/out, which does not exist beforehand, so a refused run can be checked by
  // the absence of both outputs.
  ToolRun run(const std::string& production_url = "https://bridge.example.test") {
    std::vector<std::string> args{QUILLET_EMBED_ASSETS_TOOL,
                                  "--ui-dir",
                                  ui,
                                  "--production-url",
                                  production_url,
                                  "--tray-icon",
                                  dir / "tray.png",
                                  "--window-icon",
                                  dir / "window.png",
                                  "--out-source",
                                  source_path(),
                                  "--out-ui-dir",
                                  out_ui()};
    // argv points into the strings held by args, so args must stay alive until posix_spawn
    // returns.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    fs::path errors = dir / "stderr.txt";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's file descriptor 2 is opened onto stderr.txt, truncated on each run, so
    // error_output holds only this run's messages.
    posix_spawn_file_actions_addopen(&actions, 2, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    // posix_spawn reports failure through its return value rather than errno. The child inherits
    // this process's environment.
    int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ToolRun result;
    if (rc != 0) {
      ADD_FAILURE() << "cannot start " << argv[0] << ": " << std::strerror(rc);
      return result;
    }
    int status = 0;
    // The wait is retried when a signal interrupts it, so an interrupted wait is not taken for the
    // end of the tool.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A tool killed by a signal gets -1, which the refusal cases still count as a nonzero exit.
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.error_output = read_text(errors);
    return result;
  }

  fs::path source_path() const { return dir / "out" / "embedded.cpp"; }
  fs::path out_ui() const { return dir / "out" / "ui"; }

  fs::path dir;
  fs::path ui;
};

TEST(EmbedAssetsTool, SubstitutesTheHostInTextFilesAndStoresEveryFile) {
  Workspace w;
  write_text(w.ui / "sub" / "app.js", "fetch('https://@@PRODUCTION_HOST@@/x');");
  write_text(w.ui / "logo.png", "@@PRODUCTION_HOST@@ stays in binary files");

  // The port, path and query are dropped, and only the host name bridge.example.test replaces the
  // placeholder.
  ToolRun r = w.run("https://bridge.example.test:8443/base?q=1");
  ASSERT_EQ(r.exit_code, 0) << r.error_output;

  EXPECT_EQ(read_text(w.out_ui() / "index.html"),
            "<p>bridge.example.test</p><script>const h = \"bridge.example.test\";</script>");
  EXPECT_EQ(read_text(w.out_ui() / "sub" / "app.js"), "fetch('https://bridge.example.test/x');");
  // The .png file keeps its placeholder byte for byte, so substitution is not applied to it.
  EXPECT_EQ(read_text(w.out_ui() / "logo.png"), "@@PRODUCTION_HOST@@ stays in binary files");

  std::string source = read_text(w.source_path());
  // The generated source must name each stored file by its path under the front-end folder, with a
  // leading slash. This includes the nested file and the unchanged .png.
  for (std::string_view key : {"\"/index.html\"", "\"/sub/app.js\"", "\"/logo.png\""})
    EXPECT_NE(source.find(key), std::string::npos) << key;
}

TEST(EmbedAssetsTool, RefusesInputsThatWouldBuildABrokenProgram) {
  struct Case {
    const char* name;
    std::function<void(Workspace&)> prepare;
    std::string production_url;
    std::string message;
  };
  // Each case changes one input of an otherwise good workspace and names a fragment the error
  // output must contain.
  std::vector<Case> cases{
      {"page missing", [](Workspace& t) { fs::remove(t.ui / "index.html"); }, "https://bridge.example.test",
       "index.html is missing"},
      {"url without scheme", [](Workspace&) {}, "bridge.example.test", "no scheme"},
      {"host that could break out of the script", [](Workspace&) {}, "https://a\";alert(1);//.test",
       "no plain host name"},
      {"empty host", [](Workspace&) {}, "https:///path", "no plain host name"},
      {"tray icon of the wrong size",
       [](Workspace& t) {
         // Overwriting the tray icon with the window icon gives a valid PNG of the window's size,
         // so only the size check can reject it.
         fs::copy_file(t.dir / "window.png", t.dir / "tray.png", fs::copy_options::overwrite_existing);
       },
       "https://bridge.example.test", "must be 44x44"},
      {"coloured tray icon", [](Workspace& t) { write_png(t.dir / "tray.png", 44, 10, 255); },
       "https://bridge.example.test", "non-black pixel"},
      {"invisible tray icon", [](Workspace& t) { write_png(t.dir / "tray.png", 44, 0, 0); },
       "https://bridge.example.test", "fully transparent"},
      {"window icon of the wrong size", [](Workspace& t) { write_png(t.dir / "window.png", 16, 0, 255); },
       "https://bridge.example.test", "must be 32x32"},
      {"window icon that is no PNG", [](Workspace& t) { write_text(t.dir / "window.png", "not a png"); },
       "https://bridge.example.test", "window.png"},
  };
  // A fresh Workspace per case keeps one case's outputs from being mistaken for a later case's.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Workspace w;
    c.prepare(w);
    ToolRun r = w.run(c.production_url);
    EXPECT_NE(r.exit_code, 0);
    EXPECT_NE(r.error_output.find(c.message), std::string::npos) << "exit " << r.exit_code << ": " << r.error_output;
    // A refused build must leave behind neither the source file nor the front-end output folder.
    EXPECT_FALSE(fs::exists(w.source_path()));
    EXPECT_FALSE(fs::exists(w.out_ui()));
  }
}

}  // namespace
