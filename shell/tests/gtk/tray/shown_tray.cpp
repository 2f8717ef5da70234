/*
 * Reads what the desktop would show for a tray. shown_icon_file asks the indicator's
 * StatusNotifierItem for IconThemePath and IconName through item_property, which sends an async
 * Properties.Get on a separate session-bus connection. It then pumps this thread's default context
 * until on_property marks the Reply done or six seconds pass. stand_in_pixels copies the image
 * drawn in a visible GtkPlug toplevel.
 */
#include "shown_tray.hpp"

#include <gtk/gtk.h>
#include <gtk/gtkx.h>

#include <chrono>
#include <memory>

#include "gtk/rendered_svg.hpp"
#include "loop_backend.hpp"

namespace tray_test {

namespace {

// Where the indicator library exports an indicator with this id.
std::string item_path(const std::string& indicator_id) { return "/org/ayatana/NotificationItem/" + indicator_id; }

// A connection of its own to the session bus, as a panel has: the indicator answers on the
// process's shared one.
GDBusConnection* observer() {
  // Made on first use and kept for the process; if it is null, item_property returns nullopt.
  static GDBusConnection* connection = [] {
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    GDBusConnection* made =
        g_dbus_connection_new_for_address_sync(address,
                                               GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                    G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                               nullptr, nullptr, nullptr);
    g_free(address);
    return made;
  }();
  return connection;
}

struct Reply {
  bool done = false;
  std::optional<std::string> text;
};

void on_property(GObject* connection, GAsyncResult* result, gpointer data) {
  // Takes ownership of the heap shared_ptr passed as user data and frees it on every path; the
  // Reply itself lives on through item_property's copy.
  std::unique_ptr<std::shared_ptr<Reply>> reply(static_cast<std::shared_ptr<Reply>*>(data));
  // A null answer, from an error or the timeout, leaves text unset but still sets done, so the
  // wait ends.
  GVariant* answer = g_dbus_connection_call_finish(G_DBUS_CONNECTION(connection), result, nullptr);
  if (answer != nullptr) {
    GVariant* value = nullptr;
    g_variant_get(answer, "(v)", &value);
    // Only string values are kept; a value of any other type leaves text unset.
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) (*reply)->text = g_variant_get_string(value, nullptr);
    g_variant_unref(value);
    g_variant_unref(answer);
  }
  (*reply)->done = true;
}

// A string property of the indicator's StatusNotifierItem; the call is answered on this thread's
// loop, which runs meanwhile.
std::optional<std::string> item_property(const std::string& indicator_id, const char* property) {
  // The indicator answers on the process's shared session connection, so that connection's unique
  // name is the destination.
  GDBusConnection* shared = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (shared == nullptr || observer() == nullptr) return std::nullopt;
  std::string owner = g_dbus_connection_get_unique_name(shared);
  g_object_unref(shared);
  auto reply = std::make_shared<Reply>();
  g_dbus_connection_call(observer(), owner.c_str(), item_path(indicator_id).c_str(), "org.freedesktop.DBus.Properties",
                         "Get", g_variant_new("(ss)", "org.kde.StatusNotifierItem", property), G_VARIANT_TYPE("(v)"),
                         G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, on_property, new std::shared_ptr<Reply>(reply));
  // Six seconds is longer than the call's 5000 ms timeout, so the callback normally runs first; if
  // it does not, the heap shared_ptr keeps the Reply alive for a late callback.
  pump_until([&] { return reply->done; }, std::chrono::seconds(6));
  return reply->text;
}

}  // namespace

std::filesystem::path shown_icon_file(const std::string& indicator_id) {
  auto folder = item_property(indicator_id, "IconThemePath");
  auto name = item_property(indicator_id, "IconName");
  // A missing property or an empty name means no indicator is exported, which is reported as an
  // empty path.
  if (!folder || !name || name->empty()) return {};
  return std::filesystem::path(*folder) / (*name + ".svg");
}

std::optional<host::Image> stand_in_pixels() {
  std::optional<host::Image> shown;
  GList* windows = gtk_window_list_toplevels();
  // Stops at the first window that yields pixels.
  for (GList* at = windows; at != nullptr && !shown; at = at->next) {
    GtkWidget* window = GTK_WIDGET(at->data);
    if (!GTK_IS_PLUG(window) || !gtk_widget_get_visible(window)) continue;
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(window));
    if (child == nullptr || !GTK_IS_IMAGE(child)) continue;
    // GTK keeps the picture it draws as a surface.
    cairo_surface_t* surface = nullptr;
    // Reading the boxed property returns a new reference, released by cairo_surface_destroy below.
    g_object_get(child, "surface", &surface, nullptr);
    if (surface == nullptr) continue;
    int width = cairo_image_surface_get_width(surface);
    int height = cairo_image_surface_get_height(surface);
    // A zero width or height yields no pixbuf, and the window is skipped.
    GdkPixbuf* pixels = width > 0 && height > 0 ? gdk_pixbuf_get_from_surface(surface, 0, 0, width, height) : nullptr;
    cairo_surface_destroy(surface);
    if (pixels == nullptr) continue;
    shown = gtk_test::image_of_pixbuf(pixels);
    g_object_unref(pixels);
  }
  g_list_free(windows);
  return shown;
}

}  // namespace tray_test
