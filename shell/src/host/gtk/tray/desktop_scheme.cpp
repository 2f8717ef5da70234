/*
 * Tracks whether the desktop is dark from three hints and reports each flip. The constructor reads
 * GTK's settings at once and starts an asynchronous session-bus lookup. on_bus then subscribes to
 * the portal's SettingChanged signal and reads the current color-scheme, falling back once from
 * ReadOne to Read. Every hint change goes through decide, which calls changed_ only when the
 * combined outcome differs from dark_. The alive_ pointer and the cancellable let answers that
 * arrive after destruction leave the object alone.
 */
#include "host/gtk/tray/desktop_scheme.hpp"

namespace host::gtk {

namespace {

constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kSettingsInterface = "org.freedesktop.portal.Settings";
constexpr const char* kAppearance = "org.freedesktop.appearance";
constexpr const char* kColorScheme = "color-scheme";

// A dark theme, or a theme's dark variant, draws light text: the window's foreground tells
// whatever way the theme was chosen (settings, GTK_THEME, a theme named "…-dark").
bool theme_draws_light_text() {
  // Without a default screen no style can be looked up, so the theme counts as light.
  GdkScreen* screen = gdk_screen_get_default();
  if (screen == nullptr) return false;
  GtkWidgetPath* path = gtk_widget_path_new();
  gtk_widget_path_append_type(path, GTK_TYPE_WINDOW);
  gtk_widget_path_iter_set_object_name(path, -1, "window");
  gtk_widget_path_iter_add_class(path, -1, GTK_STYLE_CLASS_BACKGROUND);
  GtkStyleContext* style = gtk_style_context_new();
  gtk_style_context_set_screen(style, screen);
  gtk_style_context_set_path(style, path);
  GdkRGBA text{};
  gtk_style_context_get_color(style, GTK_STATE_FLAG_NORMAL, &text);
  g_object_unref(style);
  gtk_widget_path_unref(path);
  // Weighted sum of the text colour's channels: white text (1,1,1) gives 1.0, above 0.5, so the
  // theme counts as dark; black text gives 0.
  return 0.2126 * text.red + 0.7152 * text.green + 0.0722 * text.blue > 0.5;
}

bool cancelled(const GError* error) { return g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED); }

}  // namespace

bool scheme_is_dark(const SchemeHints& hints) {
  // Any single hint suffices: a light theme with portal value 1 is dark, while portal values 0, 2
  // or none leave the decision to the GTK hints.
  return hints.theme_is_dark || hints.gtk_prefers_dark || hints.portal_color_scheme == kPortalPrefersDark;
}

std::optional<std::uint32_t> color_scheme_of(GVariant* value) {
  if (value == nullptr) return std::nullopt;
  // An extra reference lets the loop drop each wrapper in turn without touching the caller's
  // reference; the last unref below releases it.
  g_variant_ref(value);
  while (g_variant_is_of_type(value, G_VARIANT_TYPE_VARIANT)) {
    GVariant* inner = g_variant_get_variant(value);
    g_variant_unref(value);
    value = inner;
  }
  std::optional<std::uint32_t> scheme;
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32)) scheme = g_variant_get_uint32(value);
  g_variant_unref(value);
  return scheme;
}

DesktopScheme::DesktopScheme() {
  settings_ = gtk_settings_get_default();
  if (settings_ != nullptr) {
    g_object_ref(settings_);
    g_signal_connect(settings_, "notify::gtk-theme-name", G_CALLBACK(&DesktopScheme::on_gtk_setting), this);
    g_signal_connect(settings_, "notify::gtk-application-prefer-dark-theme", G_CALLBACK(&DesktopScheme::on_gtk_setting),
                     this);
  }
  reread_gtk();
  // Set directly: changed_ fires only on later flips away from this starting value.
  dark_ = scheme_is_dark(hints_);
  cancellable_ = g_cancellable_new();
  alive_ = std::make_shared<DesktopScheme*>(this);
  // The callback gets its own heap copy of alive_, which on_bus frees; that copy outlives this
  // object if the bus answers late.
  g_bus_get(G_BUS_TYPE_SESSION, nullptr, &DesktopScheme::on_bus, new std::shared_ptr<DesktopScheme*>(alive_));
}

DesktopScheme::~DesktopScheme() {
  // Answers still on their way arrive cancelled, or find `alive_` cleared, and leave this alone.
  *alive_ = nullptr;
  g_cancellable_cancel(cancellable_);
  g_object_unref(cancellable_);
  if (bus_ != nullptr) {
    // The subscription's callback points at this object, so it must go before the object does.
    g_dbus_connection_signal_unsubscribe(bus_, subscription_);
    g_object_unref(bus_);
  }
  if (settings_ != nullptr) {
    g_signal_handlers_disconnect_by_data(settings_, this);
    g_object_unref(settings_);
  }
}

