/*
 * Implements the backend-independent half of the host: answering page calls exactly once, handing
 * work to the main thread, in-process listeners and page events, routing page commands, and the
 * exit and restart sequence. Builder::build moves its plugins, state and handlers into a new App,
 * sets the plugins up in order and only then calls the backend's init. App::run enters the backend
 * loop through run_until_exit, which sends Ready after the setup hook. request_exit later posts
 * ExitRequested and quit_loop to the main thread, deliver_exit sends Exit once, and the process
 * ends through _Exit, after a hand-over when a restart was marked. exit_mutex_ guards the loop,
 * exit and restart flags shared across threads.
 */
#include "host/host.hpp"

#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>
#include <utility>

#include "host/bundle/restart.hpp"
#include "host/instance/single_instance.hpp"
#include "util/log.hpp"
#include "util/send_all.hpp"

namespace host {

// ---- Invocation ---------------------------------------------------------------------------

struct Reply::Pending {
  // Guards the responder so that copies answering from different threads race only for this slot.
  std::mutex mutex;
  Responder responder;
};

Reply::Reply(Responder responder) : pending_(std::make_shared<Pending>()) {
  pending_->responder = std::move(responder);
}

// Hands the responder out once: exchange leaves nullptr behind, so later calls, and a
// default-constructed Reply with no Pending, get nothing and answer nothing.
Reply::Responder Reply::take() const {
  if (!pending_) return nullptr;
  std::lock_guard lock(pending_->mutex);
  return std::exchange(pending_->responder, nullptr);
}

void Reply::resolve(std::string json_text) const {
  // The responder is called after take has released the lock, so a responder that answers the same
  // Reply again does not block on the non-recursive mutex.
  if (Responder responder = take()) responder(true, std::move(json_text));
}

void Reply::reject(const Json& value) const {
  if (Responder responder = take()) responder(false, util::to_compact_json(value));
}

Invocation::Invocation(App& app, std::string command, Json args, std::string window_label, Responder responder,
                       std::string args_error)
    : app_(app),
      command_(std::move(command)),
      args_(std::move(args)),
      window_label_(std::move(window_label)),
      responder_(std::move(responder)),
      args_error_(std::move(args_error)) {}

Result<std::string> Invocation::arg_string(std::string_view key) const {
  // A recorded argument error takes precedence: every key fails with that text, even one the empty
  // object might seem to hold.
  if (!args_error_.empty()) return util::fail(args_error_);
  // For key `path` and command `open`, a missing key gives "invalid args `path` for command
  // `open`: command open missing required key path".
  std::string prefix = "invalid args `" + std::string(key) + "` for command `" + command_ + "`: ";
  if (!args_.is_object() || !args_.contains(key))
    return util::fail(prefix + "command " + command_ + " missing required key " + std::string(key));
  const Json& v = args_.at(std::string(key));
  if (!v.is_string())
    return util::fail(prefix + "invalid type: " + util::json_type_description(v) + ", expected a string");
  return v.get<std::string>();
}

std::optional<Json> Invocation::arg_optional_json(std::string_view key) const {
  // Unlike arg_string, an argument error is not reported here; the argument is simply absent.
  if (!args_error_.empty() || !args_.is_object()) return std::nullopt;
  auto it = args_.find(std::string(key));
  if (it == args_.end() || it->is_null()) return std::nullopt;
  return *it;
}

void Invocation::resolve(std::string json_text) {
  // The flag turns any second answer, or an answer after defer, into a no-op; an empty responder
  // still counts as answered.
  if (answered_) return;
  answered_ = true;
  if (responder_) responder_(true, std::move(json_text));
}

void Invocation::reject(const Json& value) {
  if (answered_) return;
  answered_ = true;
  if (responder_) responder_(false, util::to_compact_json(value));
}

Reply Invocation::defer() {
  // Already answered: the returned Reply has no Pending, so its resolve and reject do nothing.
  if (answered_) return Reply();
  answered_ = true;
  // The responder is moved out, so only the Reply can reach the page from now on.
  return Reply(std::move(responder_));
}

// ---- App ----------------------------------------------------------------------------------

App::App(context::AppContext context, std::unique_ptr<Backend> backend)
    : context_(std::move(context)), backend_(std::move(backend)) {}

App::~App() = default;

bool App::run_on_main(std::function<void()> task) { return backend_->post_to_main(std::move(task)); }

namespace {

// Completes the waiter whether the task ran or was dropped unrun by a loop that ended.
class Completion {
 public:
  // Owns the promise. If the posted task is destroyed without running, this destructor sets false
  // and wakes the waiter.
  explicit Completion(std::shared_ptr<std::promise<bool>> p) : promise_(std::move(p)) {}
  Completion(Completion&& other) noexcept : promise_(std::move(other.promise_)) {}
  Completion(const Completion&) = delete;
  ~Completion() {
    if (promise_) promise_->set_value(false);
  }
  void done() {
    // Reset after setting true so the destructor does not set the value a second time, which
    // std::promise would reject with an exception.
    promise_->set_value(true);
    promise_.reset();
  }

