// The status icon that stands in without a panel is drawn from pixels the process already has.
// Loading the icon's SVG instead would map the SVG renderer and its XML parser into the process
// for as long as it runs, all to draw a small bitmap. A program of its own: any test that draws
// an SVG would have mapped the renderer before this one looks.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "gtk/rendered_svg.hpp"
#include "host/gtk/tray/menu.hpp"
#include "host/gtk/tray/tray.hpp"
#include "loop_backend.hpp"
#include "shown_tray.hpp"
#include "template_tray.hpp"

namespace {

// The lines of this process's memory map that belong to the SVG renderer or its pixbuf loader.
std::vector<std::string> mapped_svg_renderer() {
  std::ifstream maps("/proc/self/maps");
  std::vector<std::string> found;
  for (std::string line; std::getline(maps, line);)
    if (line.find("librsvg") != std::string::npos || line.find("pixbufloader-svg") != std::string::npos)
      found.push_back(line);
  return found;
}

TEST(TrayStandInLoader, StandInOfATemplateIconMapsNoSvgRenderer) {
  ASSERT_TRUE(std::ifstream("/proc/self/maps").good());
  ASSERT_EQ(mapped_svg_renderer(), std::vector<std::string>{}) << "mapped before any tray was made";

  GtkSettings* settings = gtk_settings_get_default();
  g_object_set(settings, "gtk-application-prefer-dark-theme", FALSE, nullptr);
  auto loop = tray_test::make_loop_app();
  auto made = tray_test::make_template_tray(*loop.app);
  ASSERT_TRUE(made.ok()) << made.error();
  std::shared_ptr<host::TrayIcon> tray = std::move(made).value();
  // No StatusNotifier watcher on this private bus: the stand-in comes, with the dark-ink pixels.
  ASSERT_TRUE(tray_test::pump_until([] { return tray_test::stand_in_pixels().has_value(); }));
  auto shown_ink = [] { return gtk_test::ink_luminance(tray_test::stand_in_pixels().value_or(host::Image{})); };
  EXPECT_TRUE(tray_test::pump_until([&] { return shown_ink() >= 0 && shown_ink() < 55; })) << shown_ink();
  // A change of scheme gives the stand-in the other look.
  g_object_set(settings, "gtk-application-prefer-dark-theme", TRUE, nullptr);
  EXPECT_TRUE(tray_test::pump_until([&] { return shown_ink() > 200; })) << shown_ink();

  EXPECT_EQ(mapped_svg_renderer(), std::vector<std::string>{});

  tray.reset();
  host::gtk::release_tray_icons();
  g_object_set(settings, "gtk-application-prefer-dark-theme", FALSE, nullptr);
  EXPECT_TRUE(tray_test::pump_until([] { return !tray_test::stand_in_pixels(); }));
}

}  // namespace
