#include "host/gtk/tray/tray_indicator.hpp"

#include "host/gtk/tray/tray_image.hpp"

// GtkStatusIcon is deprecated in GTK 3 but is the one way into an XEmbed system tray.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace host::gtk {

namespace {

struct QuilletIndicator {
  AppIndicator parent;
  GtkStatusIcon* stand_in;
  GdkPixbuf* pixels;  // what the stand-in shows, kept for when one is asked for
  gboolean menu_on_left_click;
};

struct QuilletIndicatorClass {
  AppIndicatorClass parent_class;
};

G_DEFINE_TYPE(QuilletIndicator, quillet_indicator, APP_INDICATOR_TYPE)

QuilletIndicator* as_quillet(AppIndicator* indicator) {
  return G_TYPE_CHECK_INSTANCE_TYPE(indicator, quillet_indicator_get_type())
             ? reinterpret_cast<QuilletIndicator*>(indicator)
             : nullptr;
}

void pop_menu(AppIndicator* indicator) {
  GtkMenu* menu = app_indicator_get_menu(indicator);
  if (menu != nullptr) gtk_menu_popup_at_pointer(menu, nullptr);
}

void on_stand_in_left_click(GtkStatusIcon*, gpointer indicator) {
  if (reinterpret_cast<QuilletIndicator*>(indicator)->menu_on_left_click) pop_menu(APP_INDICATOR(indicator));
}

void on_stand_in_right_click(GtkStatusIcon*, guint, guint, gpointer indicator) { pop_menu(APP_INDICATOR(indicator)); }

void set_pixels(QuilletIndicator* self, const Image& pixels) {
  GdkPixbuf* old = self->pixels;
  self->pixels = new_pixbuf(pixels);
  if (self->stand_in != nullptr) gtk_status_icon_set_from_pixbuf(self->stand_in, self->pixels);
  if (old != nullptr) g_object_unref(old);
}

GtkStatusIcon* make_stand_in(AppIndicator* indicator) {
  // The system tray gets the pixels as drawn: the icon in use already suits the desktop's scheme.
  GdkPixbuf* pixels = reinterpret_cast<QuilletIndicator*>(indicator)->pixels;
  GtkStatusIcon* icon = pixels != nullptr ? gtk_status_icon_new_from_pixbuf(pixels) : gtk_status_icon_new();
  g_signal_connect(icon, "activate", G_CALLBACK(on_stand_in_left_click), indicator);
  g_signal_connect(icon, "popup-menu", G_CALLBACK(on_stand_in_right_click), indicator);
  reinterpret_cast<QuilletIndicator*>(indicator)->stand_in = icon;
  return icon;
}

void drop_stand_in(AppIndicator* indicator, GtkStatusIcon* icon) {
  auto* self = reinterpret_cast<QuilletIndicator*>(indicator);
  if (self->stand_in == icon) self->stand_in = nullptr;
  g_signal_handlers_disconnect_by_data(icon, indicator);
  gtk_status_icon_set_visible(icon, FALSE);
  g_object_unref(icon);
}

void finalize(GObject* object) {
  auto* self = reinterpret_cast<QuilletIndicator*>(object);
  if (self->pixels != nullptr) g_object_unref(self->pixels);
  G_OBJECT_CLASS(quillet_indicator_parent_class)->finalize(object);
}

void quillet_indicator_class_init(QuilletIndicatorClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = finalize;
  klass->parent_class.fallback = make_stand_in;
  klass->parent_class.unfallback = drop_stand_in;
}

void quillet_indicator_init(QuilletIndicator* self) {
  self->stand_in = nullptr;
  self->pixels = nullptr;
  self->menu_on_left_click = TRUE;
}

}  // namespace

AppIndicator* new_tray_indicator(const std::string& id, const std::string& icon_name, const Image& pixels,
                                 const std::filesystem::path& icon_folder, GtkMenu* menu, bool menu_on_left_click) {
  auto* indicator =
      APP_INDICATOR(g_object_new(quillet_indicator_get_type(), "id", id.c_str(), "category", "ApplicationStatus",
                                 "icon-name", icon_name.c_str(), "icon-theme-path", icon_folder.c_str(), nullptr));
  QuilletIndicator* self = as_quillet(indicator);
  // Before the indicator goes active: a stand-in may be asked for from then on.
  set_pixels(self, pixels);
  self->menu_on_left_click = menu_on_left_click;
  if (menu != nullptr) app_indicator_set_menu(indicator, menu);
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  return indicator;
}

void show_tray_indicator_icon(AppIndicator* indicator, const std::string& icon_name, const Image& pixels) {
  // A new name rather than new pixels under the old one: panels keep icons they loaded by name.
  app_indicator_set_icon_full(indicator, icon_name.c_str(), nullptr);
  QuilletIndicator* self = as_quillet(indicator);
  if (self != nullptr) set_pixels(self, pixels);
}

}  // namespace host::gtk
