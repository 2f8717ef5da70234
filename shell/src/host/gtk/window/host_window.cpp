/*
 * Builds and drives one GTK window holding a WebKit view. create wires a per-window content
 * manager, injected scripts, page settings, size and window-manager options, signal handlers and
 * the navigation guard, and then loads the page. The static on_* handlers receive the HostWindow
 * as user data and turn GTK signals into WindowEvents, cached state (visible, minimised, time of
 * the last click) and messages for the sink. show, hide and set_focus go through on_main so any
 * thread can call them. The destructor disconnects every handler bound to the object before
 * destroying the widgets.
 */
#include "host/gtk/window/host_window.hpp"

#include <utility>

#include "host/bridge/bridge_protocol.hpp"
#include "host/gtk/window/asset_scheme.hpp"
#include "host/gtk/window/page_guard.hpp"
#include "host/gtk/window/page_settings.hpp"
#include "host/gtk/window/present_now.hpp"

namespace host::gtk {

HostWindow::HostWindow(App& app, const context::WindowConfig& config, MessageSink sink)
    : app_(app), config_(config), sink_(std::move(sink)) {}

std::shared_ptr<HostWindow> HostWindow::create(App& app, const context::WindowConfig& config, WebKitWebContext* web,
                                               const std::vector<std::string>& scripts, MessageSink sink) {
  // The constructor is private, so make_shared cannot be used; ownership by a shared_ptr is
  // required because on_main calls shared_from_this.
  std::shared_ptr<HostWindow> w(new HostWindow(app, config, std::move(sink)));

  // One content manager per window, so a message tells which window's page sent it.
  w->content_ = webkit_user_content_manager_new();
  std::string channel(bridge::kMessageChannel);
  // Every handler gets the raw pointer; they stay sound only because the destructor disconnects
  // all handlers whose data is this object.
  g_signal_connect(w->content_, ("script-message-received::" + channel).c_str(), G_CALLBACK(&HostWindow::on_message),
                   w.get());
  webkit_user_content_manager_register_script_message_handler(w->content_, channel.c_str());
  for (const auto& source : scripts) {
    // Scripts are added in the order given.
    WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(w->content_, script);
    webkit_user_script_unref(script);
  }

  WebKitSettings* settings = new_page_settings();
  w->view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web, "user-content-manager", w->content_,
                                          "settings", settings, nullptr));
  // The view was given the settings at construction, so the creation reference is released here.
  g_object_unref(settings);
  w->window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(w->window_);
  gtk_window_set_title(window, config.title.c_str());
  // A fixed size is expressed as equal minimum and maximum size hints below: GTK's own
  // non-resizable mode sizes the window to the web view's natural size, which follows the
  // document and can reach the screen's height.
  gtk_window_set_resizable(window, TRUE);
  gtk_window_set_deletable(window, config.closable);
  gtk_window_set_decorated(window, config.decorations);
  gtk_window_set_focus_on_map(window, config.focus);
  gtk_window_set_default_size(window, config.width, config.height);
  // A window that cannot be resized takes the size its content asks for, so the inner size is
  // asked for by the view.
  if (!config.resizable) {
    // With width 400 and height 300, the view asks for 400×300 and the hints pin the window to
    // exactly that, whatever height the document reaches.
    gtk_widget_set_size_request(GTK_WIDGET(w->view_), config.width, config.height);
    GdkGeometry fixed{};
    fixed.min_width = fixed.max_width = config.width;
    fixed.min_height = fixed.max_height = config.height;
    gtk_window_set_geometry_hints(window, nullptr, &fixed,
                                  static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
  }
  gtk_container_add(GTK_CONTAINER(w->window_), GTK_WIDGET(w->view_));
  gtk_widget_show(GTK_WIDGET(w->view_));

  g_signal_connect(w->window_, "delete-event", G_CALLBACK(&HostWindow::on_delete), w.get());
  g_signal_connect(w->window_, "focus-in-event", G_CALLBACK(&HostWindow::on_focus_in), w.get());
  g_signal_connect(w->window_, "focus-out-event", G_CALLBACK(&HostWindow::on_focus_out), w.get());
  g_signal_connect(w->window_, "window-state-event", G_CALLBACK(&HostWindow::on_state), w.get());
  // Connected after the default handler so on_visibility reads the visible flag once GTK has
  // changed it.
  g_signal_connect_after(w->window_, "show", G_CALLBACK(&HostWindow::on_visibility), w.get());
  g_signal_connect_after(w->window_, "hide", G_CALLBACK(&HostWindow::on_visibility), w.get());
  // Window-manager functions and decorations are set on the GdkWindow, which exists only once the
  // widget is realized.
  g_signal_connect_after(w->window_, "realize", G_CALLBACK(&HostWindow::on_realize), w.get());
  g_signal_connect(w->view_, "button-press-event", G_CALLBACK(&HostWindow::on_press), w.get());
  const std::string address = page_address(config.page);
  keep_page_in_place(w->view_, address);

  // The guard is connected before the first load, so even this navigation passes through its
  // policy check.
  webkit_web_view_load_uri(w->view_, address.c_str());
  // A window configured as hidden still loads its page.
  if (config.visible) gtk_widget_show(w->window_);
  return w;
}

