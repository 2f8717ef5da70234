#pragma once
// One configured window: a GtkWindow holding a WebKitWebView. Show, hide and focus may be asked
// from any thread and are carried out on the main thread while the caller waits. A close request
// goes to the window-event handlers and never destroys the window: without a handler that keeps
// it, the window is hidden, so the handle stays valid for the life of the process.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "context/app_context.hpp"
#include "host/host.hpp"

namespace host::gtk {

class HostWindow : public Window, public std::enable_shared_from_this<HostWindow> {
 public:
  // Receives the text of every message the page posts on the bridge channel (main thread).
  using MessageSink = std::function<void(HostWindow&, std::string)>;

  // Main thread. `scripts` are injected at document start into the top frame, in order.
  static std::shared_ptr<HostWindow> create(App& app, const context::WindowConfig& config, WebKitWebContext* web,
                                            const std::vector<std::string>& scripts, MessageSink sink);
  ~HostWindow() override;

  const std::string& label() const override { return config_.label; }
  Result<void> show() override;
  Result<void> hide() override;
  Result<void> set_focus() override;
  bool is_visible() const override { return visible_.load(); }
  void on_window_event(std::function<void(WindowEvent&)> handler) override;

  // Main thread only.
  const context::WindowConfig& config() const { return config_; }
  GtkWindow* gtk_window() const { return GTK_WINDOW(window_); }
  WebKitWebView* webview() const { return view_; }
  void evaluate(const std::string& script);
  void begin_move_drag();
  void toggle_maximize();
  void set_skip_taskbar(bool skip);

 private:
  HostWindow(App& app, const context::WindowConfig& config, MessageSink sink);
  Result<void> on_main(void (*action)(HostWindow&));
  void deliver(WindowEvent& event);
  void apply_window_manager_hints();

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_state(GtkWidget*, GdkEventWindowState* event, gpointer self);
  static gboolean on_press(GtkWidget*, GdkEventButton* event, gpointer self);
  static void on_visibility(GtkWidget* widget, gpointer self);
  static void on_realize(GtkWidget*, gpointer self);
  static void on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self);

  App& app_;
  context::WindowConfig config_;
  MessageSink sink_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  std::atomic<bool> visible_{false};
  bool iconified_ = false;
  guint32 last_press_time_ = GDK_CURRENT_TIME;

  std::mutex handlers_mutex_;
  std::vector<std::function<void(WindowEvent&)>> handlers_;
};

}  // namespace host::gtk
