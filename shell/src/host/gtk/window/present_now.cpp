#include "host/gtk/window/present_now.hpp"

#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

namespace host::gtk {

void present_now(GtkWindow* window) {
#ifdef GDK_WINDOWING_X11
  // GTK dates a request without a time with this program's last input event. A window manager
  // that prevents focus stealing refuses a request older than the user's last click elsewhere, so
  // the window would stay behind; the request is the user's, made now, and carries the X
  // server's current time instead. (A second start's startup-notification id does not reach us:
  // the hand-over carries only its arguments and working folder.)
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  if (gdk != nullptr && GDK_IS_X11_WINDOW(gdk)) {
    gtk_window_present_with_time(window, gdk_x11_get_server_time(gdk));
    return;
  }
#endif
  gtk_window_present(window);
}

}  // namespace host::gtk