HostWindow::~HostWindow() {
  // Handlers are disconnected before anything is torn down, so no callback can reach the object
  // while it is being destroyed.
  if (content_) {
    g_signal_handlers_disconnect_by_data(content_, this);
    webkit_user_content_manager_unregister_script_message_handler(content_,
                                                                  std::string(bridge::kMessageChannel).c_str());
  }
  if (view_) g_signal_handlers_disconnect_by_data(view_, this);
  if (window_) {
    g_signal_handlers_disconnect_by_data(window_, this);
    gtk_widget_destroy(window_);
  }
  // The manager's own reference is dropped last, after the view that uses it has gone with the
  // window.
  if (content_) g_object_unref(content_);
}

Result<void> HostWindow::on_main(void (*action)(HostWindow&)) {
  // On the main thread the action runs at once; from any other thread it is handed to the event
  // loop and the caller waits for it.
  if (app_.backend().is_main_thread()) {
    action(*this);
    return {};
  }
  // The captured shared pointer keeps the window alive until the action has run, even if the
  // caller's last reference goes meanwhile.
  auto self = shared_from_this();
  if (!app_.run_on_main_sync([self, action] { action(*self); })) return util::fail("the event loop is not running");
  return {};
}

Result<void> HostWindow::show() {
  return on_main([](HostWindow& w) { gtk_widget_show(w.window_); });
}

Result<void> HostWindow::hide() {
  return on_main([](HostWindow& w) { gtk_widget_hide(w.window_); });
}

Result<void> HostWindow::set_focus() {
  // Brings a shown window to the front; a hidden or minimised one is left as it is.
  return on_main([](HostWindow& w) {
    // iconified_ is kept up to date by on_state.
    if (gtk_widget_get_visible(w.window_) && !w.iconified_) present_now(GTK_WINDOW(w.window_));
  });
}

void HostWindow::on_window_event(std::function<void(WindowEvent&)> handler) {
  std::lock_guard lock(handlers_mutex_);
  handlers_.push_back(std::move(handler));
}

void HostWindow::deliver(WindowEvent& event) {
  // Handlers are copied under the lock and called without it, so a handler may register another
  // without deadlocking; one added during delivery first sees the next event.
  std::vector<std::function<void(WindowEvent&)>> handlers;
  {
    std::lock_guard lock(handlers_mutex_);
    handlers = handlers_;
  }
  for (auto& handler : handlers) handler(event);
}

void HostWindow::evaluate(const std::string& script) {
  webkit_web_view_evaluate_javascript(view_, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

void HostWindow::begin_move_drag() {
  // last_press_time_ is the time of the last primary-button press on the view, or GDK_CURRENT_TIME
  // before any press; the drag is started for button 1 at the pointer's current position.
  if (!gtk_widget_get_visible(window_)) return;  // a hidden window has nothing to drag
  GdkDisplay* display = gtk_widget_get_display(window_);
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
  if (!pointer) return;
  gint x = 0;
  gint y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  gtk_window_begin_move_drag(GTK_WINDOW(window_), 1, x, y, last_press_time_);
}

void HostWindow::toggle_maximize() {
  // Maximising is refused unless the window is both maximizable and resizable.
  if (!config_.maximizable || !config_.resizable) return;
  GtkWindow* window = GTK_WINDOW(window_);
  if (gtk_window_is_maximized(window))
    gtk_window_unmaximize(window);
  else
    gtk_window_maximize(window);
}

void HostWindow::set_skip_taskbar(bool skip) {
  gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window_), skip);
  gtk_window_set_skip_pager_hint(GTK_WINDOW(window_), skip);
}

