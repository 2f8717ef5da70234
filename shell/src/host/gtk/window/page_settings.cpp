#include "host/gtk/window/page_settings.hpp"

#include "host/gtk/window/hidden_page_timers.hpp"

namespace host::gtk {

WebKitSettings* new_page_settings() {
  // The page is one small static document that runs for the life of the process, mostly hidden.
  // GPU compositing buys it nothing and costs a render thread pool and a refresh-rate timer that
  // keep waking the process; software drawing keeps it idle.
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  keep_timers_running_while_hidden(settings);
  return settings;
}

}  // namespace host::gtk
