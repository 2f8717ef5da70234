// The floor the app's idle and start-up costs are measured against: the least a GTK 3 +
// WebKitGTK program spends to do the setup page's job. One hidden 380x480 view, made with the
// app's own page settings, shows a page that every 2 s asks native code through a script
// message handler and writes the answer into the page. No tray, no menu, no loopback client.
//
//   floor_webview                 idle floor: runs until SIGTERM
//   floor_webview --sidecar PATH  start-up floor: once the view exists, starts PATH with piped
//                                 standard input and output and logs "[floor] sidecar IPC ready"
//                                 when its handshake line arrives
//   floor_webview --page FILE     the app's own page instead of the floor's, each command it
//                                 sends answered at once with what the shell would answer; it
//                                 splits the app's idle cost into what its page costs and what
//                                 the rest of the app costs

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "host/gtk/window/page_settings.hpp"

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

// For --page: the commands the page sends travel as the bridge sends them (a JSON text with an id
// and the command's name) and come back through one answer function.
constexpr const char* kPageBridge = R"JS((function () {
  "use strict";
  const channel = window.webkit.messageHandlers.floor;
  const pending = new Map();
  let nextId = 1;
  window.floorCommandAnswer = (id, text) => {
    const entry = pending.get(id);
    if (!entry) return;
    pending.delete(id);
    entry.resolve(JSON.parse(text));
  };
  const invoke = (cmd, args) => new Promise((resolve, reject) => {
    const id = nextId++;
    pending.set(id, { resolve, reject });
    channel.postMessage(JSON.stringify({ id, cmd: String(cmd), args: JSON.stringify(args === undefined ? {} : args) }));
  });
  const listen = (event) => invoke("plugin:event|listen", { event: String(event) }).then(() => () => {});
  window.__HOST_BRIDGE__ = Object.freeze({ invoke });
  window.__HOST_API__ = { core: Object.freeze({ invoke }), invoke, event: Object.freeze({ listen }) };
})();)JS";

constexpr const char* kProductionHost = "bridge.corvella.com";

// The answer the shell gives each command the page uses: the production server for the badge,
// an event id for a subscription, the sidecar's status for everything else.
std::string page_command_answer(const std::string& message) {
  auto field = message.find("\"id\":");
  long id = field == std::string::npos ? 0 : std::strtol(message.c_str() + field + 5, nullptr, 10);
  const char* answer = R"("{\"state\":\"online\",\"server\":\"https://bridge.corvella.com\"}")";
  if (message.find("\"active_server_cmd\"") != std::string::npos)
    answer = R"("\"https://bridge.corvella.com\"")";
  else if (message.find("\"plugin:event|listen\"") != std::string::npos)
    answer = R"("1")";
  return "window.floorCommandAnswer(" + std::to_string(id) + "," + answer + ");";
}

void on_message(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer view) {
  webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(view), kAnswerScript, -1, nullptr, nullptr, nullptr, nullptr,
                                      nullptr);
}

void on_page_command(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer view) {
  char* text = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
  std::string script = page_command_answer(text != nullptr ? text : "");
  g_free(text);
  webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(view), script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                      nullptr);
}

// The page file with the production host filled in, as the app's build embeds it.
bool read_app_page(const char* path, std::string& page) {
  gchar* text = nullptr;
  GError* error = nullptr;
  if (!g_file_get_contents(path, &text, nullptr, &error)) {
    std::fprintf(stderr, "[floor] cannot read %s: %s\n", path, error->message);
    g_error_free(error);
    return false;
  }
  page = text;
  g_free(text);
  const std::string placeholder = "@@PRODUCTION_HOST@@";
  for (auto at = page.find(placeholder); at != std::string::npos; at = page.find(placeholder, at))
    page.replace(at, placeholder.size(), kProductionHost);
  return true;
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
  const char* page_file = nullptr;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--sidecar") == 0) sidecar = argv[i + 1];
    if (std::strcmp(argv[i], "--page") == 0) page_file = argv[i + 1];
  }
  std::string app_page;
  if (page_file != nullptr && !read_app_page(page_file, app_page)) return 1;
  const bool show_app_page = page_file != nullptr;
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
  g_signal_connect(content, (std::string("script-message-received::") + kChannel).c_str(),
                   show_app_page ? G_CALLBACK(on_page_command) : G_CALLBACK(on_message), view);
  webkit_user_content_manager_register_script_message_handler(content, kChannel);
  if (show_app_page) {
    WebKitUserScript* bridge = webkit_user_script_new(kPageBridge, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, bridge);
    webkit_user_script_unref(bridge);
  }

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), kWidth, kHeight);
  gtk_widget_set_size_request(GTK_WIDGET(view), kWidth, kHeight);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  gtk_widget_show(GTK_WIDGET(view));  // the window itself stays hidden
  webkit_web_view_load_html(view, show_app_page ? app_page.c_str() : kPage, "floor://localhost/");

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
