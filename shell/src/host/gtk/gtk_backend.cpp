/*
 * Runs the application on GTK and WebKitGTK. init opens the display, names the program for the
 * desktop, makes the per-process bridge key and the shared web context. run_loop creates each
 * configured window with the bridge script and runs the main loop until quit_loop or SIGTERM ends
 * it. receive checks each page message against the key and hands it to the App. An answer comes
 * back as a script posted through the main queue. windows_ is shared between threads and is read
 * or changed only under windows_mutex_.
 */
#include "host/gtk/gtk_backend.hpp"

#include <glib-unix.h>

#include <csignal>
#include <utility>

#include "host/bridge/bridge_protocol.hpp"
#include "host/bridge/bridge_script.hpp"
#include "host/gtk/tray/menu.hpp"
#include "host/gtk/tray/tray.hpp"
#include "host/gtk/window/asset_scheme.hpp"

namespace host {

std::unique_ptr<Backend> make_default_backend() { return std::make_unique<gtk::GtkBackend>(); }

namespace gtk {

GtkBackend::GtkBackend() = default;

// The queue is closed first so that no posted task runs against a backend being destroyed. The
// loop and web context are released only after the windows.
GtkBackend::~GtkBackend() {
  queue_->close();
  if (terminate_source_ != 0) g_source_remove(terminate_source_);
  {
    std::lock_guard lock(windows_mutex_);
    windows_.clear();
  }
  if (loop_) g_main_loop_unref(loop_);
  if (web_) g_object_unref(web_);
}

namespace {

void set_default_icon(const context::RgbaImage& icon) {
  // Example: a 32×32 icon needs 32·32·4 = 4096 RGBA bytes. Any other size, or a zero side, leaves
  // the default icon unset.
  const std::size_t expected = std::size_t{icon.width} * icon.height * 4;
  if (icon.width == 0 || icon.height == 0 || icon.pixels.size() != expected) return;
  GBytes* bytes = g_bytes_new(icon.pixels.data(), icon.pixels.size());
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                                static_cast<int>(icon.height), static_cast<int>(icon.width * 4));
  gtk_window_set_default_icon(pixbuf);
  // The pixbuf keeps its own reference to the bytes, so both local references are dropped here.
  g_object_unref(pixbuf);
  g_bytes_unref(bytes);
}

}  // namespace

Result<void> GtkBackend::init(App& app, const context::AppContext& context) {
  // The desktop matches windows to the installed desktop entry by this name (X11 WM_CLASS,
  // Wayland app id), and the entry is named after the identifier. The class is set after
  // gtk_init, which would otherwise replace it with the capitalised program name.
  g_set_prgname(context.config.identifier.c_str());
  if (!gtk_init_check(nullptr, nullptr)) return util::fail("cannot open the display");
  gdk_set_program_class(context.config.identifier.c_str());
  // The key is made only after the display opened. On failure, app_ and context_ stay unset.
  auto key = bridge::random_bridge_key();
  if (!key) return util::fail(key.error());
  app_ = &app;
  context_ = &context;
  main_thread_ = std::this_thread::get_id();
  bridge_key_ = std::move(key.value());
  set_default_icon(context.default_window_icon);
  web_ = webkit_web_context_new();
  register_asset_scheme(web_, context.assets.get());
  return {};
}

void GtkBackend::create_windows() {
  // The bridge script comes first in the list, and the global API scripts follow it only when
  // with_global_api is set.
  std::vector<std::string> scripts{bridge::bridge_script(bridge_key_, context_->config.with_global_api)};
  if (context_->config.with_global_api)
    scripts.insert(scripts.end(), context_->global_api_scripts.begin(), context_->global_api_scripts.end());
  for (const auto& config : context_->config.windows) {
    auto window = HostWindow::create(*app_, config, web_, scripts,
                                     [this](HostWindow& w, std::string text) { receive(w, std::move(text)); });
    // accessory_ may be set before the windows exist; these windows then also stay out of the
    // taskbar.
    if (accessory_) window->set_skip_taskbar(true);
    std::lock_guard lock(windows_mutex_);
    windows_[config.label] = std::move(window);
  }
}

int GtkBackend::run_loop(const std::function<void()>& ready) {
  create_windows();
  terminate_source_ = g_unix_signal_add(SIGTERM, &GtkBackend::on_terminate, this);
  ready();
  // If ready() already asked to quit, loop_ was still null, so quit_loop only set the flag. This
  // check keeps the loop from starting at all.
  if (!quit_requested_) {
    loop_ = g_main_loop_new(nullptr, FALSE);
    g_main_loop_run(loop_);
  }
  g_source_remove(terminate_source_);
  terminate_source_ = 0;
  // The tray icons leave the panel and take their icon files with them before the process ends.
  release_tray_icons();
  queue_->close();
  return exit_code_;
}

gboolean GtkBackend::on_terminate(gpointer self) {
  // The system asks the application to end: the same way out as Quit, exit event included.
  auto* backend = static_cast<GtkBackend*>(self);
  // If request_exit gives false, the loop ends directly with code 0. G_SOURCE_CONTINUE keeps the
  // handler for a later SIGTERM.
  if (!backend->app_->request_exit(0)) backend->quit_loop(0);
  return G_SOURCE_CONTINUE;
}

void GtkBackend::quit_loop(int code) {
  exit_code_ = code;
  quit_requested_ = true;
  if (loop_) g_main_loop_quit(loop_);
}

bool GtkBackend::post_to_main(std::function<void()> task) { return queue_->post(std::move(task)); }

bool GtkBackend::is_main_thread() const { return std::this_thread::get_id() == main_thread_; }

std::shared_ptr<HostWindow> GtkBackend::host_window(std::string_view label) {
  std::lock_guard lock(windows_mutex_);
  auto it = windows_.find(label);
  // The shared_ptr copy keeps the window alive after the lock is released.
  return it == windows_.end() ? nullptr : it->second;
}

std::shared_ptr<Window> GtkBackend::get_window(std::string_view label) { return host_window(label); }

void GtkBackend::receive(HostWindow& window, std::string text) {
  // A message the key does not match gets no answer, since its page token and id cannot be relied
  // on.
  auto message = bridge::parse_bridge_message(text, bridge_key_);
  if (!message) {
    refused_messages_.fetch_add(1);
    return;
  }
  if (!message->malformed.empty()) {
    refused_messages_.fetch_add(1);
    // Id 0 is what `ipc.postMessage` sends and expects no answer. Only a call with a pending
    // promise is told what was malformed.
    if (message->id != 0)
      window.evaluate(bridge::answer_script(message->page, message->id, false, util::json_quote(message->malformed)));
    return;
  }
  const char* uri = webkit_web_view_get_uri(window.webview());
  // The origin is judged from the web view's current URI at the time the message arrives.
  const bool own_origin = uri != nullptr && is_own_origin(uri);

  Invocation::Responder responder;
  if (message->id != 0) {
    // Answers may come from any thread and after the page has gone; they travel through the
    // main queue and reach the window only while it exists.
    std::weak_ptr<HostWindow> target = window.shared_from_this();
    std::weak_ptr<MainQueue> queue = queue_;
    responder = [target, queue, page = message->page, id = message->id](bool ok, std::string json_text) {
      // Once the queue is gone (the backend destroyed), the answer is dropped.
      auto q = queue.lock();
      if (!q) return;
      q->post([target, script = bridge::answer_script(page, id, ok, json_text)] {
        if (auto w = target.lock()) w->evaluate(script);
      });
    };
  }
  Invocation invocation(*app_, std::move(message->command), std::move(message->args), window.label(),
                        std::move(responder), std::move(message->args_error));
  app_->handle_page_command(invocation, own_origin);
}

Result<void> GtkBackend::emit_to_pages(const std::string& event, const std::string& payload_json) {
  // The payload is checked as JSON before it is written into a script that the pages run.
  if (auto parsed = util::parse_json(payload_json); !parsed)
    return util::fail("the payload of event " + event + " is not JSON: " + parsed.error());
  std::string script = bridge::event_script(event, payload_json);
  bool posted = post_to_main([this, script = std::move(script)] {
    // The windows are copied under the lock and scripts are evaluated after releasing it, so the
    // lock is not held while pages run code.
    std::vector<std::shared_ptr<HostWindow>> targets;
    {
      std::lock_guard lock(windows_mutex_);
      for (const auto& [label, window] : windows_) targets.push_back(window);
    }
    for (const auto& window : targets) window->evaluate(script);
  });
  if (!posted) return util::fail("the event loop is not running");
  return {};
}

Result<void> GtkBackend::set_accessory_policy() {
  // Linux has no Dock; the closest honest equivalent is staying out of the taskbar and pager.
  accessory_ = true;
  std::lock_guard lock(windows_mutex_);
  for (const auto& [label, window] : windows_) window->set_skip_taskbar(true);
  return {};
}

// The menu and tray factories below pass the App through to the tray module's free functions.
Result<MenuItemPtr> GtkBackend::new_item(const std::string& id, const std::string& text, bool enabled) {
  return make_item(*app_, id, text, enabled);
}

Result<MenuItemPtr> GtkBackend::new_check_item(const std::string& id, const std::string& text, bool enabled,
                                               bool checked) {
  return make_check_item(*app_, id, text, enabled, checked);
}

Result<MenuItemPtr> GtkBackend::new_separator() { return make_separator(*app_); }

Result<MenuItemPtr> GtkBackend::new_submenu(const std::string& text, bool enabled,
                                            const std::vector<MenuItemPtr>& items) {
  return make_submenu(*app_, text, enabled, items);
}

Result<MenuPtr> GtkBackend::new_menu(const std::vector<MenuItemPtr>& items) { return make_menu(*app_, items); }

Result<Image> GtkBackend::image_from_png(std::span<const std::uint8_t> png) { return gtk::image_from_png(png); }

Result<std::shared_ptr<TrayIcon>> GtkBackend::new_tray_icon(TrayIconSpec spec) {
  return make_tray_icon(*app_, std::move(spec));
}

}  // namespace gtk
}  // namespace host
