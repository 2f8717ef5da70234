// The program's page commands in the real webview: a page reaches the shell's dispatcher through
// the bridge and the sidecar through `ipc_call`, and hears "ipc-ready".

#include <gtest/gtest.h>

#include <thread>

#include "app/commands.hpp"
#include "app/loopback/client.hpp"
#include "gtk/page_harness.hpp"
#include "gtk/test_page.hpp"
#include "support/scripted_server.hpp"
#include "support/temp_home.hpp"

namespace gtk_test {
namespace {

// Every test shares one harness, one shared state and one temporary home, made once for the suite,
// so the endpoint in `ipc` carries over between tests and each test that reads it resets it first.
class AppCommandsInPage : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    home_ = new test_support::TempHome();
    shared_ = new app::SharedRef(std::make_shared<app::Shared>());
    HarnessOptions options;
    options.assets = {{"/index.html", kTestPage}};
    options.command_handler = app::dispatch_command;
    // The lambda holds a copy of the shared reference, so the state the commands see is the one
    // the tests lock through `shared_`, as the endpoint tests rely on.
    options.configure = [shared = *shared_](host::Builder& builder) { builder.manage<app::Shared>(shared); };
    harness_ = new PageHarness(std::move(options));
  }
  // Deleted in reverse order of creation: the harness, which manages the shared state, goes before
  // it.
  static void TearDownTestSuite() {
    delete harness_;
    delete shared_;
    delete home_;
  }
  void SetUp() override { ASSERT_EQ(harness_->start_error(), ""); }

  // Calls one command from the page with a detached invoke and gives {"ok", "value"|"error"}.
  static PageValue call(const std::string& command, const std::string& args_json = "{}") {
    // The command name goes in as JSON text, so any character in it stays part of a string;
    // `args_json` goes in as it is, as a JavaScript expression, which lets the cases pass numbers,
    // arrays and built objects.
    return harness_->run_js("const invoke = window.__HOST_BRIDGE__.invoke; return await invoke(" +
                            PageValue(command).dump() + ", " + args_json + ");");
  }

  static test_support::TempHome* home_;
  static app::SharedRef* shared_;
  static PageHarness* harness_;
};

test_support::TempHome* AppCommandsInPage::home_ = nullptr;
app::SharedRef* AppCommandsInPage::shared_ = nullptr;
PageHarness* AppCommandsInPage::harness_ = nullptr;

// The fresh home holds no settings file, so the answer is the built-in production server.
TEST_F(AppCommandsInPage, ActiveServerAnswers) {
  auto answer = call("active_server_cmd");
  EXPECT_EQ(answer, (PageValue{{"ok", true}, {"value", "https://bridge.corvella.com"}}));
}

TEST_F(AppCommandsInPage, GetIpcAnswersTheEndpointAfterTheEventThePageAlsoHears) {
  (*shared_)->locked([](app::SharedState& s) { s.ipc.reset(); });
  EXPECT_EQ(call("get_ipc"), (PageValue{{"ok", true}, {"value", nullptr}}));

  // The listener is registered, and awaited, before the event is sent, so the page cannot miss it.
  harness_->value_of(R"(
    window.heard = [];
    await window.__HOST_API__.event.listen("ipc-ready", (e) => window.heard.push(e.payload));
    return true;)");

  // A token with a quote and a newline shows that the endpoint crosses both the event payload and
  // the command answer unchanged.
  app::IpcInfo info{4242, "t\"ok\n"};
  // Stored and announced from another thread; the event reaches the page later, so the check below
  // polls for it.
  std::thread([&] {
    (*shared_)->locked([&](app::SharedState& s) { s.ipc = info; });
    (void)harness_->app().emit("ipc-ready", app::ipc_info_json(info));
  }).join();

  EXPECT_TRUE(wait_until([&] { return harness_->value_of("return window.heard.length;") == 1; }));
  PageValue endpoint{{"port", 4242}, {"token", "t\"ok\n"}};
  EXPECT_EQ(harness_->value_of("return window.heard[0];"), endpoint);
  EXPECT_EQ(call("get_ipc"), (PageValue{{"ok", true}, {"value", endpoint}}));
}