void HostWindow::apply_window_manager_hints() {
  GdkWindow* gdk = gtk_widget_get_window(window_);
  if (!gdk) return;
  // GDK_FUNC_ALL together with other bits means "all but these".
  int removed = 0;
  if (!config_.maximizable) removed |= GDK_FUNC_MAXIMIZE;
  if (!config_.resizable) removed |= GDK_FUNC_RESIZE;
  if (!config_.minimizable) removed |= GDK_FUNC_MINIMIZE;
  if (!config_.closable) removed |= GDK_FUNC_CLOSE;
  // Not closable and not resizable gives ALL|RESIZE|CLOSE, every function but those two; with
  // nothing removed the call is skipped and the window manager's defaults stand.
  if (removed) gdk_window_set_functions(gdk, static_cast<GdkWMFunction>(GDK_FUNC_ALL | removed));
  // Button hints are sent only for a decorated window.
  if (config_.decorations) {
    int hidden = 0;
    if (!config_.maximizable) hidden |= GDK_DECOR_MAXIMIZE;
    if (!config_.minimizable) hidden |= GDK_DECOR_MINIMIZE;
    if (!config_.resizable) hidden |= GDK_DECOR_RESIZEH;
    if (hidden) gdk_window_set_decorations(gdk, static_cast<GdkWMDecoration>(GDK_DECOR_ALL | hidden));
  }
}

gboolean HostWindow::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
  auto* w = static_cast<HostWindow*>(self);
  WindowEvent event(WindowEventKind::CloseRequested);
  w->deliver(event);
  // Returning TRUE stops GTK's default handler, which would destroy the window; it is hidden
  // instead unless a handler prevented the close.
  if (!event.close_prevented()) gtk_widget_hide(w->window_);
  return TRUE;
}

gboolean HostWindow::on_focus_in(GtkWidget*, GdkEvent*, gpointer self) {
  WindowEvent event(WindowEventKind::Focused);
  static_cast<HostWindow*>(self)->deliver(event);
  // Returning FALSE lets GTK's own focus handling run as well.
  return FALSE;
}

gboolean HostWindow::on_focus_out(GtkWidget*, GdkEvent*, gpointer self) {
  WindowEvent event(WindowEventKind::Unfocused);
  static_cast<HostWindow*>(self)->deliver(event);
  return FALSE;
}

gboolean HostWindow::on_state(GtkWidget*, GdkEventWindowState* event, gpointer self) {
  // Written on every state change, so restoring the window clears the flag.
  static_cast<HostWindow*>(self)->iconified_ = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
  return FALSE;
}

gboolean HostWindow::on_press(GtkWidget*, GdkEventButton* event, gpointer self) {
  if (event->button == 1) static_cast<HostWindow*>(self)->last_press_time_ = event->time;
  return FALSE;
}

void HostWindow::on_visibility(GtkWidget* widget, gpointer self) {
  // Stored atomically because is_visible may be read from any thread.
  static_cast<HostWindow*>(self)->visible_.store(gtk_widget_get_visible(widget));
}

void HostWindow::on_realize(GtkWidget*, gpointer self) { static_cast<HostWindow*>(self)->apply_window_manager_hints(); }

void HostWindow::on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self) {
  auto* w = static_cast<HostWindow*>(self);
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  // Anything but a string is not ours; the sink counts it as refused.
  std::string text;
  if (jsc_value_is_string(value)) {
    // The returned string is newly allocated, so it is freed once copied.
    char* chars = jsc_value_to_string(value);
    text = chars ? chars : "";
    g_free(chars);
  }
  // An empty sink drops the message.
  if (w->sink_) w->sink_(*w, std::move(text));
}

}  // namespace host::gtk
