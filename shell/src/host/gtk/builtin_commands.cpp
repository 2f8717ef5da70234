// The host's own "plugin:" commands that the page may reach once the gate let them through.

#include "host/gtk/gtk_backend.hpp"
#include "util/json.hpp"

namespace host::gtk {

namespace {

// Event names the page may subscribe to: letters, digits and - / : _ only, so a name can never
// be mistaken for anything but a name on its way back into the page.
bool is_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/' ||
              c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

bool GtkBackend::handle_builtin_command(Invocation& invocation, std::string_view plugin, std::string_view command) {
  if (plugin == "event") {
    if (command == "listen") {
      auto event = invocation.arg_string("event");
      if (!event) {
        invocation.reject(Json(event.error()));
      } else if (!is_event_name(event.value())) {
        invocation.reject(Json("invalid event name " + util::json_quote(event.value())));
      } else {
        invocation.resolve(std::to_string(next_listener_.fetch_add(1)));
      }
      return true;
    }
    if (command == "unlisten") {
      // Listeners live page-side; the page has already dropped the handler.
      invocation.resolve("null");
      return true;
    }
    return false;
  }
  if (plugin == "app") {
    if (command == "name") {
      invocation.resolve(util::json_quote(context_->package_info.name));
      return true;
    }
    if (command == "version") {
      invocation.resolve(util::json_quote(context_->package_info.version.to_string()));
      return true;
    }
    if (command == "identifier") {
      invocation.resolve(util::json_quote(context_->config.identifier));
      return true;
    }
    return false;
  }
  if (plugin == "window") return handle_window_command(invocation, command);
  return false;
}

bool GtkBackend::handle_window_command(Invocation& invocation, std::string_view command) {
  static constexpr std::string_view kOffered[] = {
      "show", "hide", "set_focus", "start_dragging", "internal_toggle_maximize", "is_visible", "title"};
  bool offered = false;
  for (auto name : kOffered) offered = offered || name == command;
  if (!offered) return false;

  auto window = host_window(invocation.window_label());
  if (!window) {
    invocation.reject(Json("window not found: " + invocation.window_label()));
    return true;
  }
  if (command == "show" || command == "hide" || command == "set_focus") {
    auto done = command == "show" ? window->show() : command == "hide" ? window->hide() : window->set_focus();
    if (done)
      invocation.resolve("null");
    else
      invocation.reject(Json(done.error()));
  } else if (command == "start_dragging") {
    window->begin_move_drag();
    invocation.resolve("null");
  } else if (command == "internal_toggle_maximize") {
    window->toggle_maximize();  // does nothing for a window that may not be maximized
    invocation.resolve("null");
  } else if (command == "is_visible") {
    invocation.resolve(window->is_visible() ? "true" : "false");
  } else {
    invocation.resolve(util::json_quote(gtk_window_get_title(window->gtk_window())));
  }
  return true;
}

}  // namespace host::gtk
