#include "host/gtk/window/hidden_page_timers.hpp"

#include <string_view>

namespace host::gtk {

void keep_timers_running_while_hidden(WebKitSettings* settings) {
#if WEBKIT_CHECK_VERSION(2, 42, 0)
  // WebKit offers the switch only as an embedder feature, found by its identifier.
  WebKitFeatureList* features = webkit_settings_get_all_features();
  for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
    WebKitFeature* feature = webkit_feature_list_get(features, i);
    if (std::string_view(webkit_feature_get_identifier(feature)) == "HiddenPageDOMTimerThrottling") {
      webkit_settings_set_feature_enabled(settings, feature, FALSE);
      break;
    }
  }
  webkit_feature_list_unref(features);
#else
  (void)settings;
#endif
}

}  // namespace host::gtk
