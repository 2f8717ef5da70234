#pragma once
// A test double of the desktop host's backend: a real "main thread" with a task queue, windows,
// menus and a tray that record what the shell did to them, and a log of emitted events.

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host/host.hpp"

namespace test_support {

class FakeWindow : public host::Window {
 public:
  FakeWindow(host::Backend& backend, std::string label) : backend_(backend), label_(std::move(label)) {}
  const std::string& label() const override { return label_; }
  host::Result<void> show() override;
  host::Result<void> hide() override;
  host::Result<void> set_focus() override;
  bool is_visible() const override;
  void on_window_event(std::function<void(host::WindowEvent&)> handler) override;

  // Delivers a window event on the main thread, as the toolkit would; returns whether a handler
  // prevented the close.
  bool send_close_request();
  int show_count() const;
  int focus_count() const;
  std::size_t handler_count() const;

 private:
  host::Backend& backend_;
  std::string label_;
  mutable std::mutex mutex_;
  bool visible_ = false;
  int shows_ = 0;
  int focuses_ = 0;
  std::vector<std::function<void(host::WindowEvent&)>> handlers_;
};

class FakeMenuItem : public host::MenuItem {
 public:
  FakeMenuItem(host::Backend& backend, Kind kind, std::string id, std::string text, bool enabled, bool checked,
               std::vector<host::MenuItemPtr> children = {});
  Kind kind() const override { return kind_; }
  const std::string& id() const override { return id_; }
  std::string text() const override;
  bool is_enabled() const override { return enabled_; }
  host::Result<void> set_text(const std::string& text) override;
  bool is_checked() const override;
  host::Result<void> set_checked(bool checked) override;
  std::vector<host::MenuItemPtr> children() const override { return children_; }
  // Count of set_text/set_checked calls, and whether each ran on the main thread.
  int changes() const;
  bool all_changes_on_main() const;

 private:
  host::Backend& backend_;
  Kind kind_;
  std::string id_;
  mutable std::mutex mutex_;
  std::string text_;
  bool enabled_;
  bool checked_;
  std::vector<host::MenuItemPtr> children_;
  int changes_ = 0;
  bool all_on_main_ = true;
};

class FakeMenu : public host::Menu {
 public:
  explicit FakeMenu(std::vector<host::MenuItemPtr> items) : items_(std::move(items)) {}
  const std::string& id() const override { return id_; }
  std::vector<host::MenuItemPtr> items() const override { return items_; }

 private:
  std::string id_ = "menu-1";
  std::vector<host::MenuItemPtr> items_;
};

class FakeTray : public host::TrayIcon {
 public:
  explicit FakeTray(host::TrayIconSpec spec) : spec_(std::move(spec)) {}
  const std::string& id() const override { return spec_.id; }
  const host::TrayIconSpec& spec() const { return spec_; }

 private:
  host::TrayIconSpec spec_;
};

class FakeBackend : public host::Backend {
 public:
  FakeBackend();
  ~FakeBackend() override;

  host::Result<void> init(host::App& app, const context::AppContext& context) override;
  int run_loop(const std::function<void()>& ready) override;
  void quit_loop(int code) override;
  bool post_to_main(std::function<void()> task) override;
  bool is_main_thread() const override;
  std::shared_ptr<host::Window> get_window(std::string_view label) override;
  host::Result<host::MenuItemPtr> new_item(const std::string& id, const std::string& text, bool enabled) override;
  host::Result<host::MenuItemPtr> new_check_item(const std::string& id, const std::string& text, bool enabled,
                                                 bool checked) override;
  host::Result<host::MenuItemPtr> new_separator() override;
  host::Result<host::MenuItemPtr> new_submenu(const std::string& text, bool enabled,
                                              const std::vector<host::MenuItemPtr>& items) override;
  host::Result<host::MenuPtr> new_menu(const std::vector<host::MenuItemPtr>& items) override;
  host::Result<host::Image> image_from_png(std::span<const std::uint8_t> png) override;
  host::Result<std::shared_ptr<host::TrayIcon>> new_tray_icon(host::TrayIconSpec spec) override;
  host::Result<void> set_accessory_policy() override;
  host::Result<void> emit_to_pages(const std::string& event, const std::string& payload_json) override;
  bool handle_builtin_command(host::Invocation& invocation, std::string_view plugin, std::string_view command) override;

  // Test controls and records.
  void add_window(const std::string& label);  // "main" exists from the start
  void remove_window(const std::string& label);
  std::shared_ptr<FakeWindow> window(const std::string& label);
  std::vector<std::pair<std::string, std::string>> emitted() const;
  std::shared_ptr<FakeTray> tray() const;
  bool accessory_policy() const;
  std::optional<int> quit_code() const;
  // Fails the next N menu-building calls (any kind), for the failure paths of set-up.
  void fail_menu_builds_after(int successful_calls);
  // The most tasks that ever waited for the main thread at once.
  std::size_t most_tasks_waiting() const;
  // Runs `task` on the main thread and waits for it.
  void on_main(const std::function<void()>& task);

 private:
  host::Result<void> count_build();
  void main_loop();

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  std::size_t most_tasks_waiting_ = 0;
  bool stopping_ = false;
  std::thread main_;
  std::thread::id main_id_;

  std::map<std::string, std::shared_ptr<FakeWindow>, std::less<>> windows_;
  std::vector<std::pair<std::string, std::string>> emitted_;
  std::shared_ptr<FakeTray> tray_;
  bool accessory_ = false;
  std::optional<int> quit_code_;
  int builds_allowed_ = -1;
  std::condition_variable quit_cv_;
};

// A context good enough for the shell's logic: the real grant, no assets.
context::AppContext test_context();

// An App on a FakeBackend, built with the given builder (plugins, state, handlers).
struct FakeApp {
  host::AppHandle app;
  FakeBackend* backend;  // owned by app
};
FakeApp make_fake_app(host::Builder builder = host::Builder());

}  // namespace test_support
