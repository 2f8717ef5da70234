// The page bridge in the real webview: command calls and their answers, the gate, events, the
// reserved `ipc` global, the drag region, subframes and foreign pages.

#include <gtest/gtest.h>

#include <thread>

#include "gtk/page_harness.hpp"
#include "gtk/test_page.hpp"

namespace gtk_test {
namespace {

using Json = PageValue;

// What the program's own command handler saw.
struct CommandLog {
  // Guards both fields below, since the GUI thread appends while test threads read.
  std::mutex mutex;
  std::vector<std::string> commands;
  // Starts true and is cleared the first time a program command runs off the main thread; it is
  // never set back.
  bool all_on_main = true;
};

// Sees every "plugin:window|..." command that passed the gate and leaves it to the host.
class WindowCommandSpy : public host::Plugin {
 public:
  explicit WindowCommandSpy(std::shared_ptr<CommandLog> log) : log_(std::move(log)) {}
  std::string name() const override { return "window"; }
  host::Result<void> setup(host::App&) override { return {}; }
  // Logs the bare command name the host passes, for example "title" for plugin:window|title in the
  // drag test, and returns false so the host still handles the command itself.
  bool handle_command(host::Invocation&, std::string_view command) override {
    std::lock_guard lock(log_->mutex);
    log_->commands.emplace_back(command);
    return false;
  }

 private:
  std::shared_ptr<CommandLog> log_;
};

// Shares one harness, one page and both logs across every test in the suite, so listeners, page
// globals and the loaded page left by one test carry into the next.
class PageBridgeTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The logs are created before the harness so the handlers below can capture copies of the same
    // shared_ptr that the tests read through these pointers.
    program_log_ = new std::shared_ptr<CommandLog>(std::make_shared<CommandLog>());
    window_log_ = new std::shared_ptr<CommandLog>(std::make_shared<CommandLog>());
    HarnessOptions options;
    options.assets = {{"/index.html", kTestPage}};
    options.command_handler = [log = *program_log_](host::Invocation& invocation) {
      {
        std::lock_guard lock(log->mutex);
        log->commands.push_back(invocation.command());
        // Read from inside the handler itself, so the suite can assert that every program command
        // so far ran on the main thread.
        if (!invocation.app().backend().is_main_thread()) log->all_on_main = false;
      }
      const std::string& name = invocation.command();
      // echo resolves with {got: args}; when the bridge could not turn the arguments into an
      // object, args_error holds the reason and the call is rejected with it instead.
      if (name == "echo") {
        if (!invocation.args_error().empty())
          invocation.reject(util::Json(invocation.args_error()));
        else
          invocation.resolve(util::to_compact_json(util::Json{{"got", invocation.args()}}));
        return true;
      }
      if (name == "record") {
        // record reads no arguments, so it answers null even for arguments that echo would reject.
        invocation.resolve("null");
        return true;
      }
      if (name == "fail") {
        invocation.reject(util::Json("sidecar not ready"));
        return true;
      }
      if (name == "later") {
        // Answered from another thread, after the call has returned.
        std::thread([invocation]() mutable { invocation.resolve("\"from a worker\""); }).detach();
        return true;
      }
      // Returning false leaves unknown names to the host, which rejects them as not found.
      return false;
    };
    // The spy is registered under the name window, so it logs only the plugin:window commands the
    // gate let through.
    options.configure = [log = *window_log_](host::Builder& builder) {
      builder.plugin(std::make_unique<WindowCommandSpy>(log));
    };
    harness_ = new PageHarness(std::move(options));
  }
  static void TearDownTestSuite() {
    // The harness is deleted first, so no handler can still run while the logs are freed.
    delete harness_;
    delete program_log_;
    delete window_log_;
  }
  // Each test stops at once if the shared harness failed to start.
  void SetUp() override { ASSERT_EQ(harness_->start_error(), ""); }

  // Returns a copy, so callers can compare sizes without holding the lock.
  static std::vector<std::string> program_commands() {
    std::lock_guard lock((*program_log_)->mutex);
    return (*program_log_)->commands;
  }

