#pragma once
// A backend for in-process tests of menus and tray icons: the test's own thread is the main
// thread and drives the GLib default context; everything but the hand-over to it is refused.

#include <gtk/gtk.h>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "host/host.hpp"

namespace tray_test {

class LoopBackend final : public host::Backend {
 public:
  LoopBackend() : main_(std::this_thread::get_id()) {}

  host::Result<void> init(host::App&, const context::AppContext&) override { return {}; }
  int run_loop(const std::function<void()>&) override { return 0; }
  void quit_loop(int) override {}
  bool post_to_main(std::function<void()> task) override;
  bool is_main_thread() const override { return std::this_thread::get_id() == main_; }
  std::shared_ptr<host::Window> get_window(std::string_view) override { return nullptr; }

  host::Result<host::MenuItemPtr> new_item(const std::string&, const std::string&, bool) override { return refused(); }
  host::Result<host::MenuItemPtr> new_check_item(const std::string&, const std::string&, bool, bool) override {
    return refused();
  }
  host::Result<host::MenuItemPtr> new_separator() override { return refused(); }
  host::Result<host::MenuItemPtr> new_submenu(const std::string&, bool,
                                              const std::vector<host::MenuItemPtr>&) override {
    return refused();
  }
  host::Result<host::MenuPtr> new_menu(const std::vector<host::MenuItemPtr>&) override {
    return util::fail("not offered");
  }
  host::Result<host::Image> image_from_png(std::span<const std::uint8_t>) override { return util::fail("not offered"); }
  host::Result<std::shared_ptr<host::TrayIcon>> new_tray_icon(host::TrayIconSpec) override {
    return util::fail("not offered");
  }
  host::Result<void> set_accessory_policy() override { return {}; }
  host::Result<void> emit_to_pages(const std::string&, const std::string&) override { return {}; }
  bool handle_builtin_command(host::Invocation&, std::string_view, std::string_view) override { return false; }

  // From now on hand-overs fail and waiting tasks are dropped unrun, as when the loop has ended.
  void close();

 private:
  static host::Result<host::MenuItemPtr> refused() { return util::fail("not offered"); }

  // Shared with the idle sources, which may outlive the backend.
  struct Queue {
    std::mutex mutex;
    bool closed = false;
    std::deque<std::function<void()>> tasks;
  };
  static gboolean drain(gpointer queue);

  std::thread::id main_;
  std::shared_ptr<Queue> queue_ = std::make_shared<Queue>();
};

// Iterates the default context on this thread until `done` holds or `limit` passes.
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(5));

// An App on a LoopBackend; the backend stays reachable for close().
struct LoopApp {
  host::AppHandle app;
  LoopBackend* backend;
};
LoopApp make_loop_app();

}  // namespace tray_test
