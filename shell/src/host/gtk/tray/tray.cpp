/*
 * Builds tray icons on the main thread and keeps them alive until release_tray_icons.
 * make_tray_icon checks the image, then waits while build_tray runs on the main thread: it writes
 * the looks into a fresh folder, picks the light or dark look, creates the indicator with the
 * host's menu and registers a sink that forwards item ids to the spec's handler. A GtkTray's
 * destructor removes its sink at once and hands the scheme, indicator, folder and menu to the main
 * thread.
 */
#include "host/gtk/tray/tray.hpp"

#include <memory>
#include <utility>
#include <vector>

#include "host/gtk/tray/desktop_scheme.hpp"
#include "host/gtk/tray/menu.hpp"
#include "host/gtk/tray/menu_entry.hpp"
#include "host/gtk/tray/menu_events.hpp"
#include "host/gtk/tray/tray_icon_folder.hpp"
#include "host/gtk/tray/tray_image.hpp"
#include "host/gtk/tray/tray_indicator.hpp"
#include "host/gtk/tray/tray_looks.hpp"

namespace host::gtk {

namespace {

class GtkTray final : public TrayIcon {
 public:
  GtkTray(App& app, std::string id, MenuPtr menu, TrayIconFolder folder, AppIndicator* indicator, DesktopScheme* scheme,
          MenuEventSinkId sink)
      : app_(app),
        id_(std::move(id)),
        menu_(std::move(menu)),
        folder_(std::make_shared<TrayIconFolder>(std::move(folder))),
        indicator_(indicator),
        scheme_(scheme),
        sink_(sink) {}
  GtkTray(const GtkTray&) = delete;
  GtkTray& operator=(const GtkTray&) = delete;

  ~GtkTray() override {
    // Removed on the destroying thread, so no more item ids reach this tray's handler.
    remove_menu_event_sink(sink_);
    AppIndicator* indicator = indicator_;
    DesktopScheme* scheme = scheme_;
    // The folder goes after the indicator: the panel may read the file until then.
    std::shared_ptr<TrayIconFolder> folder = folder_;
    // Copied into the closure so the menu stays alive until the indicator that shows it has been
    // released.
    std::shared_ptr<Menu> menu = menu_;
    // If the loop has already ended, the closure is dropped unrun and the indicator is never
    // unreferenced, as the process is ending.
    release_on_main(app_, [indicator, scheme, folder, menu] {
      delete scheme;  // it changes the indicator's icon: it goes first
      app_indicator_set_status(indicator, APP_INDICATOR_STATUS_PASSIVE);
      g_object_unref(indicator);
    });
  }

  const std::string& id() const override { return id_; }

 private:
  App& app_;
  std::string id_;
  MenuPtr menu_;
  std::shared_ptr<TrayIconFolder> folder_;
  AppIndicator* indicator_;
  DesktopScheme* scheme_;  // owned; null for an icon that does not follow the scheme
  MenuEventSinkId sink_;
};

// Main thread only.
std::vector<std::shared_ptr<GtkTray>>& kept_trays() {
  // Each entry is one reference that keeps a tray alive; clearing the vector destroys every tray
  // that no other handle holds.
  static std::vector<std::shared_ptr<GtkTray>> trays;
  return trays;
}

// Panels key their settings by the indicator's id, so it carries the application's identifier.
std::string indicator_id(const App& app, const std::string& tray_id) {
  // With identifier "a.b-c" and tray id "main", the result is "a_b_c_main".
  std::string id = app.context().config.identifier + "_" + tray_id;
  for (char& c : id)
    if (c == '.' || c == '-') c = '_';
  return id;
}

Result<std::shared_ptr<TrayIcon>> build_tray(App& app, TrayIconSpec& spec) {
  GtkMenu* gtk_menu = nullptr;
  if (spec.menu) {
    auto* handle = dynamic_cast<GtkMenuHandle*>(spec.menu.get());
    // Only a GtkMenuHandle carries a GtkMenu the indicator can export.
    if (handle == nullptr) return util::fail("the tray menu was not made by this host");
    gtk_menu = handle->gtk_menu();
  }
  auto folder = TrayIconFolder::create(g_get_tmp_dir());
  if (!folder) return util::fail(folder.error());
  auto looks = write_tray_looks(folder.value(), spec.id, spec.icon, spec.icon_is_template);
  if (!looks) return util::fail(looks.error());
  // Read before the indicator is made, so the panel's first look is already the right one.
  DesktopScheme* scheme = looks->follows_scheme() ? new DesktopScheme() : nullptr;
  // With no watcher, dark stays false and the non-dark look is used.
  bool dark = scheme != nullptr && scheme->dark();
  const TrayLook& look = looks->for_scheme(dark);
  AppIndicator* indicator = new_tray_indicator(indicator_id(app, spec.id), look.icon_name, look.pixels,
                                               folder->folder(), gtk_menu, spec.menu_on_left_click);
  if (scheme != nullptr) {
    // The looks move into the callback, which may need either one at each change; the raw
    // indicator pointer is relied on while the scheme lives, and the destructor deletes the scheme
    // before it unreferences the indicator.
    scheme->on_change([indicator, both = std::move(looks).value()](bool now_dark) {
      const TrayLook& now = both.for_scheme(now_dark);
      show_tray_indicator_icon(indicator, now.icon_name, now.pixels);
    });
  }
  MenuEventSinkId sink =
      add_menu_event_sink([&app, handler = std::move(spec.on_menu_event)](const std::string& item_id) {
        // The spec's handler may be empty; events are then ignored.
        if (handler) handler(app, MenuEvent{item_id});
      });
  auto tray =
      std::make_shared<GtkTray>(app, spec.id, std::move(spec.menu), std::move(folder).value(), indicator, scheme, sink);
  kept_trays().push_back(tray);
  return std::shared_ptr<TrayIcon>(tray);
}

}  // namespace

Result<std::shared_ptr<TrayIcon>> make_tray_icon(App& app, TrayIconSpec spec) {
  // Checked on the calling thread, so a bad image fails before any hop to the main thread.
  if (auto valid = check_image(spec.icon); !valid) return util::fail(valid.error());
  std::optional<Result<std::shared_ptr<TrayIcon>>> built;
  if (auto carried = carry_out_on_main(app, [&] { built.emplace(build_tray(app, spec)); }); !carried)
    return util::fail(carried.error());
  // Reached only after carry_out_on_main succeeded, so the task has run and `built` holds a value.
  return std::move(*built);
}

void release_tray_icons() { kept_trays().clear(); }

}  // namespace host::gtk
