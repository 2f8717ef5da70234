#pragma once
// Boots an App on the real GTK backend, with the application's own context but test pages and
// test command handlers, and runs scripts in the page of the window "main".
//
// GTK and WebKit stay on one thread for the whole test program (the GUI thread); each harness
// runs one App's event loop there, from construction until the loop ends (an exit request, or the
// harness's destruction). The test thread talks to it through the backend and waits.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "context/app_context.hpp"
#include "host/gtk/gtk_backend.hpp"
#include "host/host.hpp"
#include "support/wait_until.hpp"
#include "util/json.hpp"

namespace gtk_test {

using namespace std::chrono_literals;

// Values read back from the page. Object member order is not kept: the engine does not keep it
// either when it hands values back.
using PageValue = nlohmann::json;

struct HarnessOptions {
  // Asset key ("/index.html") to file text; the window opens "/index.html".
  std::map<std::string, std::string> assets;
  // The application's page-command handler (the program's own commands).
  host::CommandHandler command_handler;
  // Plugins, managed state, a setup hook.
  std::function<void(host::Builder&)> configure;
  // Changes to the application's context before the App is built.
  std::function<void(context::AppContext&)> adjust_context;
};

class PageHarness {
 public:
  explicit PageHarness(HarnessOptions options);
  ~PageHarness();
  PageHarness(const PageHarness&) = delete;
  PageHarness& operator=(const PageHarness&) = delete;

  // Empty once the App runs and the first page has loaded; else why not.
  const std::string& start_error() const { return start_error_; }

  host::App& app() { return *app_; }
  host::gtk::GtkBackend& backend() { return *backend_; }
  host::gtk::HostWindow& main_window();

  // Runs `body` as the body of an async function in the top frame of the window "main". Gives
  // {"ok": true, "value": <returned value>} or {"ok": false, "error": <thrown value>}; a script
  // that does not finish in time gives {"ok": false, "error": "timeout"}.
  PageValue run_js(const std::string& body, std::chrono::milliseconds timeout = 10s);
  // The returned value of a script expected to succeed (fails the current test otherwise).
  PageValue value_of(const std::string& body);

  // Navigates the window "main" and waits for the load to finish. `load_html` puts a page of any
  // origin there, past the window's own refusal to leave its origin.
  bool load_uri(const std::string& uri);
  bool load_html(const std::string& html, const std::string& base_uri);

  // Runs `task` on the GUI thread and waits.
  void on_main(const std::function<void()>& task);

  // The run events the App delivered so far, and the loop's exit code once it ended.
  std::vector<host::RunEvent> run_events() const;
  std::optional<int> wait_for_exit(std::chrono::milliseconds timeout = 10s);

 private:
  bool wait_for_loads(int count, std::chrono::milliseconds timeout);
  void record(const host::RunEvent& event);

  std::string start_error_;
  std::shared_ptr<host::App> app_;
  host::gtk::GtkBackend* backend_ = nullptr;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool ready_ = false;
  bool finished_ = false;   // the loop has ended (or never started)
  bool released_ = false;   // the test is done with the App
  bool destroyed_ = false;  // the App is gone
  int loads_ = 0;
  std::optional<int> exit_code_;
  std::vector<host::RunEvent> events_;
};

using test_support::wait_until;

}  // namespace gtk_test
