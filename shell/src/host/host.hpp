#pragma once
// The desktop host: what the shell runs on. An application builder, an event loop with run
// events, windows found by label, menus and a tray icon, managed state, page commands, events
// to pages and in-process listeners, run-on-main, detached tasks, exit and restart.
//
// The shell's logic (src/app) sees only this interface. A backend (src/host/gtk, or a test
// double) does the platform work behind `Backend`; the generic parts (plugin order, the exit
// sequence, the command gate, managed state) live in host.cpp and are shared by all backends.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "context/app_context.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace host {

using util::Json;
using util::Result;

class App;
using AppHandle = std::shared_ptr<App>;

// ---- run events ---------------------------------------------------------------------------

enum class RunEventKind {
  Ready,          // the loop runs and the configured windows exist; the setup hook has run
  ExitRequested,  // an exit was asked for; handlers may not prevent it here
  Exit,           // the loop has ended; delivered once, to the plugins first
};

struct RunEvent {
  RunEventKind kind;
  int exit_code = 0;
};

// What a restart does, once the application has exited, with what its caller kept for it (the
// bundle an update replaced): `started` once the new program has taken over; `failed` when it
// could not be started or ended before it took over, before that is logged (its error is added
// to the line). When `failed` succeeds, the previous program is started again and told
// `version` (update_that_did_not_start), so that it does not install that version again at once.
struct RestartHooks {
  std::function<void()> started;
  std::function<Result<void>()> failed;
  std::string version;
};

// ---- windows ------------------------------------------------------------------------------

enum class WindowEventKind { CloseRequested, Focused, Unfocused, Moved, Resized, Other };

class WindowEvent {
 public:
  explicit WindowEvent(WindowEventKind kind) : kind_(kind) {}
  WindowEventKind kind() const { return kind_; }
  // Only meaningful for CloseRequested: the window stays.
  void prevent_close() { close_prevented_ = true; }
  bool close_prevented() const { return close_prevented_; }

 private:
  WindowEventKind kind_;
  bool close_prevented_ = false;
};

class Window {
 public:
  virtual ~Window() = default;
  virtual const std::string& label() const = 0;
  // Callable from any thread; carried out on the main thread.
  virtual Result<void> show() = 0;
  virtual Result<void> hide() = 0;
  virtual Result<void> set_focus() = 0;
  virtual bool is_visible() const = 0;
  // Handlers run on the main thread, in registration order.
  virtual void on_window_event(std::function<void(WindowEvent&)> handler) = 0;
};

// ---- menus and tray -----------------------------------------------------------------------

// A counted handle of one menu entry. Text and check mark may be changed from any thread: the
// change is carried out on the main thread while the caller waits.
class MenuItem {
 public:
  enum class Kind { Item, Check, Separator, Submenu };
  virtual ~MenuItem() = default;
  virtual Kind kind() const = 0;
  virtual const std::string& id() const = 0;
  virtual std::string text() const = 0;
  virtual bool is_enabled() const = 0;
  virtual Result<void> set_text(const std::string& text) = 0;
  virtual bool is_checked() const = 0;                                  // check items
  virtual Result<void> set_checked(bool checked) = 0;                   // check items
  virtual std::vector<std::shared_ptr<MenuItem>> children() const = 0;  // submenus
};
using MenuItemPtr = std::shared_ptr<MenuItem>;

class Menu {
 public:
  virtual ~Menu() = default;
  virtual const std::string& id() const = 0;
  virtual std::vector<MenuItemPtr> items() const = 0;
};
using MenuPtr = std::shared_ptr<Menu>;

struct MenuEvent {
  std::string id;
};

struct Image {
  std::vector<std::uint8_t> rgba;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct TrayIconSpec {
  std::string id;
  Image icon;
  bool icon_is_template = false;
  MenuPtr menu;
  bool menu_on_left_click = true;
  std::function<void(App&, const MenuEvent&)> on_menu_event;
};

class TrayIcon {
 public:
  virtual ~TrayIcon() = default;
  virtual const std::string& id() const = 0;
};

// ---- page commands ------------------------------------------------------------------------

// The answer to one page call, for a command that answers later: it may travel to any thread and
// answer from there. Copies share one answer: the first resolve or reject counts, the rest do
// nothing. It holds no reference to the application, so it may outlive it.
class Reply {
 public:
  using Responder = std::function<void(bool ok, std::string json_text)>;
  Reply() = default;
  explicit Reply(Responder responder);

  void resolve(std::string json_text) const;
  void reject(const Json& value) const;