  static PageHarness* harness_;
  static std::shared_ptr<CommandLog>* program_log_;
  static std::shared_ptr<CommandLog>* window_log_;
};

// These are filled in by SetUpTestSuite and freed by TearDownTestSuite.
PageHarness* PageBridgeTest::harness_ = nullptr;
std::shared_ptr<CommandLog>* PageBridgeTest::program_log_ = nullptr;
std::shared_ptr<CommandLog>* PageBridgeTest::window_log_ = nullptr;

TEST_F(PageBridgeTest, ProgramCommandAnswersThroughEveryEntryPointEvenDetached) {
  const std::string entry_points[] = {"__HOST_BRIDGE__.invoke", "__HOST_API__.core.invoke", "__HOST_API__.invoke"};
  for (const auto& entry : entry_points) {
    // Calling through a detached reference checks that each entry point works without its owning
    // object; the U+2028 in the string must come back as the same character.
    Json answer = harness_->value_of("const f = " + entry + "; return await f('echo', { n: 1, s: 'x\\u2028y' });");
    EXPECT_EQ(answer, Json::parse(R"({"got":{"n":1,"s":"x\u2028y"}})")) << entry;
  }
  std::lock_guard lock((*program_log_)->mutex);
  // all_on_main covers every program command run so far, including those from earlier tests in the
  // suite.
  EXPECT_TRUE((*program_log_)->all_on_main);
}

TEST_F(PageBridgeTest, AnswersFromOtherThreadsAndRejectionsReachThePage) {
  EXPECT_EQ(harness_->value_of("return await __HOST_BRIDGE__.invoke('later', {});"), Json("from a worker"));
  // run_js keeps the {ok, error} envelope, so the rejection text is compared whole; value_of would
  // unwrap only the value.
  Json failed = harness_->run_js("return await __HOST_BRIDGE__.invoke('fail', {});");
  EXPECT_EQ(failed, Json::parse(R"({"ok":false,"error":"sidecar not ready"})"));
}

TEST_F(PageBridgeTest, RefusedAndUnknownCommandsRejectWithTheHostsText) {
  // The gate compares names case-sensitively, as plugin:Window shows, and a granted command that
  // the host does not implement gets its own message.
  const std::pair<std::string, std::string> cases[] = {
      {"nope", "Command nope not found"},
      {"plugin:window|close", "plugin:window|close not allowed. Command not found in the grant of window main"},
      {"plugin:window|set_size", "plugin:window|set_size not allowed. Command not found in the grant of window main"},
      {"plugin:Window|show", "plugin:Window|show not allowed. Command not found in the grant of window main"},
      {"plugin:autostart|enable", "plugin:autostart|enable not allowed. Command not found in the grant of window main"},
      {"plugin:window|inner_size", "plugin:window|inner_size is not offered by this host"},
  };
  for (const auto& [command, text] : cases) {
    Json result = harness_->run_js("return await __HOST_BRIDGE__.invoke(" + util::json_quote(command) + ", {});");
    EXPECT_EQ(result, (Json{{"ok", false}, {"error", text}})) << command;
  }
}

TEST_F(PageBridgeTest, GrantedHostCommandsAnswer) {
  const std::pair<std::string, Json> cases[] = {
      {"plugin:app|name", "Corvella Quillet"},
      {"plugin:app|version", "0.2.0"},
      {"plugin:app|identifier", "com.corvella.quillet"},
      {"plugin:window|title", "Corvella quillet"},
      {"plugin:window|is_visible", false},
      {"plugin:window|internal_toggle_maximize", nullptr},
      {"plugin:event|unlisten", nullptr},
  };
  // Commands that produce no data answer null.
  for (const auto& [command, expected] : cases)
    EXPECT_EQ(harness_->value_of("return await __HOST_API__.invoke(" + util::json_quote(command) + ", {});"), expected)
        << command;

  // listen answers with an unsigned listener id, while an event name containing a space is
  // rejected without creating a listener.
  Json id = harness_->value_of("return await __HOST_API__.invoke('plugin:event|listen', { event: 'ipc-ready' });");
  EXPECT_TRUE(id.is_number_unsigned()) << id.dump();
  Json bad = harness_->run_js("return await __HOST_API__.invoke('plugin:event|listen', { event: 'a b' });");
  EXPECT_EQ(bad, (Json{{"ok", false}, {"error", "invalid event name \"a b\""}}));
}

