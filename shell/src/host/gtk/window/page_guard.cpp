#include "host/gtk/window/page_guard.hpp"

namespace host::gtk {
namespace {

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer page_address) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (uri && stays_on_page(uri, static_cast<const char*>(page_address))) return FALSE;
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

// Every drop is refused, whatever it carries: WebKit opens a dropped file or address (a URI list,
// a Netscape or Mozilla URL, plain text it reads as one) in the page's place, and the page has no
// use for a drop. These handlers run before WebKit's own, which are the widget's class handlers,
// and answering here keeps WebKit from ever seeing the drag.
gboolean on_drag_motion(GtkWidget*, GdkDragContext* context, gint, gint, guint time, gpointer) {
  gdk_drag_status(context, static_cast<GdkDragAction>(0), time);
  return TRUE;
}

gboolean on_drag_drop(GtkWidget*, GdkDragContext* context, gint, gint, guint time, gpointer) {
  gtk_drag_finish(context, FALSE, FALSE, time);
  return TRUE;
}

}  // namespace

bool stays_on_page(std::string_view uri, std::string_view page_address) {
  // WebKit asks here for subframes too and does not say which frame; an inline subframe is the one
  // thing a page of ours may open that is not the page, and no top-level page can be one.
  if (uri == "about:srcdoc") return true;
  if (!uri.starts_with(page_address)) return false;
  uri.remove_prefix(page_address.size());
  return uri.empty() || uri.starts_with('#');
}

void keep_page_in_place(WebKitWebView* view, std::string_view page_address) {
  g_signal_connect_data(
      view, "decide-policy", G_CALLBACK(&on_decide_policy), g_strndup(page_address.data(), page_address.size()),
      [](gpointer address, GClosure*) { g_free(address); }, static_cast<GConnectFlags>(0));
  g_signal_connect(view, "create", G_CALLBACK(&on_create), nullptr);
  g_signal_connect(view, "drag-motion", G_CALLBACK(&on_drag_motion), nullptr);
  g_signal_connect(view, "drag-drop", G_CALLBACK(&on_drag_drop), nullptr);
}

}  // namespace host::gtk