 private:
  struct Pending;
  Responder take() const;
  std::shared_ptr<Pending> pending_;
};

// One call from a page. The responder is answered exactly once: resolve with JSON text, or
// reject with a JSON value; or the handler takes the answer along with defer() and gives it later.
class Invocation {
 public:
  using Responder = Reply::Responder;
  // `args_error`: why the page's arguments could not be used (not an object, not readable); they
  // are then an empty object, and every named argument fails with this text.
  Invocation(App& app, std::string command, Json args, std::string window_label, Responder responder,
             std::string args_error = {});

  App& app() const { return app_; }
  const std::string& command() const { return command_; }
  const Json& args() const { return args_; }
  const std::string& args_error() const { return args_error_; }
  const std::string& window_label() const { return window_label_; }

  // Named arguments, with the host's own error wording naming the argument and the command.
  Result<std::string> arg_string(std::string_view key) const;
  // Missing or null gives none; any other value, false, 0 and "" included, is given.
  std::optional<Json> arg_optional_json(std::string_view key) const;

  void resolve(std::string json_text);
  void reject(const Json& value);
  // Hands the answer over: the invocation counts as answered here, the reply answers the page.
  Reply defer();
  bool answered() const { return answered_; }

 private:
  App& app_;
  std::string command_;
  Json args_;
  std::string window_label_;
  Responder responder_;
  std::string args_error_;
  bool answered_ = false;
};

// Returns whether it handled the invocation; an unhandled one is rejected with
// "Command <name> not found".
using CommandHandler = std::function<bool(Invocation&)>;

// ---- plugins (platform services) ----------------------------------------------------------

class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual std::string name() const = 0;
  // Called while the application is built, in registration order.
  virtual Result<void> setup(App& app) = 0;
  // Run events reach the plugins before the application's handler.
  virtual void on_run_event(App& app, const RunEvent& event) {
    (void)app;
    (void)event;
  }
  // "plugin:<name>|<command>" calls that passed the gate. Return false when not offered.
  virtual bool handle_command(Invocation& invocation, std::string_view command) {
    (void)invocation;
    (void)command;
    return false;
  }
};

// ---- the backend --------------------------------------------------------------------------

// What a platform provides. Everything is called on the main thread unless noted.
class Backend {
 public:
  virtual ~Backend() = default;
  // Prepares the toolkit (before plugins are set up). `app` outlives the backend's use of it.
  virtual Result<void> init(App& app, const context::AppContext& context) = 0;
  // Creates the configured windows (hidden ones stay hidden), then calls `ready` once, then
  // runs the loop until quit_loop. Returns the code given to quit_loop.
  virtual int run_loop(const std::function<void()>& ready) = 0;
  virtual void quit_loop(int code) = 0;
  // Any thread. False when the loop is gone and the task will never run.
  virtual bool post_to_main(std::function<void()> task) = 0;
  virtual bool is_main_thread() const = 0;

  virtual std::shared_ptr<Window> get_window(std::string_view label) = 0;

  virtual Result<MenuItemPtr> new_item(const std::string& id, const std::string& text, bool enabled) = 0;
  virtual Result<MenuItemPtr> new_check_item(const std::string& id, const std::string& text, bool enabled,
                                             bool checked) = 0;
  virtual Result<MenuItemPtr> new_separator() = 0;
  virtual Result<MenuItemPtr> new_submenu(const std::string& text, bool enabled,
                                          const std::vector<MenuItemPtr>& items) = 0;
  virtual Result<MenuPtr> new_menu(const std::vector<MenuItemPtr>& items) = 0;
  virtual Result<Image> image_from_png(std::span<const std::uint8_t> png) = 0;
  virtual Result<std::shared_ptr<TrayIcon>> new_tray_icon(TrayIconSpec spec) = 0;

  // Accessory activation policy: no Dock icon / task-switcher entry where the platform allows.
  virtual Result<void> set_accessory_policy() = 0;

  // Delivers an event to every page (any thread).
  virtual Result<void> emit_to_pages(const std::string& event, const std::string& payload_json) = 0;

  // The host's own "plugin:<plugin>|<command>" commands (event, window, app, ...), after the
  // gate passed them. Return false when the host does not offer the command.
  virtual bool handle_builtin_command(Invocation& invocation, std::string_view plugin, std::string_view command) = 0;
};

std::unique_ptr<Backend> make_default_backend();

// ---- the application ----------------------------------------------------------------------

class Builder;

