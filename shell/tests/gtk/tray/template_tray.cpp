#include "template_tray.hpp"

#include "host/gtk/tray/menu.hpp"

namespace tray_test {

host::Image template_image() {
  host::Image image;
  image.width = image.height = 8;
  for (std::uint32_t y = 0; y < 8; ++y)
    for (std::uint32_t x = 0; x < 8; ++x)
      image.rgba.insert(image.rgba.end(), {0, 0, 0, std::uint8_t(x >= 2 && x < 6 && y >= 2 && y < 6 ? 255 : 0)});
  return image;
}

host::Result<std::shared_ptr<host::TrayIcon>> make_template_tray(host::App& app) {
  // The indicator goes on the session bus only once it has a menu, as the app's always has.
  auto item = host::gtk::make_item(app, "open", "Open setup…", true);
  if (!item) return util::fail(item.error());
  auto menu = host::gtk::make_menu(app, {item.value()});
  if (!menu) return util::fail(menu.error());
  host::TrayIconSpec spec;
  spec.menu = menu.value();
  spec.id = "main";
  spec.icon = template_image();
  spec.icon_is_template = true;
  return host::gtk::make_tray_icon(app, std::move(spec));
}

}  // namespace tray_test
