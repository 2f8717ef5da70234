// The status thread against a scripted sidecar, with a short pause.

#include <gtest/gtest.h>

#include <future>

#include "app/status.hpp"
#include "invoke.hpp"
#include "support/scripted_server.hpp"
#include "support/stalled_peer.hpp"
#include "support/wait_until.hpp"

namespace {

using namespace std::chrono_literals;
using test_support::wait_until;

// Each test gets four fresh menu items and a status thread polling with a 20 ms pause; the
// destructor sets `quitting` and joins before any member is destroyed, so the thread never
// outlives the items or the server.
class StatusThread : public ::testing::Test {
 protected:
  StatusThread() {
    // A placeholder text, so any change shows the thread has written the item; Production starts
    // checked.
    items.status = fake.backend->new_item("status", "(not yet polled)", false).value();
    items.production = fake.backend->new_check_item("server_production", "Production", true, true).value();
    items.staging = fake.backend->new_check_item("server_staging", "Staging", true, false).value();
    items.local = fake.backend->new_check_item("server_local", "Local", true, false).value();
    // Started last, once `items` is filled, since the thread is given them.
    thread = std::thread([this] { app::poll_status(shared, items, 20ms); });
  }
  ~StatusThread() override {
    shared->locked([](app::SharedState& s) { s.quitting = true; });
    thread.join();
  }
  // Declared first, the server is destroyed last.
  test_support::ScriptedServer server;
  app::SharedRef shared = std::make_shared<app::Shared>();
  test_support::FakeApp fake = test_support::make_fake_app();
  app::StatusItems items;
  std::thread thread;
};

TEST_F(StatusThread, FollowsTheSidecarAndFallsBackToStarting) {
  // No endpoint: the starting text, marks untouched.
  EXPECT_TRUE(wait_until([&] { return items.status->text() == "Quillet: starting\u2026"; }));

  server.set_default_reply(
      test_support::ScriptedServer::json_reply(R"({"state":"online","server":"http://localhost:3000"})"));
  // Publishing the port and token is what lets the thread begin asking the sidecar.
  shared->locked([&](app::SharedState& s) { s.ipc = app::IpcInfo{server.port(), "tok"}; });
  ASSERT_TRUE(wait_until([&] { return items.status->text() == "Quillet: \u25CF Connected"; }));
  // The answer's local server moves the mark to Local and clears Production.
  EXPECT_TRUE(wait_until([&] { return items.local->is_checked() && !items.production->is_checked(); }));
  EXPECT_FALSE(items.staging->is_checked());
  std::string request = server.requests().back();
  EXPECT_EQ(request.substr(0, request.find("\r\n")), "GET /status HTTP/1.0");
  EXPECT_NE(request.find("Authorization: Bearer tok\r\n"), std::string::npos);

  // A bad answer: starting again; the marks keep their last values.
  server.set_default_reply("HTTP/1.0 500 X\r\n\r\nnot json");
  ASSERT_TRUE(wait_until([&] { return items.status->text() == "Quillet: starting\u2026"; }));
  EXPECT_TRUE(items.local->is_checked());
  EXPECT_FALSE(items.production->is_checked());
}

TEST_F(StatusThread, HostileAnswersShowStartingAndTheThreadGoesOn) {
  const std::string kOnline = test_support::ScriptedServer::json_reply(R"({"state":"online"})");
  // Numbers beyond double range, a NUL byte inside the body, bytes before the opening brace, and
  // 200000 levels of nesting.
  const std::string hostile[] = {
      R"({"state":"online","n":1e400})",
      R"({"state":"online","n":-1e400})",
      std::string(R"({"state":"online"})") + '\0' + R"({"state":"stopped"})",
      "\xEF\xBB\xBF{\"state\":\"online\"}",
      R"({"state":"online","n":)" + std::string(200'000, '[') + std::string(200'000, ']') + "}",
  };
  shared->locked([&](app::SharedState& s) { s.ipc = app::IpcInfo{server.port(), "tok"}; });
  for (const auto& answer : hostile) {
    // Each round first restores "Connected", proving the thread still runs, so the return to the
    // starting text is caused by the hostile answer alone.
    server.set_default_reply(kOnline);
    ASSERT_TRUE(wait_until([&] { return items.status->text() == "Quillet: \u25CF Connected"; }));
    // A raw reply with no headers at all.
    server.set_default_reply("HTTP/1.0 200 OK\r\n\r\n" + answer);
    EXPECT_TRUE(wait_until([&] { return items.status->text() == "Quillet: starting\u2026"; })) << answer.substr(0, 40);
  }
}

TEST_F(StatusThread, StopsOnceQuitting) {
  server.set_default_reply(test_support::ScriptedServer::json_reply(R"({"state":"stopped"})"));
  shared->locked([&](app::SharedState& s) { s.ipc = app::IpcInfo{server.port(), "tok"}; });
  ASSERT_TRUE(wait_until([&] { return items.status->text() == "Quillet: \u25CF Stopped"; }));
  shared->locked([](app::SharedState& s) { s.quitting = true; });
  thread.join();
  // After the join, any further request would have come from a thread that should have ended; 100
  // ms is five pauses.
  std::size_t after = server.requests().size();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(server.requests().size(), after);
  // The destructor joins `thread`, which after the join above is no longer joinable.
  thread = std::thread([] {});  // the fixture joins one thread
}

// Quitting ends the thread at once wherever it is: in its pause, or waiting for a sidecar that
// accepted the request and never answers.
TEST(StatusThreadQuitting, EndsAtOnceInItsPauseOrInAStalledRequest) {
  for (bool stalled_request : {false, true}) {
    SCOPED_TRACE(stalled_request ? "in a stalled request" : "in its pause");
    test_support::FakeApp fake = test_support::make_fake_app();
    app::StatusItems items{fake.backend->new_item("status", "(not yet polled)", false).value(),
                           fake.backend->new_check_item("server_production", "Production", true, true).value(),
                           fake.backend->new_check_item("server_staging", "Staging", true, false).value(),
                           fake.backend->new_check_item("server_local", "Local", true, false).value()};
    auto shared = std::make_shared<app::Shared>();
    test_support::StalledPeer sidecar;
    if (stalled_request) shared->locked([&](app::SharedState& s) { s.ipc = app::IpcInfo{sidecar.port(), "tok"}; });
    // In the pause case 60 s leaves only quitting able to end the wait; in the stalled case 10 ms
    // lets the first request go out quickly.
    const auto pause = stalled_request ? 10ms : 60s;
    // The future's destructor also waits for the thread, so `items` and `shared` outlive it.
    auto thread = std::async(std::launch::async, [&] { app::poll_status(shared, items, pause); });
    if (stalled_request) {
      // The peer has taken the connection, so the thread is now waiting on an answer that never
      // comes.
      EXPECT_TRUE(sidecar.accept_one());
    }
    shared->quit_and_kill_sidecar();
    // Well before the pause, or the request's own time limit (5 s), could have ended it.
    EXPECT_EQ(thread.wait_for(3s), std::future_status::ready);
  }
}

}  // namespace