class App : public std::enable_shared_from_this<App> {
 public:
  using RunEventHandler = std::function<void(App&, const RunEvent&)>;
  using SetupHook = std::function<Result<void>(App&)>;

  App(context::AppContext context, std::unique_ptr<Backend> backend);
  ~App();

  AppHandle handle() { return shared_from_this(); }
  const context::AppContext& context() const { return context_; }
  Backend& backend() { return *backend_; }

  // Managed state, by type.
  template <class T>
  std::shared_ptr<T> state() const {
    auto it = state_.find(std::type_index(typeid(T)));
    return it == state_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
  }
  template <class P>
  P* plugin() const {
    for (const auto& p : plugins_)
      if (auto* found = dynamic_cast<P*>(p.get())) return found;
    return nullptr;
  }

  std::shared_ptr<Window> get_window(std::string_view label) { return backend_->get_window(label); }

  // Any thread. The sync form returns false when the hand-over failed (the loop is gone).
  bool run_on_main(std::function<void()> task);
  bool run_on_main_sync(const std::function<void()>& task);
  // A detached task on the asynchronous runtime (a worker thread); nothing waits for it.
  void spawn(std::function<void()> task);

  // Events to every page and to in-process listeners (any thread).
  Result<void> emit(const std::string& event, const std::string& payload_json);
  using ListenerId = std::uint64_t;
  ListenerId listen(const std::string& event, std::function<void(const std::string& payload_json)> listener);
  void unlisten(ListenerId id);

  // Called by the backend for every command from a page: gate, then plugin or application.
  void handle_page_command(Invocation& invocation, bool own_origin);

  // Ends the loop with this code: the exit-requested and exit events follow. Fails when the
  // loop no longer runs.
  Result<void> request_exit(int code);
  // Marks the application for a restart on exit and requests the exit; does not come back then.
  // Comes back only when the new program cannot be started, before anything is torn down: the
  // application goes on as it was, and `hooks` are not called.
  [[nodiscard]] util::Error restart(RestartHooks hooks = {});
  // The clean-up the host does before the process ends (idempotent).
  void cleanup_before_exit();
  [[noreturn]] void exit_process(int code);

  // Runs the loop. Does not return: the process ends from here (after starting the new
  // instance when a restart was asked for).
  [[noreturn]] void run(RunEventHandler handler);
  // The loop and the exit event, without ending the process; gives the exit code. For tests and
  // for run().
  int run_until_exit(RunEventHandler handler);
  bool restart_requested() const;

 private:
  friend class Builder;
  void deliver_exit(int code);
  // Starts the new instance, waits a bounded time for it to take over, and ends this process; a
  // new program that cannot start or ends first is logged, the previous one is put back and
  // started again, and this process ends with status 1, since its event loop is gone by then.
  [[noreturn]] void hand_over_to_new_instance();

  context::AppContext context_;
  std::unique_ptr<Backend> backend_;
  std::vector<std::unique_ptr<Plugin>> plugins_;
  std::map<std::type_index, std::shared_ptr<void>> state_;
  CommandHandler command_handler_;
  SetupHook setup_hook_;
  RunEventHandler run_handler_;

  std::mutex listeners_mutex_;
  std::map<ListenerId, std::pair<std::string, std::function<void(const std::string&)>>> listeners_;
  ListenerId next_listener_ = 1;

  mutable std::mutex exit_mutex_;
  bool loop_running_ = false;
  bool exit_delivered_ = false;
  bool restart_requested_ = false;
  std::filesystem::path restart_program_;
  RestartHooks restart_hooks_;
  bool cleaned_up_ = false;
};

class Builder {
 public:
  Builder() = default;
  Builder& plugin(std::unique_ptr<Plugin> plugin);
  template <class T>
  Builder& manage(std::shared_ptr<T> state) {
    state_[std::type_index(typeid(T))] = std::move(state);
    return *this;
  }
  Builder& invoke_handler(CommandHandler handler);
  Builder& setup(App::SetupHook hook);
  // Creates the application on the backend and sets the plugins up in registration order.
  Result<AppHandle> build(context::AppContext context, std::unique_ptr<Backend> backend);

 private:
  std::vector<std::unique_ptr<Plugin>> plugins_;
  std::map<std::type_index, std::shared_ptr<void>> state_;
  CommandHandler command_handler_;
  App::SetupHook setup_hook_;
};

// Ends the process at once with one message on standard error: the shell's way out of an
// unrecoverable error, whichever thread meets it.
[[noreturn]] void fatal(const std::string& message);

}  // namespace host
