#pragma once
// Where clicks on menu items go. Every tray icon registers a sink; an activated item with an id
// reaches every sink, on the main thread. Live items are also findable by id, so tests can
// activate them the way a click or the panel's menu export does.

#include <gtk/gtk.h>

#include <cstdint>
#include <functional>
#include <string>

#include "util/result.hpp"

namespace host::gtk {

using MenuEventSink = std::function<void(const std::string& id)>;
using MenuEventSinkId = std::uint64_t;

MenuEventSinkId add_menu_event_sink(MenuEventSink sink);
void remove_menu_event_sink(MenuEventSinkId id);
// Main thread. Hands `id` to every sink registered at the time of the call.
void dispatch_menu_event(const std::string& id);

// Live items that send events, by id. Main thread.
void register_menu_widget(const std::string& id, GtkWidget* widget);
void unregister_menu_widget(GtkWidget* widget);

// Activates the first live item with this id as a click would (a disabled item then sends
// nothing). Main thread only; fails when called elsewhere or when no such item lives.
util::Result<void> activate_menu_item(const std::string& id);

}  // namespace host::gtk