void DesktopScheme::reread_gtk() {
  gboolean prefers_dark = FALSE;
  if (settings_ != nullptr) g_object_get(settings_, "gtk-application-prefer-dark-theme", &prefers_dark, nullptr);
  hints_.gtk_prefers_dark = prefers_dark;
  hints_.theme_is_dark = theme_draws_light_text();
}

void DesktopScheme::set_portal(std::optional<std::uint32_t> color_scheme) {
  hints_.portal_color_scheme = color_scheme;
  decide();
}

void DesktopScheme::decide() {
  bool dark = scheme_is_dark(hints_);
  // Unchanged outcome: no callback, so repeated settings or portal answers that agree cost
  // nothing.
  if (dark == dark_) return;
  dark_ = dark;
  if (changed_) changed_(dark);
}

void DesktopScheme::read_portal(const char* method) {
  // Answers go to on_read with this as data; they are tied to cancellable_, which the destructor
  // cancels.
  g_dbus_connection_call(bus_, kPortalName, kPortalPath, kSettingsInterface, method,
                         g_variant_new("(ss)", kAppearance, kColorScheme), G_VARIANT_TYPE("(v)"),
                         G_DBUS_CALL_FLAGS_NONE, -1, cancellable_, &DesktopScheme::on_read, this);
}

void DesktopScheme::on_gtk_setting(GObject*, GParamSpec*, gpointer self) {
  // GTK has loaded the new theme by now: its own handler of the setting runs first.
  auto* scheme = static_cast<DesktopScheme*>(self);
  scheme->reread_gtk();
  scheme->decide();
}

void DesktopScheme::on_bus(GObject*, GAsyncResult* result, gpointer alive) {
  std::unique_ptr<std::shared_ptr<DesktopScheme*>> holder(static_cast<std::shared_ptr<DesktopScheme*>*>(alive));
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_finish(result, &error);
  if (bus == nullptr) {
    // No session bus: GTK's settings alone decide.
    g_error_free(error);
    return;
  }
  // Read only after the bus arrived; null means the object was destroyed meanwhile.
  DesktopScheme* scheme = **holder;
  if (scheme == nullptr) {
    g_object_unref(bus);
    return;
  }
  scheme->bus_ = bus;
  // Subscribed before reading, so no change between the answer and the subscription is missed.
  scheme->subscription_ = g_dbus_connection_signal_subscribe(bus, kPortalName, kSettingsInterface, "SettingChanged",
                                                             kPortalPath, kAppearance, G_DBUS_SIGNAL_FLAGS_NONE,
                                                             &DesktopScheme::on_setting_changed, scheme, nullptr);
  // ReadOne is the current method; portals older than version 2 only offer Read.
  scheme->read_portal("ReadOne");
}

void DesktopScheme::on_read(GObject* connection, GAsyncResult* result, gpointer self) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(connection), result, &error);
  if (reply == nullptr) {
    bool gone = cancelled(error);
    bool read_one_missing = g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD);
    g_error_free(error);
    auto* scheme = static_cast<DesktopScheme*>(self);
    // Short-circuit order matters: a cancelled answer may belong to a destroyed object, so its
    // flag is read only when not cancelled, and the flag limits the fallback to one Read call.
    if (!gone && read_one_missing && !scheme->fell_back_to_read_) {
      scheme->fell_back_to_read_ = true;
      scheme->read_portal("Read");
    }
    return;
  }
  // The reply is a one-field tuple holding a variant; color_scheme_of unwraps it.
  GVariant* value = g_variant_get_child_value(reply, 0);
  static_cast<DesktopScheme*>(self)->set_portal(color_scheme_of(value));
  g_variant_unref(value);
  g_variant_unref(reply);
}

void DesktopScheme::on_setting_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                                       GVariant* parameters, gpointer self) {
  const gchar* space = nullptr;
  const gchar* key = nullptr;
  GVariant* value = nullptr;
  // The value comes out with a new reference, released below whether or not the namespace and key
  // match.
  g_variant_get(parameters, "(&s&sv)", &space, &key, &value);
  if (g_strcmp0(space, kAppearance) == 0 && g_strcmp0(key, kColorScheme) == 0)
    static_cast<DesktopScheme*>(self)->set_portal(color_scheme_of(value));
  g_variant_unref(value);
}

}  // namespace host::gtk