TEST_F(PageBridgeTest, EventsFromAnotherThreadReachListenersUntilUnlistened) {
  harness_->value_of(R"(
    window.seen = [];
    window.stopA = await __HOST_API__.event.listen('evt-a', e => seen.push(e));
    await __HOST_API__.event.listen('evt-b', e => seen.push(e));
  )");
  // The worker thread is joined before polling; evt-other has no listener and must never appear in
  // seen.
  std::thread([&] {
    EXPECT_TRUE(harness_->app().emit("evt-a", R"({"port":4321,"token":"t\"k"})"));
    EXPECT_TRUE(harness_->app().emit("evt-other", "1"));
  }).join();
  // Polled, because delivery to the page happens after emit has already returned.
  ASSERT_TRUE(wait_until([&] { return harness_->value_of("return seen.length;") == Json(1); }));
  Json first = harness_->value_of("return seen[0];");
  EXPECT_EQ(first["event"], "evt-a");
  EXPECT_EQ(first["payload"], Json::parse(R"({"port":4321,"token":"t\"k"})"));
  EXPECT_TRUE(first["id"].is_number());

  // After unlisten, evt-a is no longer delivered; evt-b, emitted after it, marks that both have
  // been handed to the page.
  harness_->value_of("stopA();");
  std::thread([&] {
    EXPECT_TRUE(harness_->app().emit("evt-a", "2"));
    EXPECT_TRUE(harness_->app().emit("evt-b", "3"));
  }).join();
  ASSERT_TRUE(wait_until([&] { return harness_->value_of("return seen.length;") == Json(2); }));
  EXPECT_EQ(harness_->value_of("return seen.map(e => [e.event, e.payload]);"),
            Json::parse(R"([["evt-a",{"port":4321,"token":"t\"k"}],["evt-b",3]])"));

  // A payload that is not valid JSON makes emit return false.
  EXPECT_FALSE(harness_->app().emit("evt-a", "{not json"));
}

// An empty name is not found like any other; arguments the bridge cannot hand over as an object
// reach the command, and one that reads them rejects the call.
TEST_F(PageBridgeTest, UnusableCallsRejectInsteadOfWaiting) {
  // The last case nests 200 objects, which trips the argument parser's recursion limit; the error
  // text carries the position where it stopped.
  const std::pair<std::string, std::string> cases[] = {
      {"__HOST_BRIDGE__.invoke('', {})", "Command  not found"},
      {"__HOST_BRIDGE__.invoke('echo', 5)", "invalid arguments for command echo: expected an object, got number `5`"},
      {"__HOST_BRIDGE__.invoke('echo', [1])", "invalid arguments for command echo: expected an object, got sequence"},
      {"__HOST_API__.invoke('echo', 'text')",
       "invalid arguments for command echo: expected an object, got string \"text\""},
      {"(() => { let v = {}; for (let i = 0; i < 200; ++i) v = { v }; return __HOST_BRIDGE__.invoke('echo', v); })()",
       "invalid arguments for command echo: recursion limit exceeded at line 1 column 641"},
  };
  for (const auto& [call, error] : cases)
    EXPECT_EQ(harness_->run_js("return await " + call + ";"), (Json{{"ok", false}, {"error", error}})) << call;
  // A command that reads no arguments answers whatever they are.
  EXPECT_EQ(harness_->value_of("return await __HOST_BRIDGE__.invoke('record', 5);"), nullptr);
  // The bridge goes on working afterwards.
  EXPECT_EQ(harness_->value_of("return await __HOST_BRIDGE__.invoke('echo', null);"), Json::parse(R"({"got":{}})"));
}