 private:
  std::shared_ptr<std::promise<bool>> promise_;
};

}  // namespace

bool App::run_on_main_sync(const std::function<void()>& task) {
  // On the main thread the task runs inline: posting it and waiting would block the very loop that
  // must run it.
  if (backend_->is_main_thread()) {
    task();
    return true;
  }
  auto promise = std::make_shared<std::promise<bool>>();
  std::future<bool> ran = promise->get_future();
  auto completion = std::make_shared<Completion>(promise);
  // From here only the Completion owns the promise.
  promise.reset();
  if (!backend_->post_to_main([task, completion]() mutable {
        task();
        completion->done();
      }))
    return false;
  // Dropping the local copy leaves the posted lambda as the last owner, so a loop that discards
  // the task unrun still fulfils the future with false. After a failed post, the local copy sets
  // false with nobody waiting.
  completion.reset();
  // Blocks until the task has run (true) or been dropped (false).
  return ran.get();
}

// Nothing joins the thread; _Exit may end the process while it still runs.
void App::spawn(std::function<void()> task) { std::thread(std::move(task)).detach(); }

Result<void> App::emit(const std::string& event, const std::string& payload_json) {
  // Matching listeners are copied under the lock and called after it is released, so a listener
  // may call listen or unlisten without deadlocking.
  std::vector<std::function<void(const std::string&)>> targets;
  {
    std::lock_guard lock(listeners_mutex_);
    for (const auto& [id, entry] : listeners_)
      if (entry.first == event) targets.push_back(entry.second);
  }
  // In-process listeners run on the emitting thread, before the pages are sent the event.
  for (const auto& listener : targets) listener(payload_json);
  return backend_->emit_to_pages(event, payload_json);
}

App::ListenerId App::listen(const std::string& event, std::function<void(const std::string&)> listener) {
  std::lock_guard lock(listeners_mutex_);
  // Ids start at 1 and only grow, so an id is never reused; unlisten of an unknown id erases
  // nothing.
  ListenerId id = next_listener_++;
  listeners_.emplace(id, std::make_pair(event, std::move(listener)));
  return id;
}

void App::unlisten(ListenerId id) {
  std::lock_guard lock(listeners_mutex_);
  listeners_.erase(id);
}

void App::handle_page_command(Invocation& invocation, bool own_origin) {
  const std::string& name = invocation.command();
  static const context::PageGrant kNoGrant{{}};
  const context::PageGrant& grant = context_.grant ? *context_.grant : kNoGrant;
  if (auto gate = context::check_page_command(grant, name, invocation.window_label(), own_origin); !gate) {
    invocation.reject(Json(gate.error()));
    return;
  }
  constexpr std::string_view kPluginPrefix = "plugin:";
  // "plugin:window|show" gives plugin "window" and command "show"; "plugin:x" without a bar gives
  // plugin "x" and an empty command.
  if (name.starts_with(kPluginPrefix)) {
    std::string_view rest = std::string_view(name).substr(kPluginPrefix.size());
    std::size_t bar = rest.find('|');
    std::string_view plugin_name = rest.substr(0, bar);
    std::string_view command = bar == std::string_view::npos ? std::string_view{} : rest.substr(bar + 1);
    bool handled = false;
    // Only the first plugin with that name is asked; if it declines, the backend's built-in
    // commands are tried next.
    for (const auto& p : plugins_)
      if (p->name() == plugin_name) {
        handled = p->handle_command(invocation, command);
        break;
      }
    if (!handled) handled = backend_->handle_builtin_command(invocation, plugin_name, command);
    if (!handled) invocation.reject(Json(name + " is not offered by this host"));
    return;
  }
  if (command_handler_ && command_handler_(invocation)) return;
  invocation.reject(Json("Command " + name + " not found"));
}

Result<void> App::request_exit(int code) {
  {
    std::lock_guard lock(exit_mutex_);
    // Refused before posting, so no exit task is queued when no loop is running.
    if (!loop_running_) return util::fail("the event loop is not running");
  }
  bool posted = backend_->post_to_main([this, code] {
    {
      std::lock_guard lock(exit_mutex_);
      // Checked again on the main thread: the loop may have ended, through deliver_exit, between
      // posting and running.
      if (!loop_running_) return;
    }
    RunEvent requested{RunEventKind::ExitRequested, code};
    for (const auto& p : plugins_) p->on_run_event(*this, requested);
    if (run_handler_) run_handler_(*this, requested);
    // The Exit event follows later from run_until_exit, once run_loop has returned with this code.
    backend_->quit_loop(code);
  });
  if (!posted) return util::fail("the event loop is not running");
  return {};
}

util::Error App::restart(RestartHooks hooks) {
  // Checked before the exit event kills the sidecar and gives up the instance socket, which
  // could not be taken back.
  auto program = new_instance_program();
  if (!program) return util::fail(program.error());
  {
    std::lock_guard lock(exit_mutex_);
    restart_requested_ = true;
    restart_program_ = std::move(program.value());
    restart_hooks_ = std::move(hooks);
  }
  // The code INT_MAX never reaches exit_process, because run hands over when a restart is marked.
  // A failed request means no loop, so the hand-over happens on this thread.
  if (!request_exit(INT_MAX)) {
    // No loop to end: clean up and hand over at once.
    cleanup_before_exit();
    hand_over_to_new_instance();
  }
  // Never returns: the thread sleeps until the process is ended by exit_process; pause returns
  // after each handled signal, hence the loop.
  for (;;) pause();
}

namespace {

// How long the old process waits for the new program to take over the single-instance guard.
// The guard is the first thing a start does, before any toolkit or page work: a few hundred
// milliseconds on an idle machine, a few seconds on a loaded one. A program that dies at once
// (a missing library, a crash at start-up) shows well within this; one still running when it
// runs out is taken to have started, since putting the old bundle back under a live program
// and starting that too would leave two instances over one bundle. Meanwhile the user has no
// tray icon, so the bound stays short.
constexpr std::chrono::seconds kTakeOverLimit{15};

}  // namespace

void App::hand_over_to_new_instance() {
  std::filesystem::path program;
  RestartHooks hooks;
  {
    std::lock_guard lock(exit_mutex_);
    // Copied under the lock so that the long wait below runs without holding it.
    program = restart_program_;
    hooks = restart_hooks_;
  }
  std::string error;
  if (auto started = start_new_instance(program); !started) {
    error = started.error();
  } else {
    TakeOver outcome =
        wait_for_take_over(started.value(), this_users_instance_socket(context_.config.identifier), kTakeOverLimit);
    // Only a new program that ended counts as a failure; one still running at the limit is taken
    // as started.
    if (outcome.kind == TakeOver::Ended)
      error = "the new program " + program.string() + " ended before it took over: " + outcome.ended_how;
  }
  if (error.empty()) {
    if (hooks.started) hooks.started();
    exit_process(0);
  }
  bool put_back = false;
  if (hooks.failed) {
    auto undone = hooks.failed();
    // The previous program is started again only when a failed hook exists and succeeded.
    put_back = undone.ok();
    if (!undone) error += "; " + undone.error();
  }
  util::write_log_line("[updater] restart failed: " + util::escape_control_characters(error));
  if (put_back) {
    // The user is left with the program they had, running, not a tray icon gone until the next
    // log-in.
    auto previous = new_instance_program();
    auto again =
        previous ? start_new_instance(previous.value(), {std::string(kUpdateDidNotStartVariable) + "=" + hooks.version})
                 : util::Result<pid_t>(util::fail(previous.error()));
    if (!again)
      util::write_log_line("[updater] restart failed: the previous program could not be started again: " +
                           util::escape_control_characters(again.error()));
  }
  // Status 1 whether or not the previous program was started again.
  exit_process(1);
}

void App::cleanup_before_exit() {
  std::lock_guard lock(exit_mutex_);
  cleaned_up_ = true;
}

void App::exit_process(int code) {
  // _Exit skips stdio flushing, atexit handlers and destructors, so buffered output is flushed by
  // hand first.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}

void App::deliver_exit(int code) {
  {
    std::lock_guard lock(exit_mutex_);
    // Exit is delivered once; clearing loop_running_ here makes every later request_exit fail.
    if (exit_delivered_) return;
    exit_delivered_ = true;
    loop_running_ = false;
  }
  RunEvent exit_event{RunEventKind::Exit, code};
  for (const auto& p : plugins_) p->on_run_event(*this, exit_event);
  if (run_handler_) run_handler_(*this, exit_event);
}

int App::run_until_exit(RunEventHandler handler) {
  run_handler_ = std::move(handler);
  {
    std::lock_guard lock(exit_mutex_);
    // Set before the loop starts, so the setup hook and Ready handlers may already request an
    // exit.
    loop_running_ = true;
  }
  int code = backend_->run_loop([this] {
    if (context_.assets) context_.assets->setup();
    if (setup_hook_) {
      // A failed setup hook ends the process here, inside the loop, via fatal.
      if (auto r = setup_hook_(*this); !r) fatal("Failed to setup app: " + r.error());
    }
    RunEvent ready{RunEventKind::Ready, 0};
    for (const auto& p : plugins_) p->on_run_event(*this, ready);
    if (run_handler_) run_handler_(*this, ready);
  });
  deliver_exit(code);
  return code;
}

bool App::restart_requested() const {
  std::lock_guard lock(exit_mutex_);
  return restart_requested_;
}

void App::run(RunEventHandler handler) {
  int code = run_until_exit(std::move(handler));
  cleanup_before_exit();
  if (restart_requested()) hand_over_to_new_instance();
  // Reached only when no hand-over happened; hand_over_to_new_instance never returns.
  exit_process(code);
}

// ---- Builder ------------------------------------------------------------------------------

Builder& Builder::plugin(std::unique_ptr<Plugin> plugin) {
  plugins_.push_back(std::move(plugin));
  return *this;
}

Builder& Builder::invoke_handler(CommandHandler handler) {
  command_handler_ = std::move(handler);
  return *this;
}

Builder& Builder::setup(App::SetupHook hook) {
  setup_hook_ = std::move(hook);
  return *this;
}

Result<AppHandle> Builder::build(context::AppContext context, std::unique_ptr<Backend> backend) {
  auto app = std::make_shared<App>(std::move(context), std::move(backend));
  // The Builder's members are moved out, so a Builder serves a single build.
  app->plugins_ = std::move(plugins_);
  app->state_ = std::move(state_);
  app->command_handler_ = std::move(command_handler_);
  app->setup_hook_ = std::move(setup_hook_);
  // The services come first, so the single-instance guard decides before any toolkit work.
  for (const auto& p : app->plugins_)
    if (auto r = p->setup(*app); !r) return util::fail(r.error());
  // Reached only when every plugin set up without error; a failure returns early and the
  // unreturned App is released.
  if (auto r = app->backend_->init(*app, app->context_); !r) return util::fail(r.error());
  return app;
}

void fatal(const std::string& message) {
  (void)util::write_all(STDERR_FILENO, message + "\n");
  // No flushing, destructors or atexit handlers run; other threads end with the process.
  std::_Exit(1);
}

}  // namespace host
