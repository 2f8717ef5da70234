#pragma once
// The desktop host on GTK 3 and WebKitGTK 4.1: the event loop, the configured windows with their
// pages, the page bridge and the host's own page commands. Menus and the tray icon are built by
// menu.hpp; this class only forwards to it.

#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "host/gtk/main_queue.hpp"
#include "host/gtk/window/host_window.hpp"
#include "host/host.hpp"

namespace host::gtk {

class GtkBackend final : public Backend {
 public:
  GtkBackend();
  ~GtkBackend() override;

  Result<void> init(App& app, const context::AppContext& context) override;
  int run_loop(const std::function<void()>& ready) override;
  void quit_loop(int code) override;
  bool post_to_main(std::function<void()> task) override;
  bool is_main_thread() const override;

  std::shared_ptr<Window> get_window(std::string_view label) override;

  Result<MenuItemPtr> new_item(const std::string& id, const std::string& text, bool enabled) override;
  Result<MenuItemPtr> new_check_item(const std::string& id, const std::string& text, bool enabled,
                                     bool checked) override;
  Result<MenuItemPtr> new_separator() override;
  Result<MenuItemPtr> new_submenu(const std::string& text, bool enabled,
                                  const std::vector<MenuItemPtr>& items) override;
  Result<MenuPtr> new_menu(const std::vector<MenuItemPtr>& items) override;
  Result<Image> image_from_png(std::span<const std::uint8_t> png) override;
  Result<std::shared_ptr<TrayIcon>> new_tray_icon(TrayIconSpec spec) override;

  Result<void> set_accessory_policy() override;
  Result<void> emit_to_pages(const std::string& event, const std::string& payload_json) override;
  bool handle_builtin_command(Invocation& invocation, std::string_view plugin, std::string_view command) override;

  // The window behind a label, for the host's own helpers and tests; null when there is none.
  std::shared_ptr<HostWindow> host_window(std::string_view label);
  // Messages posted on the bridge channel that were dropped unexecuted (no key, malformed).
  std::uint64_t refused_messages() const { return refused_messages_.load(); }

 private:
  void create_windows();
  void receive(HostWindow& window, std::string text);
  bool handle_window_command(Invocation& invocation, std::string_view command);
  static gboolean on_terminate(gpointer self);

  App* app_ = nullptr;
  const context::AppContext* context_ = nullptr;
  std::thread::id main_thread_;
  std::shared_ptr<MainQueue> queue_ = std::make_shared<MainQueue>();
  std::string bridge_key_;
  WebKitWebContext* web_ = nullptr;
  GMainLoop* loop_ = nullptr;
  guint terminate_source_ = 0;
  bool quit_requested_ = false;
  int exit_code_ = 0;
  bool accessory_ = false;

  mutable std::mutex windows_mutex_;
  std::map<std::string, std::shared_ptr<HostWindow>, std::less<>> windows_;

  std::atomic<std::uint64_t> next_listener_{1};
  std::atomic<std::uint64_t> refused_messages_{0};
};

}  // namespace host::gtk