// Each case runs as a new classic script; a refused declaration stops that whole script, so
// window.reached stays false and the error event's message names ipc.
TEST_F(PageBridgeTest, APageCannotDeclareATopLevelIpc) {
  struct Case {
    std::string declaration;
    bool runs;
  };
  const Case cases[] = {{"let ipc = 1;", false}, {"const ipc = 1;", false}, {"let cvIpc = 1;", true}};
  for (const auto& c : cases) {
    Json outcome = harness_->value_of(R"(
      window.reached = false;
      let error = null;
      const onError = e => { error = e.message; };
      window.addEventListener('error', onError);
      const s = document.createElement('script');
      s.textContent = )" + util::json_quote(c.declaration + " window.reached = true;") +
                                      R"(;
      document.body.appendChild(s);
      window.removeEventListener('error', onError);
      s.remove();
      return { reached: window.reached, error: error };
    )");
    EXPECT_EQ(outcome["reached"], c.runs) << c.declaration << " " << outcome.dump();
    if (!c.runs) {
      EXPECT_NE(outcome["error"].dump().find("ipc"), std::string::npos) << outcome.dump();
    }
  }
  // The reserved global cannot be replaced either.
  EXPECT_EQ(harness_->value_of("const before = window.ipc; window.ipc = 5; return window.ipc === before;"), true);
}

TEST_F(PageBridgeTest, ForgedMessagesFromAForeignSubframeAreNotExecuted) {
  // These are baselines, because earlier tests have already produced refusals and commands.
  auto refused_before = harness_->backend().refused_messages();
  auto commands_before = program_commands().size();
  // The sandboxed srcdoc frame gets an opaque origin: it has no bridge object and cannot read its
  // parent's, yet it can still post to the message channel directly. Its five messages, with a
  // guessed key, no key, a non-string, an out-of-range id and a very deep array, must each be
  // counted as refused.
  Json report = harness_->value_of(R"(
    const frame = document.createElement('iframe');
    frame.sandbox = 'allow-scripts';
    frame.srcdoc = `<script>
      const report = { bridge: typeof window.__HOST_BRIDGE__ };
      try { report.parent = typeof parent.__HOST_BRIDGE__; } catch (e) { report.parent = 'blocked'; }
      const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.quilletBridge;
      report.channel = !!channel;
      if (channel) {
        channel.postMessage(JSON.stringify({ key: 'guess', page: 'p', id: 1, cmd: 'record', args: {} }));
        channel.postMessage(JSON.stringify({ page: 'p', id: 2, cmd: 'record', args: {} }));
        channel.postMessage({ cmd: 'record' });
        channel.postMessage('{"page":"p","id":1e400,"cmd":"record","args":"{}"}');
        channel.postMessage('['.repeat(200000) + ']'.repeat(200000));
      }
      parent.postMessage(report, '*');
    </script>`;
    const got = new Promise(resolve => window.addEventListener('message', e => resolve(e.data), { once: true }));
    document.body.appendChild(frame);
    const report = await got;
    frame.remove();
    return report;
  )");
  EXPECT_EQ(report["bridge"], "undefined");
  EXPECT_EQ(report["parent"], "blocked");
  ASSERT_EQ(report["channel"], true) << "the subframe could not reach the channel; nothing was tested";
  // Waits for at least five new refusals, one for each message the frame posted.
  ASSERT_TRUE(wait_until([&] { return harness_->backend().refused_messages() >= refused_before + 5; }));
  // A command sent afterwards through the real bridge marks that every earlier message is handled.
  harness_->value_of("await __HOST_BRIDGE__.invoke('echo', {});");
  auto commands = program_commands();
  // Exactly one new program command means that none of the forged record calls ran.
  ASSERT_EQ(commands.size(), commands_before + 1);
  EXPECT_EQ(commands.back(), "echo");
}

