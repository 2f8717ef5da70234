// The floor the app's idle and start-up costs are measured against: the least a GTK 3 +
// WebKitGTK program spends to do the setup page's job. One hidden 380x480 view, made with the
// app's own page settings, shows a page that every 2 s asks native code through a script
// message handler and writes the answer into the page. No tray, no menu, no loopback client.
//
//   floor_webview                 idle floor: runs until SIGTERM
//   floor_webview --sidecar PATH  start-up floor: once the view exists, starts PATH with piped
//                                 standard input and output and logs "[floor] sidecar IPC ready"
//                                 when its handshake line arrives

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "host/gtk/page_settings.hpp"

namespace {

constexpr int kWidth = 380;
constexpr int kHeight = 480;
constexpr const char* kChannel = "floor";
constexpr const char* kHandshakePrefix = "CVOR_IPC ";

// The same kind of answer the app's page gets for its status poll.
constexpr const char* kAnswerScript =
    "window.floorAnswer({\"state\":\"online\",\"server\":\"https://bridge.corvella.com\"});";

constexpr const char* kPage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>floor</title></head>
<body><p id="out">waiting</p>
<script>
"use strict";
let polls = 0;
window.floorAnswer = (answer) => {
  polls += 1;
  document.getElementById("out").textContent = answer.state + " " + polls;
};
const poll = () => window.webkit.messageHandlers.floor.postMessage("status");
poll();
setInterval(poll, 2000);
</script></body></html>
)HTML";

void on_message(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer view) {
  webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(view), kAnswerScript, -1, nullptr, nullptr, nullptr, nullptr,
                                      nullptr);
}

gboolean on_terminate(gpointer loop) {
  g_main_loop_quit(static_cast<GMainLoop*>(loop));
  return G_SOURCE_REMOVE;
}

// The handshake is read on a thread of its own, as the app's reader does, so its arrival does
// not wait for the main loop to come round.
void read_handshake(int output) {
  FILE* stream = fdopen(output, "r");
  if (stream == nullptr) return;
  char* line = nullptr;
  std::size_t capacity = 0;
  while (getline(&line, &capacity, stream) >= 0) {
    if (std::strncmp(line, kHandshakePrefix, std::strlen(kHandshakePrefix)) == 0)
      std::fprintf(stderr, "[floor] sidecar IPC ready\n");
  }
  std::free(line);
  std::fclose(stream);
}

// Standard input stays an open pipe for the sidecar's life, as the app holds it: the sidecar
// ends when it closes.
bool start_sidecar(const char* path) {
  gchar* argv[] = {const_cast<gchar*>(path), nullptr};
  gint input = -1;
  gint output = -1;
  GError* error = nullptr;
  if (!g_spawn_async_with_pipes(nullptr, argv, nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, nullptr, &input, &output,
                                nullptr, &error)) {
    std::fprintf(stderr, "[floor] cannot start %s: %s\n", path, error->message);
    g_error_free(error);
    return false;
  }
  std::thread(read_handshake, output).detach();
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const char* sidecar = nullptr;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--sidecar") == 0) sidecar = argv[i + 1];
  std::signal(SIGPIPE, SIG_IGN);
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "[floor] cannot open the display\n");
    return 1;
  }

  WebKitWebContext* web = webkit_web_context_new();
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  WebKitSettings* settings = host::gtk::new_page_settings();
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web, "user-content-manager", content,
                                            "settings", settings, nullptr));
  g_object_unref(settings);
  g_signal_connect(content, (std::string("script-message-received::") + kChannel).c_str(), G_CALLBACK(on_message),
                   view);
  webkit_user_content_manager_register_script_message_handler(content, kChannel);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), kWidth, kHeight);
  gtk_widget_set_size_request(GTK_WIDGET(view), kWidth, kHeight);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  gtk_widget_show(GTK_WIDGET(view));  // the window itself stays hidden
  webkit_web_view_load_html(view, kPage, "floor://localhost/");

  if (sidecar != nullptr && !start_sidecar(sidecar)) return 1;

  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_unix_signal_add(SIGTERM, on_terminate, loop);
  g_main_loop_run(loop);
  g_main_loop_unref(loop);
  gtk_widget_destroy(window);
  g_object_unref(content);
  g_object_unref(web);
  return 0;
}
