// The page's commands through the host's gate, against a scripted sidecar.

#include <gtest/gtest.h>

#include "app/loopback/client.hpp"
#include "invoke.hpp"
#include "support/scripted_server.hpp"
#include "support/stalled_peer.hpp"
#include "support/temp_home.hpp"
#include "util/os_error.hpp"

namespace {

using app_test::invoke;
using util::Json;

// Fixture members are built in declaration order, so shared exists before fake is built from it;
// connect publishes the scripted server's port with token "tok", and last_request gives the newest
// raw request or an empty string.
class PageCommands : public ::testing::Test {
 protected:
  void connect() {
    shared->locked([&](app::SharedState& s) { s.ipc = app::IpcInfo{server.port(), "tok"}; });
  }
  std::string last_request() {
    auto all = server.requests();
    return all.empty() ? std::string() : all.back();
  }

  test_support::TempHome home;
  test_support::ScriptedServer server;
  app::SharedRef shared = std::make_shared<app::Shared>();
  test_support::FakeApp fake = test_support::make_fake_app(app_test::app_builder(shared));
};

// get_ipc reads the shared state on each call: null before connect, the port and token after it,
// null again once ipc is reset.
TEST_F(PageCommands, GetIpcFollowsTheSharedEndpoint) {
  EXPECT_EQ(invoke(fake, "get_ipc").json, "null");
  connect();
  auto answer = invoke(fake, "get_ipc");
  EXPECT_TRUE(answer.ok);
  EXPECT_EQ(answer.json, "{\"port\":" + std::to_string(server.port()) + ",\"token\":\"tok\"}");
  shared->locked([](app::SharedState& s) { s.ipc.reset(); });
  EXPECT_EQ(invoke(fake, "get_ipc").json, "null");
}

// Without a settings file the default server is answered; after write_config the next call
// reflects the file.
TEST_F(PageCommands, ActiveServerFollowsTheSettingsFile) {
  EXPECT_EQ(invoke(fake, "active_server_cmd").json, "\"https://bridge.corvella.com\"");
  home.write_config(R"({"server":"http://localhost:3000"})");
  EXPECT_EQ(invoke(fake, "active_server_cmd").json, "\"http://localhost:3000\"");
}

struct BodyCase {
  const char* name;
  const char* args;           // the page's argument object
  const char* expected_body;  // what follows the blank line of the request
};

// Lets GoogleTest print a case by its name instead of its bytes.
void PrintTo(const BodyCase& c, std::ostream* os) { *os << c.name; }

class IpcCallBody : public PageCommands, public ::testing::WithParamInterface<BodyCase> {};

// Content-Length must equal the body's size, and the text after the first blank line must be
// exactly the expected body.
TEST_P(IpcCallBody, SendsTheBodyAsGiven) {
  connect();
  server.push_reply(test_support::ScriptedServer::json_reply(R"({"ok":true})"));
  auto answer = invoke(fake, "ipc_call", Json::parse(GetParam().args));
  ASSERT_TRUE(answer.ok) << answer.json;
  EXPECT_EQ(answer.json, R"({"ok":true})");
  std::string request = last_request();
  std::string body = GetParam().expected_body;
  EXPECT_NE(request.find("Content-Length: " + std::to_string(body.size()) + "\r\n"), std::string::npos) << request;
  EXPECT_EQ(request.substr(request.find("\r\n\r\n") + 4), body);
}

// Only a missing or null body sends nothing; false, 0 and "" are sent as JSON, so an empty string
// goes as the two bytes "" with Content-Length 2; each case's name becomes the test's suffix.
INSTANTIATE_TEST_SUITE_P(
    Table, IpcCallBody,
    ::testing::Values(BodyCase{"Missing", R"({"method":"GET","path":"/status"})", ""},
                      BodyCase{"Null", R"({"method":"GET","path":"/status","body":null})", ""},
                      BodyCase{"False", R"({"method":"POST","path":"/x","body":false})", "false"},
                      BodyCase{"Zero", R"({"method":"POST","path":"/x","body":0})", "0"},
                      BodyCase{"EmptyString", R"({"method":"POST","path":"/x","body":""})", "\"\""},
                      BodyCase{"Object", R"({"method":"POST","path":"/pair","body":{"code":"12345678"}})",
                               R"({"code":"12345678"})"}),
    [](const auto& info) { return std::string(info.param.name); });

// A method that is missing or not a string, or a path that is missing or null, rejects with the
// field and the command named, and the server sees no request.
TEST_F(PageCommands, ArgumentErrorsRejectWithoutContactingTheSidecar) {
  connect();
  struct Case {
    const char* args;
    const char* names;
  } cases[] = {{R"({"method":5,"path":"/status"})", "`method`"},
               {R"({"path":"/status"})", "`method`"},
               {R"({"method":"GET"})", "`path`"},
               {R"({"method":"GET","path":null})", "`path`"}};
  for (const auto& c : cases) {
    auto answer = invoke(fake, "ipc_call", Json::parse(c.args));
    EXPECT_FALSE(answer.ok) << c.args;
    EXPECT_NE(answer.json.find(c.names), std::string::npos) << answer.json;
    EXPECT_NE(answer.json.find("ipc_call"), std::string::npos) << answer.json;
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(PageCommands, IpcCallAnswersAndRejections) {
  // Before any handshake.
  auto not_ready = invoke(fake, "ipc_call", Json::parse(R"({"method":"GET","path":"/status"})"));
  EXPECT_FALSE(not_ready.ok);
  EXPECT_EQ(not_ready.json, "\"sidecar not ready\"");

  connect();
  // An error status with a JSON body is the sidecar's answer, not a failure.
  server.push_reply(test_support::ScriptedServer::json_reply(R"({"error":"That code is not valid"})", 401));
  auto refused = invoke(fake, "ipc_call", Json::parse(R"({"method":"POST","path":"/pair","body":{"code":"1"}})"));
  EXPECT_TRUE(refused.ok);
  EXPECT_EQ(refused.json, R"({"error":"That code is not valid"})");

  // A 200 with no body fails to parse at column 0, which rejects.
  server.push_reply("HTTP/1.0 200 OK\r\n\r\n");
  auto empty = invoke(fake, "ipc_call", Json::parse(R"({"method":"GET","path":"/status"})"));
  EXPECT_FALSE(empty.ok);
  EXPECT_EQ(empty.json, "\"bad IPC response: EOF while parsing a value at line 1 column 0\"");
}

// Answers that once ended the whole process (an escaping exception, or a stack overflow while the
// answer was written back for the page) are rejections like any other bad answer.
TEST_F(PageCommands, IpcCallRejectsHostileAnswers) {
  connect();
  // 1e400 overflows a double; after the NUL at column 23 a second object follows the 22-character
  // first one; the byte-order mark is not a value; column 129 is the first bracket past 128 levels
  // of nesting.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"state":1e400})", "bad IPC response: number out of range at line 1 column 14"},
      {"-1e400", "bad IPC response: number out of range at line 1 column 6"},
      {std::string(R"({"port":1,"token":"t"})") + '\0' + R"({"token":"x"})",
       "bad IPC response: trailing characters at line 1 column 23"},
      {"\xEF\xBB\xBF{}", "bad IPC response: expected value at line 1 column 1"},
      {std::string(200'000, '[') + std::string(200'000, ']'),
       "bad IPC response: recursion limit exceeded at line 1 column 129"},
  };
  for (const auto& [answer, error] : cases) {
    server.push_reply("HTTP/1.0 200 OK\r\n\r\n" + answer);
    auto result = invoke(fake, "ipc_call", Json::parse(R"({"method":"GET","path":"/status"})"));
    EXPECT_FALSE(result.ok) << error;
    EXPECT_EQ(result.json, util::json_quote(error));
  }
}

// Arguments the bridge could not hand over as an object: the two commands that take none answer
// anyway, ipc_call rejects with the reason and sends nothing.
TEST_F(PageCommands, UnusableArgumentsMatterOnlyToIpcCall) {
  connect();
  const std::string reason = "invalid arguments for command x: expected an object, got number `5`";
  const struct {
    const char* command;
    bool ok;
    std::string json;
  } cases[] = {
      {"get_ipc", true, "{\"port\":" + std::to_string(server.port()) + ",\"token\":\"tok\"}"},
      {"active_server_cmd", true, "\"https://bridge.corvella.com\""},
      {"ipc_call", false, util::json_quote(reason)},
  };
  for (const auto& c : cases) {
    // The bridge passes the reason instead of arguments: get_ipc and active_server_cmd answer as
    // usual, ipc_call rejects with that reason, and nothing is sent.
    auto answer = app_test::send(fake, c.command, Json::object(), true, reason).wait();
    ASSERT_TRUE(answer) << c.command;
    EXPECT_EQ(answer->ok, c.ok) << c.command;
    EXPECT_EQ(answer->json, c.json) << c.command;
  }
  EXPECT_TRUE(server.requests().empty());
}

// A sidecar that stops answering holds neither the main thread nor more than one status request:
// the call returns unanswered, other commands answer meanwhile, the page's next poll is refused at
// once, and quitting ends the call.
TEST_F(PageCommands, IpcCallBehindAStalledSidecar) {
  test_support::StalledPeer stalled;
  // The stalled peer takes the connection but never answers.
  shared->locked([&](app::SharedState& s) { s.ipc = app::IpcInfo{stalled.port(), "tok"}; });
  const Json status = Json::parse(R"({"method":"GET","path":"/status"})");

  auto first = app_test::send(fake, "ipc_call", status);
  EXPECT_FALSE(first.answered());
  EXPECT_TRUE(invoke(fake, "active_server_cmd").ok);
  // The second status call is refused at once, naming the request still pending, while the first
  // stays unanswered.
  auto again = app_test::send(fake, "ipc_call", status);
  ASSERT_TRUE(again.answered());
  EXPECT_EQ(again.wait()->json, "\"the sidecar has not answered the last GET /status yet\"");
  EXPECT_FALSE(first.answered());

  // Quitting cancels the pending call, which rejects with the system's text for ECANCELED.
  shared->quit_and_kill_sidecar();
  auto ended = first.wait();
  ASSERT_TRUE(ended);
  EXPECT_FALSE(ended->ok);
  EXPECT_EQ(ended->json, util::json_quote(util::os_error_text(ECANCELED)));
}

TEST_F(PageCommands, OtherNamesAreNotFound) {
  // Names must match exactly: a changed case, a trailing space, a prefix and the empty name are
  // all not found.
  for (const char* name : {"Get_ipc", "get_ipc ", "ipc", ""}) {
    auto answer = invoke(fake, name);
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.json, Json(std::string("Command ") + name + " not found").dump());
  }
}

TEST_F(PageCommands, GateAppliesToHostCommandsAndOrigins) {
  // The window close command is refused and the rejection names it, while listening for ipc-ready
  // passes.
  auto close = invoke(fake, "plugin:window|close");
  EXPECT_FALSE(close.ok);
  EXPECT_NE(close.json.find("plugin:window|close"), std::string::npos);
  EXPECT_TRUE(invoke(fake, "plugin:event|listen", Json::parse(R"({"event":"ipc-ready"})")).ok);

  // The program's own commands pass only for the application's own pages.
  auto foreign = invoke(fake, "get_ipc", Json::object(), /*own_origin=*/false);
  EXPECT_FALSE(foreign.ok);
  EXPECT_NE(foreign.json.find("get_ipc"), std::string::npos);
}

}  // namespace