TEST_F(PageBridgeTest, DragRegionSendsDragAndMaximizeOnlyFromTheRegionItself) {
  struct Case {
    std::string target;
    int button;
    int detail;
    std::vector<std::string> sent;
  };
  // Only a primary-button mousedown on the strip itself sends a command: detail 1 starts dragging
  // and detail 2 toggles maximize, while a child of the strip, button 2 or other content sends
  // nothing.
  const Case cases[] = {
      {"strip", 0, 1, {"start_dragging"}},
      {"strip", 0, 2, {"internal_toggle_maximize"}},
      {"child", 0, 1, {}},
      {"strip", 2, 1, {}},
      {"content", 0, 1, {}},
  };
  for (const auto& c : cases) {
    {
      // The log is cleared before each case, so only that case's commands are compared.
      std::lock_guard lock((*window_log_)->mutex);
      (*window_log_)->commands.clear();
    }
    // The title call is awaited after the mousedown, and its name always closes the expected list,
    // so its arrival shows that anything the mousedown sent has already been logged.
    harness_->value_of(
        "document.getElementById(" + util::json_quote(c.target) +
        ").dispatchEvent(new MouseEvent('mousedown', { bubbles: true, button: " + std::to_string(c.button) +
        ", detail: " + std::to_string(c.detail) + " })); await __HOST_BRIDGE__.invoke('plugin:window|title', {});");
    std::vector<std::string> expected = c.sent;
    expected.push_back("title");
    std::lock_guard lock((*window_log_)->mutex);
    EXPECT_EQ((*window_log_)->commands, expected) << c.target << " button " << c.button << " detail " << c.detail;
  }
}

TEST_F(PageBridgeTest, AssetSchemeServesAssetsAsTheyAreAndNothingElse) {
  Json page = harness_->value_of(R"(
    const r = await fetch('/index.html');
    return { status: r.status, type: document.contentType, evaluates: eval('1 + 1'),
             text: await r.text(), location: location.href, title: document.title };
  )");
  EXPECT_EQ(page["status"], 200);
  EXPECT_EQ(page["type"], "text/html");
  EXPECT_EQ(page["evaluates"], 2) << "a content security policy reached the page";
  // The fetched text equals kTestPage, so the asset is served byte for byte with nothing injected.
  EXPECT_EQ(page["text"], kTestPage);
  EXPECT_EQ(page["location"], "quillet://localhost/index.html");
  EXPECT_EQ(page["title"], "Corvella quillet");

  // Fetching an absent asset makes fetch reject rather than resolve, so run_js reports ok:false.
  Json missing = harness_->run_js("const r = await fetch('/missing.html'); return r.status;");
  EXPECT_EQ(missing["ok"], false) << missing.dump();
}

// Runs last in this suite: it navigates away from the application's own page.
TEST_F(PageBridgeTest, ForeignTopLevelPageIsRefusedProgramAndHostCommands) {
  // load_html holds back the window's policy handlers, which is what lets a page from a foreign
  // origin load at all.
  ASSERT_TRUE(harness_->load_html(kTestPage, "http://foreign.invalid/"));
  auto commands_before = program_commands().size();
  const std::pair<std::string, std::string> cases[] = {
      {"echo", "echo not allowed on this origin"},
      {"plugin:event|listen", "plugin:event|listen not allowed. Command not found in the grant of window main"},
  };
  for (const auto& [command, text] : cases) {
    // Program commands are refused by origin before they reach the handler, and host commands fail
    // the grant check.
    Json result = harness_->run_js("return await __HOST_BRIDGE__.invoke(" + util::json_quote(command) +
                                   ", { event: 'ipc-ready' });");
    EXPECT_EQ(result, (Json{{"ok", false}, {"error", text}})) << command;
  }
  // The program handler saw neither call.
  EXPECT_EQ(program_commands().size(), commands_before);
  // Returns to the application's page; the echo below shows the bridge answers again.
  ASSERT_TRUE(harness_->load_uri("quillet://localhost/index.html"));
  EXPECT_EQ(harness_->value_of("return await __HOST_BRIDGE__.invoke('echo', {});"), Json::parse(R"({"got":{}})"));
}

}  // namespace
}  // namespace gtk_test
