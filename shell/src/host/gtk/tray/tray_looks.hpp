#pragma once
// The looks a tray image takes. A template image (a shape in alpha, which macOS draws in the
// menu bar's colours) becomes two symbolic icons, the shape in light ink and in dark ink: panels
// that recolour symbolic icons draw either in their own foreground colour, and the others show
// the one that stands out on the desktop's scheme. Any other image is drawn as it is.

#include <string>

#include "host/gtk/tray/tray_icon_folder.hpp"
#include "host/host.hpp"

namespace host::gtk {

// One look: the name panels load its SVG by, and the same picture as pixels for whatever draws
// it without a panel.
struct TrayLook {
  std::string icon_name;
  Image pixels;
};

struct TrayLooks {
  TrayLook light_ink;  // for a dark scheme
  TrayLook dark_ink;   // for a light scheme (the only one of a plain image)
  bool follows_scheme() const { return light_ink.icon_name != dark_ink.icon_name; }
  const TrayLook& for_scheme(bool dark) const { return dark ? light_ink : dark_ink; }
};

// Writes the icons of the tray `tray_id` into `folder`.
Result<TrayLooks> write_tray_looks(TrayIconFolder& folder, const std::string& tray_id, const Image& image,
                                   bool is_template);

}  // namespace host::gtk
