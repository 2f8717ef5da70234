#pragma once
// The counted handles behind host::MenuItem and host::Menu: each owns one reference to its GTK
// widget. Widgets are touched only on the main thread; the text and check mark are mirrored
// under a lock so that any thread can read them without a hop.

#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host/host.hpp"

namespace host::gtk {

// Carries `task` out on the main thread while the caller waits (directly on the main thread).
Result<void> carry_out_on_main(App& app, const std::function<void()>& task);

// Runs `release` on the main thread: at once there, else handed over without waiting. False when
// the loop is gone and `release` was dropped unrun (the process is then ending).
bool release_on_main(App& app, std::function<void()> release);

class GtkMenuEntry final : public MenuItem {
 public:
  // Takes over one reference to `widget` (sinks a floating one). Main thread. The App must
  // outlive the entry: text and mark changes are handed to its main thread.
  GtkMenuEntry(App& app, Kind kind, std::string id, GtkWidget* widget, std::string text, bool enabled, bool checked,
               std::vector<MenuItemPtr> children);
  GtkMenuEntry(const GtkMenuEntry&) = delete;
  GtkMenuEntry& operator=(const GtkMenuEntry&) = delete;
  ~GtkMenuEntry() override;

  Kind kind() const override { return kind_; }
  const std::string& id() const override { return id_; }
  std::string text() const override;
  bool is_enabled() const override { return enabled_; }
  Result<void> set_text(const std::string& text) override;
  bool is_checked() const override;
  Result<void> set_checked(bool checked) override;
  std::vector<MenuItemPtr> children() const override { return children_; }

  // Main thread.
  GtkWidget* widget() const { return widget_; }

  // What the widget's signal handlers share with the handle; outlives the handle until the
  // handlers are disconnected.
  struct Mirror {
    std::mutex mutex;
    std::string text;
    bool checked = false;
  };

 private:
  App& app_;
  Kind kind_;
  std::string id_;
  GtkWidget* widget_;
  bool enabled_;
  std::vector<MenuItemPtr> children_;
  std::shared_ptr<Mirror> mirror_;
  gulong activate_handler_ = 0;
};

class GtkMenuHandle final : public Menu {
 public:
  // Takes over one reference to `menu`. Main thread.
  GtkMenuHandle(App& app, std::string id, GtkWidget* menu, std::vector<MenuItemPtr> items);
  GtkMenuHandle(const GtkMenuHandle&) = delete;
  GtkMenuHandle& operator=(const GtkMenuHandle&) = delete;
  ~GtkMenuHandle() override;

  const std::string& id() const override { return id_; }
  std::vector<MenuItemPtr> items() const override { return items_; }
  // Main thread.
  GtkMenu* gtk_menu() const { return GTK_MENU(menu_); }

 private:
  App& app_;
  std::string id_;
  GtkWidget* menu_;
  std::vector<MenuItemPtr> items_;
};

}  // namespace host::gtk
