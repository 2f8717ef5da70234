#include "host/gtk/tray/tray_looks.hpp"

#include "host/gtk/tray/tray_ink.hpp"
#include "host/gtk/tray/tray_svg.hpp"

namespace host::gtk {

namespace {

Result<void> write_icon(TrayIconFolder& folder, const TrayLook& look) {
  const std::string svg = pixel_svg(look.pixels);
  return folder.add(look.icon_name, std::span(reinterpret_cast<const std::uint8_t*>(svg.data()), svg.size()));
}

}  // namespace

Result<TrayLooks> write_tray_looks(TrayIconFolder& folder, const std::string& tray_id, const Image& image,
                                   bool is_template) {
  // Icon themes win over a panel's extra folder, and a missing "a-b-symbolic" may fall back to
  // a themed "a-symbolic": the names start with a word no theme uses.
  const std::string base = "quillet-tray-" + tray_id;
  TrayLooks looks;
  if (!is_template) {
    looks.light_ink = looks.dark_ink = TrayLook{base, image};
    if (auto written = write_icon(folder, looks.dark_ink); !written) return util::fail(written.error());
    return looks;
  }
  looks.light_ink = TrayLook{base + "-light-symbolic", inked(image, Ink{0xff, 0xff, 0xff})};
  looks.dark_ink = TrayLook{base + "-dark-symbolic", inked(image, Ink{0, 0, 0})};
  for (const TrayLook* look : {&looks.light_ink, &looks.dark_ink})
    if (auto written = write_icon(folder, *look); !written) return util::fail(written.error());
  return looks;
}

}  // namespace host::gtk
