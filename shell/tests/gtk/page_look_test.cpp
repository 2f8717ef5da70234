// The real setup page in the application's own WebKitGTK window: each view, light and dark,
// drawn and kept as a screenshot in the tests' output folder for a look by eye.

#include <cairo.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <mutex>

#include "gtk/page_harness.hpp"
#include "util/file.hpp"

namespace gtk_test {
namespace {

namespace fs = std::filesystem;

struct Pixel {
  int r, g, b;
  int luminance() const { return (r * 299 + g * 587 + b * 114) / 1000; }
};

// The state every "/status" poll of the page answers with; the page renders it within 2 s.
class ScriptedStatus {
 public:
  void set(std::string state) {
    std::lock_guard lock(mutex_);
    state_ = std::move(state);
  }
  bool handle(host::Invocation& invocation) {
    if (invocation.command() == "active_server_cmd") {
      invocation.resolve("\"https://bridge.corvella.com\"");
      return true;
    }
    if (invocation.command() != "ipc_call") return false;
    std::lock_guard lock(mutex_);
    invocation.resolve(util::to_compact_json(util::Json{{"state", state_}}));
    return true;
  }

 private:
  std::mutex mutex_;
  std::string state_ = "unpaired";
};

fs::path output_folder() {
  fs::path folder = fs::path(QUILLET_BINARY_DIR) / "test-output" / "webkit";
  fs::create_directories(folder);
  return folder;
}

// Snapshot of the visible page, written as PNG; gives the top-left pixel (the page background).
std::optional<Pixel> snapshot(PageHarness& harness, const fs::path& file) {
  std::promise<std::optional<Pixel>> done;
  harness.on_main([&] {
    webkit_web_view_get_snapshot(
        harness.main_window().webview(), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* view, GAsyncResult* result, gpointer data) {
          auto* promise = static_cast<std::pair<std::promise<std::optional<Pixel>>*, const fs::path*>*>(data);
          cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
          std::optional<Pixel> corner;
          if (surface) {
            cairo_surface_flush(surface);
            cairo_surface_write_to_png(surface, promise->second->c_str());
            const unsigned char* data8 = cairo_image_surface_get_data(surface);
            if (data8) corner = Pixel{data8[2], data8[1], data8[0]};  // ARGB32, little-endian: B G R A
            cairo_surface_destroy(surface);
          }
          promise->first->set_value(corner);
          delete promise;
        },
        new std::pair<std::promise<std::optional<Pixel>>*, const fs::path*>(&done, &file));
  });
  auto future = done.get_future();
  if (future.wait_for(10s) != std::future_status::ready) return std::nullopt;
  return future.get();
}

std::string embedded_page() {
  auto page = util::read_file(fs::path(QUILLET_BINARY_DIR) / "generated" / "ui" / "index.html");
  return page ? page.value() : std::string();
}

TEST(PageLook, EveryViewLightAndDarkInTheAppWindow) {
  auto status = std::make_shared<ScriptedStatus>();
  HarnessOptions options;
  options.assets = {{"/index.html", embedded_page()}};
  options.command_handler = [status](host::Invocation& invocation) { return status->handle(invocation); };
  PageHarness harness(std::move(options));
  ASSERT_EQ(harness.start_error(), "");
  harness.on_main([&] { (void)harness.main_window().show(); });
  ASSERT_TRUE(eventually([&] {
    return harness.value_of("return [innerWidth, innerHeight];") == PageValue::parse("[380,480]");
  })) << harness.value_of("return [innerWidth, innerHeight];").dump();

  const std::pair<const char*, const char*> views[] = {{"unpaired", "Not set up"},
                                                       {"online", "Connected"},
                                                       {"reconnecting", "Reconnecting\u2026"},
                                                       {"paired_disconnected", "Offline"},
                                                       {"stopped", "Stopped"}};
  for (bool dark : {false, true}) {
    harness.on_main([&] {
      g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", dark ? TRUE : FALSE, nullptr);
    });
    ASSERT_TRUE(eventually([&] {
      return harness.value_of("return matchMedia('(prefers-color-scheme: dark)').matches;") == dark;
    })) << "the page does not follow the "
        << (dark ? "dark" : "light") << " appearance";
    for (const auto& [state, pill] : views) {
      status->set(state);
      ASSERT_TRUE(eventually([&, pill = pill] {
        return harness.value_of("return document.getElementById('statustext').textContent;") == pill;
      })) << state;
      auto corner = snapshot(harness, output_folder() / (std::string(state) + (dark ? "-dark.png" : "-light.png")));
      ASSERT_TRUE(corner.has_value()) << state;
      // The page background: near-white cream in light, near-black in dark.
      if (dark)
        EXPECT_LT(corner->luminance(), 60) << state;
      else
        EXPECT_GT(corner->luminance(), 200) << state;
    }
  }
  harness.on_main(
      [&] { g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", FALSE, nullptr); });
}

}  // namespace
}  // namespace gtk_test
