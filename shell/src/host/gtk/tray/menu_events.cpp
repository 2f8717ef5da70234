#include "host/gtk/tray/menu_events.hpp"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace host::gtk {

namespace {

struct Sinks {
  std::mutex mutex;
  std::map<MenuEventSinkId, MenuEventSink> by_id;
  MenuEventSinkId next = 1;
};

Sinks& sinks() {
  static Sinks instance;
  return instance;
}

// Only the main thread reads or changes the list, so it needs no lock; the thread that made
// the first item is the toolkit's thread.
struct Widgets {
  std::vector<std::pair<std::string, GtkWidget*>> live;
  std::atomic<std::thread::id> toolkit_thread{};
};

Widgets& widgets() {
  static Widgets instance;
  return instance;
}

}  // namespace

MenuEventSinkId add_menu_event_sink(MenuEventSink sink) {
  Sinks& s = sinks();
  std::lock_guard lock(s.mutex);
  MenuEventSinkId id = s.next++;
  s.by_id.emplace(id, std::move(sink));
  return id;
}

void remove_menu_event_sink(MenuEventSinkId id) {
  Sinks& s = sinks();
  std::lock_guard lock(s.mutex);
  s.by_id.erase(id);
}

void dispatch_menu_event(const std::string& id) {
  std::vector<MenuEventSink> targets;
  {
    Sinks& s = sinks();
    std::lock_guard lock(s.mutex);
    for (const auto& [sink_id, sink] : s.by_id) targets.push_back(sink);
  }
  // Called outside the lock: a handler may add or remove sinks, or activate another item.
  for (const auto& sink : targets) sink(id);
}

void register_menu_widget(const std::string& id, GtkWidget* widget) {
  Widgets& w = widgets();
  w.toolkit_thread = std::this_thread::get_id();
  w.live.emplace_back(id, widget);
}

void unregister_menu_widget(GtkWidget* widget) {
  std::erase_if(widgets().live, [widget](const auto& entry) { return entry.second == widget; });
}

util::Result<void> activate_menu_item(const std::string& id) {
  Widgets& w = widgets();
  if (w.toolkit_thread.load() != std::this_thread::get_id())
    return util::fail("menu items can only be activated on the main thread");
  auto found = std::find_if(w.live.begin(), w.live.end(), [&id](const auto& entry) { return entry.first == id; });
  if (found == w.live.end()) return util::fail("no menu item with the id " + id);
  // The handler may drop the last handle of the item it was called for.
  GtkWidget* widget = GTK_WIDGET(g_object_ref(found->second));
  gtk_menu_item_activate(GTK_MENU_ITEM(widget));
  g_object_unref(widget);
  return {};
}

}  // namespace host::gtk
