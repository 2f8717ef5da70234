// The real setup page in the application's own WebKitGTK window: each view, light and dark,
// drawn, kept as a screenshot in the tests' output folder, and read for the tones a person sees.

#include <cairo.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <ostream>
#include <vector>

#include "gtk/page_harness.hpp"
#include "support/read_file.hpp"

namespace gtk_test {
namespace {

namespace fs = std::filesystem;

struct Rgb {
  double r, g, b;
  int luminance() const { return static_cast<int>((r * 299 + g * 587 + b * 114) / 1000); }
};

double distance(const Rgb& a, const Rgb& b) { return std::hypot(a.r - b.r, a.g - b.g, a.b - b.b); }

std::ostream& operator<<(std::ostream& out, const Rgb& c) {
  return out << "rgb(" << std::lround(c.r) << ", " << std::lround(c.g) << ", " << std::lround(c.b) << ")";
}

struct Rgba {
  Rgb rgb;
  double alpha;
  // This colour laid over an opaque one.
  Rgb over(const Rgb& under) const {
    auto mix = [&](double top, double bottom) { return top * alpha + bottom * (1 - alpha); };
    return {mix(rgb.r, under.r), mix(rgb.g, under.g), mix(rgb.b, under.b)};
  }
};

struct Box {
  double x, y, width, height;
  double mid_x() const { return x + width / 2; }
  double mid_y() const { return y + height / 2; }
};

// A snapshot's pixels, as the window shows them.
struct Image {
  int width = 0, height = 0, stride = 0;
  std::vector<unsigned char> data;
  Rgb at(double x, double y) const {
    const unsigned char* p = data.data() + static_cast<int>(y) * stride + static_cast<int>(x) * 4;
    return {static_cast<double>(p[2]), static_cast<double>(p[1]), static_cast<double>(p[0])};  // ARGB32: B G R A
  }
  // The pixel of a box that stands out most from its background: the ink of a glyph or a text.
  Rgb ink_in(const Box& box, const Rgb& background) const {
    Rgb ink = background;
    for (int y = static_cast<int>(std::ceil(box.y)); y < box.y + box.height - 1; ++y)
      for (int x = static_cast<int>(std::ceil(box.x)); x < box.x + box.width - 1; ++x)
        if (distance(at(x, y), background) > distance(ink, background)) ink = at(x, y);
    return ink;
  }
};

// How a pixel seen over a background matches a colour: its share of the way from the background to
// that colour, and how far it strays from that way. Edge pixels and a fading dot mix the colour with
// the background, so they lie on the way; a pixel of another colour strays from it.
struct Seen {
  double share, stray;
};
Seen seen_as(const Rgb& pixel, const Rgb& background, const Rgb& colour) {
  const double way[3] = {colour.r - background.r, colour.g - background.g, colour.b - background.b};
  const double seen[3] = {pixel.r - background.r, pixel.g - background.g, pixel.b - background.b};
  const double length2 = way[0] * way[0] + way[1] * way[1] + way[2] * way[2];
  const double share = (way[0] * seen[0] + way[1] * seen[1] + way[2] * seen[2]) / length2;
  const double stray = std::hypot(seen[0] - way[0] * share, seen[1] - way[1] * share, seen[2] - way[2] * share);
  return {share, stray};
}

// The page's tone colours, light and dark: tint (over the page), text and glyph ink, pill dot.
struct ToneColours {
  Rgba bg;
  Rgb fg, dot;
};
struct Tone {
  ToneColours light, dark;
};
const std::map<std::string, Tone> kTones = {
    {"ok",
     {{{{28, 150, 108}, 0.14}, {0x0f, 0x7a, 0x5c}, {0x17, 0xa8, 0x74}},
      {{{23, 168, 116}, 0.18}, {0x4b, 0xd6, 0xa3}, {0x2f, 0xcf, 0x98}}}},
    {"warn",
     {{{{197, 138, 20}, 0.16}, {0x9a, 0x6a, 0x04}, {0xd6, 0x92, 0x20}},
      {{{214, 146, 32}, 0.20}, {0xe6, 0xb4, 0x5c}, {0xe6, 0xa8, 0x3a}}}},
    {"bad",
     {{{{196, 63, 63}, 0.14}, {0xb2, 0x3b, 0x3b}, {0xd6, 0x4f, 0x4f}},
      {{{214, 79, 79}, 0.20}, {0xf0, 0x8a, 0x8a}, {0xef, 0x6b, 0x6b}}}},
    {"neutral",
     {{{{120, 108, 95}, 0.14}, {0x7c, 0x6c, 0x5b}, {0xa8, 0x99, 0x8a}},
      {{{255, 255, 255}, 0.08}, {0xb1, 0xa2, 0x90}, {0x9b, 0x8c, 0x7a}}}},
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

// Snapshot of the visible page, kept as a PNG file.
std::optional<Image> snapshot(PageHarness& harness, const fs::path& file) {
  struct Request {
    std::promise<std::optional<Image>> done;
    fs::path file;
  };
  auto request = std::make_shared<Request>();
  request->file = file;
  harness.on_main([&] {
    webkit_web_view_get_snapshot(
        harness.main_window().webview(), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* view, GAsyncResult* result, gpointer data) {
          std::unique_ptr<std::shared_ptr<Request>> held(static_cast<std::shared_ptr<Request>*>(data));
          Request& request = **held;
          cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
          std::optional<Image> image;
          if (surface && cairo_image_surface_get_format(surface) == CAIRO_FORMAT_ARGB32) {
            cairo_surface_flush(surface);
            cairo_surface_write_to_png(surface, request.file.c_str());
            Image copy;
            copy.width = cairo_image_surface_get_width(surface);
            copy.height = cairo_image_surface_get_height(surface);
            copy.stride = cairo_image_surface_get_stride(surface);
            const unsigned char* bytes = cairo_image_surface_get_data(surface);
            copy.data.assign(bytes, bytes + static_cast<size_t>(copy.stride) * copy.height);
            image = std::move(copy);
          }
          if (surface) cairo_surface_destroy(surface);
          request.done.set_value(std::move(image));
        },
        new std::shared_ptr<Request>(request));
  });
  auto future = request->done.get_future();
  if (future.wait_for(10s) != std::future_status::ready) return std::nullopt;
  return future.get();
}

std::string embedded_page() {
  auto page = test_support::read_file(fs::path(QUILLET_BINARY_DIR) / "generated" / "ui" / "index.html");
  return page ? page.value() : std::string();
}

struct View {
  const char* state;
  const char* pill;
  const char* tone;
};

// The boxes of the pill, its dot and text, the state icon and its glyph (absent while the state view is hidden).
struct ViewBoxes {
  Box pill, dot, pill_text, icon;
  std::optional<Box> glyph;
};

ViewBoxes boxes_of(PageHarness& harness) {
  const PageValue value = harness.value_of(
      "const box = (s) => { const e = document.querySelector(s); if (!e) return null;"
      "  const r = e.getBoundingClientRect(); return [r.x, r.y, r.width, r.height]; };"
      "const shown = !document.getElementById('pairedview').hidden;"
      "return ['#status', '#status .dot', '#statustext', '#stateIcon', shown ? '#stateIcon svg' : 'none'].map(box);");
  auto box = [&](size_t i) -> std::optional<Box> {
    if (!value.is_array() || i >= value.size() || !value[i].is_array()) return std::nullopt;
    const auto& b = value[i];
    return Box{b[0].get<double>(), b[1].get<double>(), b[2].get<double>(), b[3].get<double>()};
  };
  return {box(0).value_or(Box{}), box(1).value_or(Box{}), box(2).value_or(Box{}), box(3).value_or(Box{}), box(4)};
}

// What a person sees of a view's tone: the pill's tint, dot and text, and in a paired state the state
// icon's tint and glyph, against the tone's colours of the appearance.
void expect_tone_seen(const Image& image, const ViewBoxes& box, const View& view, bool dark) {
  const ToneColours& tone = dark ? kTones.at(view.tone).dark : kTones.at(view.tone).light;
  SCOPED_TRACE(std::string(view.state) + (dark ? ", dark" : ", light"));
  auto expect_ink = [](const char* what, const Rgb& ink, const Rgb& background, const Rgb& colour, double share) {
    const Seen seen = seen_as(ink, background, colour);
    EXPECT_TRUE(seen.share > share && seen.stray < 12)
        << what << ": " << ink << " is not " << colour << " over " << background << " (share " << seen.share
        << ", stray " << seen.stray << ")";
  };

  // Left of the pill lies the bare page; 3 px into the pill its tint lies clear of the dot.
  const Rgb pill_background = tone.bg.over(image.at(box.pill.x - 3, box.pill.mid_y()));
  EXPECT_LT(distance(image.at(box.pill.x + 3, box.pill.mid_y()), pill_background), 5)
      << "pill tint " << image.at(box.pill.x + 3, box.pill.mid_y()) << ", expected " << pill_background;
  // The warn dot pulses down to 0.35 opacity, so the dot is seen somewhere on its way from the tint.
  expect_ink("pill dot", image.at(box.dot.mid_x(), box.dot.mid_y()), pill_background, tone.dot, 0.3);
  expect_ink("pill text", image.ink_in(box.pill_text, pill_background), pill_background, tone.fg, 0.7);

  if (!box.glyph) return;
  const Rgb icon_background = tone.bg.over(image.at(box.icon.x - 3, box.icon.mid_y()));
  EXPECT_LT(distance(image.at(box.icon.x + 8, box.icon.mid_y()), icon_background), 5)
      << "state icon tint " << image.at(box.icon.x + 8, box.icon.mid_y()) << ", expected " << icon_background;
  expect_ink("state glyph", image.ink_in(*box.glyph, icon_background), icon_background, tone.fg, 0.7);
}

TEST(PageLook, EveryViewLightAndDarkInTheAppWindow) {
  auto status = std::make_shared<ScriptedStatus>();
  HarnessOptions options;
  options.assets = {{"/index.html", embedded_page()}};
  options.command_handler = [status](host::Invocation& invocation) { return status->handle(invocation); };
  PageHarness harness(std::move(options));
  ASSERT_EQ(harness.start_error(), "");
  harness.on_main([&] { (void)harness.main_window().show(); });
  ASSERT_TRUE(wait_until([&] {
    return harness.value_of("return [innerWidth, innerHeight];") == PageValue::parse("[380,480]");
  })) << harness.value_of("return [innerWidth, innerHeight];").dump();

  const View views[] = {{"unpaired", "Not set up", "neutral"},
                        {"online", "Connected", "ok"},
                        {"reconnecting", "Reconnecting\u2026", "warn"},
                        {"paired_disconnected", "Offline", "bad"},
                        {"stopped", "Stopped", "neutral"}};
  for (bool dark : {false, true}) {
    harness.on_main([&] {
      g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", dark ? TRUE : FALSE, nullptr);
    });
    ASSERT_TRUE(wait_until([&] {
      return harness.value_of("return matchMedia('(prefers-color-scheme: dark)').matches;") == dark;
    })) << "the page does not follow the "
        << (dark ? "dark" : "light") << " appearance";
    for (const View& view : views) {
      status->set(view.state);
      const bool paired = std::string(view.state) != "unpaired";
      const PageValue drawn = PageValue::array(
          {view.pill, std::string("pill ") + view.tone, paired, paired ? std::string("stateicon ") + view.tone : ""});
      const std::string seen_script =
          "const icon = document.getElementById('stateIcon');"
          "return [document.getElementById('statustext').textContent,"
          "  document.getElementById('status').className, !document.getElementById('pairedview').hidden,"
          "  icon.querySelector('svg') && !document.getElementById('pairedview').hidden ? icon.className : ''];";
      ASSERT_TRUE(wait_until([&] { return harness.value_of(seen_script) == drawn; }))
          << view.state << ": " << harness.value_of(seen_script).dump() << ", expected " << drawn.dump();
      // Two frames, so the snapshot shows the view the page has just drawn.
      harness.value_of("await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));");
      auto image = snapshot(harness, output_folder() / (std::string(view.state) + (dark ? "-dark.png" : "-light.png")));
      ASSERT_TRUE(image.has_value()) << view.state;
      ASSERT_EQ(image->width, 380);
      ASSERT_EQ(image->height, 480);
      // The page background: near-white cream in light, near-black in dark.
      if (dark)
        EXPECT_LT(image->at(0, 0).luminance(), 60) << view.state;
      else
        EXPECT_GT(image->at(0, 0).luminance(), 200) << view.state;
      expect_tone_seen(*image, boxes_of(harness), view, dark);
    }
  }
  harness.on_main(
      [&] { g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", FALSE, nullptr); });
}

}  // namespace
}  // namespace gtk_test
