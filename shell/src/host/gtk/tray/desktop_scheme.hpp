#pragma once
// Whether the desktop is dark. macOS tells a menu-bar app its appearance; a Linux desktop says it
// in several places: the GTK theme in use (a dark variant draws light text), GTK's
// gtk-application-prefer-dark-theme setting, and the appearance portal's color-scheme
// (org.freedesktop.appearance, through the Settings portal on the session bus). Any of them
// saying dark makes the scheme dark.

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace host::gtk {

// The appearance portal's color-scheme: 0 no preference, 1 prefer dark, 2 prefer light.
inline constexpr std::uint32_t kPortalPrefersDark = 1;

struct SchemeHints {
  bool theme_is_dark = false;
  bool gtk_prefers_dark = false;
  std::optional<std::uint32_t> portal_color_scheme;  // none until the portal has answered
};

bool scheme_is_dark(const SchemeHints& hints);

// The color-scheme in a portal answer: a uint32, possibly inside nested variants (the older
// Read method wraps the value once more than ReadOne). None for any other value.
std::optional<std::uint32_t> color_scheme_of(GVariant* value);

// Follows the scheme for the life of the object. Main thread only: made, used and destroyed
// there. GTK's settings are read at once; the portal is asked in the background and never
// blocks the main thread; without a session bus or a portal, GTK's settings alone decide.
class DesktopScheme {
 public:
  DesktopScheme();
  ~DesktopScheme();
  DesktopScheme(const DesktopScheme&) = delete;
  DesktopScheme& operator=(const DesktopScheme&) = delete;

  bool dark() const { return dark_; }
  // `changed` runs on the main thread each time the outcome flips from now on, with the new one.
  void on_change(std::function<void(bool dark)> changed) { changed_ = std::move(changed); }

 private:
  void reread_gtk();
  void set_portal(std::optional<std::uint32_t> color_scheme);
  void decide();
  void read_portal(const char* method);

  static void on_gtk_setting(GObject*, GParamSpec*, gpointer self);
  static void on_bus(GObject*, GAsyncResult* result, gpointer alive);
  static void on_read(GObject* connection, GAsyncResult* result, gpointer self);
  static void on_setting_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                                 GVariant* parameters, gpointer self);

  std::function<void(bool)> changed_;
  SchemeHints hints_;
  bool dark_ = false;
  GtkSettings* settings_ = nullptr;
  // Cleared when the object goes. The bus connection is shared by the whole process: cancelling
  // its set-up would leave it unusable for everyone, so the set-up runs on and its answer finds
  // this cleared instead.
  std::shared_ptr<DesktopScheme*> alive_;
  GCancellable* cancellable_ = nullptr;  // the portal's answers
  GDBusConnection* bus_ = nullptr;
  guint subscription_ = 0;
  bool fell_back_to_read_ = false;
};

}  // namespace host::gtk