TEST_F(AppCommandsInPage, IpcCallReachesTheSidecarAndRejectsWithItsErrorText) {
  (*shared_)->locked([](app::SharedState& s) { s.ipc.reset(); });
  EXPECT_EQ(call("ipc_call", R"({"method":"GET","path":"/status","body":null})"),
            (PageValue{{"ok", false}, {"error", "sidecar not ready"}}));

  test_support::ScriptedServer sidecar;
  (*shared_)->locked([&](app::SharedState& s) { s.ipc = app::IpcInfo{sidecar.port(), "page-token"}; });
  sidecar.push_reply(test_support::ScriptedServer::json_reply(R"({"state":"online","server":"x"})"));
  EXPECT_EQ(call("ipc_call", R"({"method":"GET","path":"/status","body":null})"),
            (PageValue{{"ok", true}, {"value", {{"state", "online"}, {"server", "x"}}}}));
  ASSERT_EQ(sidecar.requests().size(), 1u);
  EXPECT_NE(sidecar.requests()[0].find("Authorization: Bearer page-token\r\n"), std::string::npos);

  // Two JSON values in one body: the reader stops at the second, column 4, and the call rejects
  // with the reader's text after "bad IPC response: ".
  sidecar.push_reply("HTTP/1.0 200 OK\r\n\r\n{} {}");
  EXPECT_EQ(call("ipc_call", R"({"method":"POST","path":"/pair","body":{"code":"12345678"}})"),
            (PageValue{{"ok", false}, {"error", "bad IPC response: trailing characters at line 1 column 4"}}));
  EXPECT_EQ(sidecar.requests().back().substr(sidecar.requests().back().find("\r\n\r\n") + 4), R"({"code":"12345678"})");
}

// What the page's call ends with, for calls with an empty name or arguments that are no object.
TEST_F(AppCommandsInPage, AnswersAndRejectionsWhateverTheArguments) {
  (*shared_)->locked([](app::SharedState& s) { s.ipc.reset(); });
  // A JavaScript expression that builds an object nested 200 levels deep; commands that take no
  // arguments answer the same with it.
  const std::string deep = "(() => { let v = {}; for (let i = 0; i < 200; ++i) v = { v }; return v; })()";
  const struct {
    std::string command, args;
    PageValue outcome;
  } cases[] = {
      {"", "{}", {{"ok", false}, {"error", "Command  not found"}}},
      {"", "5", {{"ok", false}, {"error", "Command  not found"}}},
      {"get_ipc", "5", {{"ok", true}, {"value", nullptr}}},
      {"get_ipc", "[1]", {{"ok", true}, {"value", nullptr}}},
      {"get_ipc", deep, {{"ok", true}, {"value", nullptr}}},
      {"active_server_cmd", "'text'", {{"ok", true}, {"value", "https://bridge.corvella.com"}}},
      {"active_server_cmd", deep, {{"ok", true}, {"value", "https://bridge.corvella.com"}}},
      {"ipc_call",
       "5",
       {{"ok", false}, {"error", "invalid arguments for command ipc_call: expected an object, got number `5`"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(call(c.command, c.args), c.outcome) << c.command << " " << c.args;
}

TEST_F(AppCommandsInPage, UnknownCommandsAndTheGate) {
  // An unknown name is set into the text, so the empty name above gives two spaces.
  EXPECT_EQ(call("nope"), (PageValue{{"ok", false}, {"error", "Command nope not found"}}));
  // Of the plugin commands, closing the window is refused with its name in the error, while
  // listening for an event is let through.
  auto close = call("plugin:window|close");
  EXPECT_EQ(close["ok"], false);
  EXPECT_NE(close["error"].get<std::string>().find("plugin:window|close"), std::string::npos);
  EXPECT_EQ(call("plugin:event|listen", R"({"event":"ipc-ready","handler":1})")["ok"], true);
}

}  // namespace
}  // namespace gtk_test
