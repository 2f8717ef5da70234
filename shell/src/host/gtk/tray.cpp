/*
 * Builds tray icons on the GTK main thread and keeps each one alive until release_tray_icons.
 * make_tray_icon checks the image, then runs build_tray on the main thread and waits for it.
 * build_tray writes the icon as a PNG into a temporary folder, makes an indicator with the host's
 * menu, and registers the menu event handler as a sink. The resulting GtkTray owns the indicator,
 * folder, menu and sink, and its destructor gives them back, handing the indicator work to the
 * main thread.
 */
#include "host/gtk/tray.hpp"

#include <memory>
#include <utility>
#include <vector>

#include "host/gtk/menu.hpp"
#include "host/gtk/menu_entry.hpp"
#include "host/gtk/menu_events.hpp"
#include "host/gtk/tray_icon_folder.hpp"
#include "host/gtk/tray_image.hpp"
#include "host/gtk/tray_indicator.hpp"

namespace host::gtk {

namespace {

class GtkTray final : public TrayIcon {
 public:
  GtkTray(App& app, std::string id, MenuPtr menu, TrayIconFolder folder, AppIndicator* indicator, MenuEventSinkId sink)
      : app_(app),
        id_(std::move(id)),
        menu_(std::move(menu)),
        folder_(std::make_shared<TrayIconFolder>(std::move(folder))),
        indicator_(indicator),
        sink_(sink) {}
  GtkTray(const GtkTray&) = delete;
  GtkTray& operator=(const GtkTray&) = delete;

  // Runs on whichever thread drops the last handle; the indicator work is handed to the main
  // thread through release_on_main.
  ~GtkTray() override {
    remove_menu_event_sink(sink_);
    AppIndicator* indicator = indicator_;
    // The folder goes after the indicator: the panel may read the file until then.
    std::shared_ptr<TrayIconFolder> folder = folder_;
    // The menu copy rides in the closure the same way, so the menu outlives the indicator's last
    // use there.
    std::shared_ptr<Menu> menu = menu_;
    release_on_main(app_, [indicator, folder, menu] {
      app_indicator_set_status(indicator, APP_INDICATOR_STATUS_PASSIVE);
      g_object_unref(indicator);
    });
  }

  const std::string& id() const override { return id_; }
  std::filesystem::path icon_file() const { return folder_->file(); }
  AppIndicator* indicator() const { return indicator_; }

 private:
  App& app_;
  std::string id_;
  MenuPtr menu_;
  std::shared_ptr<TrayIconFolder> folder_;
  AppIndicator* indicator_;
  MenuEventSinkId sink_;
};

// Main thread only.
std::vector<std::shared_ptr<GtkTray>>& kept_trays() {
  // Holds a strong reference to every tray built, so a tray stays shown after the caller drops its
  // handle, until release_tray_icons clears the list.
  static std::vector<std::shared_ptr<GtkTray>> trays;
  return trays;
}

// Panels key their settings by the indicator's id, so it carries the application's identifier.
std::string indicator_id(const App& app, const std::string& tray_id) {
  // For identifier a.b-c and tray id t the result is a_b_c_t.
  std::string id = app.context().config.identifier + "_" + tray_id;
  for (char& c : id)
    if (c == '.' || c == '-') c = '_';
  return id;
}

Result<std::shared_ptr<TrayIcon>> build_tray(App& app, TrayIconSpec& spec) {
  GtkMenu* gtk_menu = nullptr;
  if (spec.menu) {
    auto* handle = dynamic_cast<GtkMenuHandle*>(spec.menu.get());
    // A menu from another host has no GTK widget to attach.
    if (handle == nullptr) return util::fail("the tray menu was not made by this host");
    gtk_menu = handle->gtk_menu();
  }
  // A template image is a black shape in its alpha channel. The panel's foreground colour is not
  // known to an indicator, so the shape stays black as given.
  auto png = encode_png(spec.icon);
  if (!png) return util::fail(png.error());
  auto folder = TrayIconFolder::create(g_get_tmp_dir(), "tray-" + spec.id, png.value());
  if (!folder) return util::fail(folder.error());
  std::string id = indicator_id(app, spec.id);
  AppIndicator* indicator =
      new_tray_indicator(id, folder->icon_name(), folder->folder(), gtk_menu, spec.menu_on_left_click);
  // The handler is moved into the sink; an empty one turns each event into nothing.
  MenuEventSinkId sink =
      add_menu_event_sink([&app, handler = std::move(spec.on_menu_event)](const std::string& item_id) {
        if (handler) handler(app, MenuEvent{item_id});
      });
  auto tray = std::make_shared<GtkTray>(app, spec.id, std::move(spec.menu), std::move(folder).value(), indicator, sink);
  kept_trays().push_back(tray);
  return std::shared_ptr<TrayIcon>(tray);
}

}  // namespace

Result<std::shared_ptr<TrayIcon>> make_tray_icon(App& app, TrayIconSpec spec) {
  // Checked before the hop, so a bad image fails without waiting on the main thread.
  if (auto valid = check_image(spec.icon); !valid) return util::fail(valid.error());
  std::optional<Result<std::shared_ptr<TrayIcon>>> built;
  // spec and built are captured by reference, which holds because carry_out_on_main waits for the
  // task; when it fails, built stays empty and is never read.
  if (auto carried = carry_out_on_main(app, [&] { built.emplace(build_tray(app, spec)); }); !carried)
    return util::fail(carried.error());
  return std::move(*built);
}

void release_tray_icons() { kept_trays().clear(); }

std::filesystem::path tray_icon_file(const TrayIcon& tray) {
  const auto* gtk_tray = dynamic_cast<const GtkTray*>(&tray);
  // Empty path for a tray not built by this host.
  return gtk_tray != nullptr ? gtk_tray->icon_file() : std::filesystem::path();
}

GtkStatusIcon* tray_stand_in(const TrayIcon& tray) {
  const auto* gtk_tray = dynamic_cast<const GtkTray*>(&tray);
  return gtk_tray != nullptr ? tray_indicator_stand_in(gtk_tray->indicator()) : nullptr;
}

}  // namespace host::gtk
