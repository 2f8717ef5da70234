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
//                                 sends answered with what the shell would answer; it splits the
//                                 app's idle cost into what its page costs and what the rest of
//                                 the app costs
//   floor_webview --standin FILE  starts the stand-in sidecar (`node FILE`, with this program's
//                                 environment) as the app does and answers each status poll with
//                                 what the sidecar answers to GET /status over loopback, asked on
//                                 a thread of its own, so the sidecar's share of the work is the
//                                 same as under the app; without it the answer is a constant

#include <arpa/inet.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "host/gtk/window/page_settings.hpp"

namespace {

constexpr int kWidth = 380;
constexpr int kHeight = 480;
constexpr const char* kChannel = "floor";
constexpr const char* kHandshakePrefix = "CVOR_IPC ";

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
constexpr const char* kStatusAnswer = R"({"state":"online","server":"https://bridge.corvella.com"})";
constexpr std::size_t kMaxAnswerBytes = 64 * 1024;

// The stand-in sidecar's loopback endpoint once its handshake has arrived.
struct Endpoint {
  int port = 0;
  std::string token;
};
std::mutex endpoint_mutex;
std::optional<Endpoint> endpoint;

std::optional<Endpoint> current_endpoint() {
  std::lock_guard lock(endpoint_mutex);
  return endpoint;
}

// `CVOR_IPC {"port":P,"token":"T"}` as the stand-in prints it.
std::optional<Endpoint> parse_handshake(const char* line) {
  const char* port = std::strstr(line, "\"port\":");
  const char* token = std::strstr(line, "\"token\":\"");
  if (port == nullptr || token == nullptr) return std::nullopt;
  token += std::strlen("\"token\":\"");
  const char* end = std::strchr(token, '"');
  if (end == nullptr) return std::nullopt;
  Endpoint found{static_cast<int>(std::strtol(port + std::strlen("\"port\":"), nullptr, 10)), std::string(token, end)};
  if (found.port <= 0 || found.port > 65535) return std::nullopt;
  return found;
}

// GET /status as the shell asks it (one connection per request, read to the end); the body of
// the answer, or nothing when the sidecar cannot be asked.
std::optional<std::string> ask_status(const Endpoint& to) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(to.port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string request = "GET /status HTTP/1.0\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + to.token +
                        "\r\nContent-Type: application/json\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  std::string received;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    char buffer[4096];
    for (ssize_t got; received.size() < kMaxAnswerBytes && (got = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
      received.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  auto body = received.find("\r\n\r\n");
  if (body == std::string::npos) return std::nullopt;
  return received.substr(body + 4);
}

// A JavaScript string literal of `text` (a JSON text, so JSON's escaping is enough).
std::string js_string(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

struct Evaluation {
  WebKitWebView* view;
  std::string script;
};

gboolean evaluate_on_main(gpointer data) {
  auto* evaluation = static_cast<Evaluation*>(data);
  webkit_web_view_evaluate_javascript(evaluation->view, evaluation->script.c_str(), -1, nullptr, nullptr, nullptr,
                                      nullptr, nullptr);
  g_object_unref(evaluation->view);
  delete evaluation;
  return G_SOURCE_REMOVE;
}

// Asks the sidecar on a thread of its own (the main thread never waits on it) and runs
// `make_script(answer)` in the page on the main thread; without a sidecar the answer is the
// constant the shell would pass on.
template <typename MakeScript>
void answer_status(WebKitWebView* view, MakeScript make_script) {
  std::optional<Endpoint> to = current_endpoint();
  if (!to) {
    webkit_web_view_evaluate_javascript(view, make_script(std::string(kStatusAnswer)).c_str(), -1, nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
    return;
  }
  g_object_ref(view);
  std::thread([view, to = *to, make_script] {
    std::string answer = ask_status(to).value_or("null");
    g_idle_add(evaluate_on_main, new Evaluation{view, make_script(answer)});
  }).detach();
}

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
  answer_status(WEBKIT_WEB_VIEW(view), [](const std::string& answer) { return "window.floorAnswer(" + answer + ");"; });
}

void on_page_command(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer view) {
  char* text = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
  std::string message = text != nullptr ? text : "";
  g_free(text);
  if (message.find("\"ipc_call\"") != std::string::npos) {
    auto field = message.find("\"id\":");
    long id = field == std::string::npos ? 0 : std::strtol(message.c_str() + field + 5, nullptr, 10);
    answer_status(WEBKIT_WEB_VIEW(view), [id](const std::string& answer) {
      return "window.floorCommandAnswer(" + std::to_string(id) + "," + js_string(answer) + ");";
    });
    return;
  }
  std::string script = page_command_answer(message);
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
    if (std::strncmp(line, kHandshakePrefix, std::strlen(kHandshakePrefix)) == 0) {
      if (auto found = parse_handshake(line)) {
        std::lock_guard lock(endpoint_mutex);
        endpoint = std::move(found);
      }
      std::fprintf(stderr, "[floor] sidecar IPC ready\n");
    }
  }
  std::free(line);
  std::fclose(stream);
}

// Standard input stays an open pipe for the sidecar's life, as the app holds it: the sidecar
// ends when it closes. `interpreter` (searched in PATH) runs `path` when given, as the app runs
// the stand-in.
bool start_sidecar(const char* path, const char* interpreter = nullptr) {
  gchar* direct[] = {const_cast<gchar*>(path), nullptr};
  gchar* interpreted[] = {const_cast<gchar*>(interpreter), const_cast<gchar*>(path), nullptr};
  gint input = -1;
  gint output = -1;
  GPid pid = 0;
  GError* error = nullptr;
  // Not reaped by GLib's double fork: the sidecar stays this program's child, as the app's is,
  // and is counted with it.
  if (!g_spawn_async_with_pipes(nullptr, interpreter != nullptr ? interpreted : direct, nullptr,
                                GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD), nullptr, nullptr, &pid,
                                &input, &output, nullptr, &error)) {
    std::fprintf(stderr, "[floor] cannot start %s: %s\n", path, error->message);
    g_error_free(error);
    return false;
  }
  g_child_watch_add(
      pid, [](GPid ended, gint, gpointer) { g_spawn_close_pid(ended); }, nullptr);
  std::thread(read_handshake, output).detach();
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const char* sidecar = nullptr;
  const char* page_file = nullptr;
  const char* standin = nullptr;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--sidecar") == 0) sidecar = argv[i + 1];
    if (std::strcmp(argv[i], "--page") == 0) page_file = argv[i + 1];
    if (std::strcmp(argv[i], "--standin") == 0) standin = argv[i + 1];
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
  if (standin != nullptr && !start_sidecar(standin, "node")) return 1;

  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_unix_signal_add(SIGTERM, on_terminate, loop);
  g_main_loop_run(loop);
  g_main_loop_unref(loop);
  gtk_widget_destroy(window);
  g_object_unref(content);
  g_object_unref(web);
  return 0;
}
