#include "host/gtk/tray_looks.hpp"

#include "host/gtk/tray_svg.hpp"

namespace host::gtk {

namespace {

Result<void> write_icon(TrayIconFolder& folder, const std::string& name, const std::string& svg) {
  return folder.add(name, std::span(reinterpret_cast<const std::uint8_t*>(svg.data()), svg.size()));
}

}  // namespace

Result<TrayLooks> write_tray_looks(TrayIconFolder& folder, const std::string& tray_id, const Image& image,
                                   bool is_template) {
  // Icon themes win over a panel's extra folder, and a missing "a-b-symbolic" may fall back to
  // a themed "a-symbolic": the names start with a word no theme uses.
  const std::string base = "quillet-tray-" + tray_id;
  TrayLooks looks;
  if (!is_template) {
    looks.light_ink = looks.dark_ink = base;
    if (auto written = write_icon(folder, base, pixel_svg(image, std::nullopt)); !written)
      return util::fail(written.error());
    return looks;
  }
  looks.light_ink = base + "-light-symbolic";
  looks.dark_ink = base + "-dark-symbolic";
  if (auto written = write_icon(folder, looks.light_ink, pixel_svg(image, Ink{0xff, 0xff, 0xff})); !written)
    return util::fail(written.error());
  if (auto written = write_icon(folder, looks.dark_ink, pixel_svg(image, Ink{0, 0, 0})); !written)
    return util::fail(written.error());
  return looks;
}

}  // namespace host::gtk
