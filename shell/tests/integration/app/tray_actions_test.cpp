// The tray menu's actions, on the host's test double with a scripted sidecar.

#include "app/tray_actions.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "app/lifecycle.hpp"
#include "app/loopback/background.hpp"
#include "host/login/launch_at_login.hpp"
#include "invoke.hpp"
#include "support/scripted_server.hpp"
#include "support/stalled_peer.hpp"
#include "support/temp_home.hpp"
#include "support/wait_until.hpp"

extern char** environ;

namespace {

// A long-running child standing in for the sidecar, held the way the supervisor holds it.
pid_t start_sleeper(app::Shared& shared) {
  int in[2];
  EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  char arg0[] = "sleep", arg1[] = "30";
  char* argv[] = {arg0, arg1, nullptr};
  pid_t pid = 0;
  EXPECT_EQ(posix_spawnp(&pid, "sleep", &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]);
  // No reaper: the test collects it itself.
  auto exit = std::make_shared<app::SidecarExit>(pid);
  shared.locked([&](app::SharedState& s) { s.child = std::make_unique<app::SidecarProcess>(exit, in[1]); });
  return pid;
}

class TrayActions : public ::testing::Test {
 protected:
  TrayActions() {
    auto builder = app_test::app_builder(shared);
    builder.plugin(std::make_unique<host::LaunchAtLoginPlugin>());
    fake = test_support::make_fake_app(std::move(builder));
    idle_shared_refs = shared.use_count();
  }
  void click(const std::string& id) {
    fake.backend->on_main([&] { app::handle_tray_menu(shared, *fake.app, host::MenuEvent{id}); });
  }
  void connect() {
    shared->locked([&](app::SharedState& s) { s.ipc = app::IpcInfo{server.port(), "tok"}; });
  }
  std::size_t in_flight() {
    return shared->locked([](app::SharedState& s) { return s.requests_in_flight.size(); });
  }
  // Every request thread has ended, and with it every action's completion: they hold `shared`.
  bool requests_ended() const { return shared.use_count() == idle_shared_refs; }
  int shows() { return fake.backend->window("main")->show_count(); }
  // The "channel" of each "/server" request the sidecar received, in order.
  std::vector<std::string> channels_received() {
    std::vector<std::string> channels;
    for (const std::string& request : server.requests())
      if (request.starts_with("POST /server "))
        channels.push_back(util::Json::parse(request.substr(request.find("\r\n\r\n") + 4)).at("channel"));
    return channels;
  }
  // Requests of the actions end before the test does: they hold the application.
  void TearDown() override {
    shared->quit_and_kill_sidecar();
    server.release_answers();
    EXPECT_TRUE(test_support::wait_until([&] { return in_flight() == 0 && requests_ended(); }));
  }

  test_support::TempHome home;
  test_support::ScriptedServer server;
  app::SharedRef shared = std::make_shared<app::Shared>();
  test_support::FakeApp fake;
  long idle_shared_refs = 0;
};

TEST_F(TrayActions, ServerItemsSendTheChannelAndShowTheWindow) {
  connect();
  const std::pair<const char*, const char*> cases[] = {
      {"server_production", "production"}, {"server_staging", "staging"}, {"server_local", "local"}};
  int clicks = 0;
  for (const auto& [id, channel] : cases) {
    click(id);
    ++clicks;
    ASSERT_EQ(server.wait_for_requests(clicks), static_cast<std::size_t>(clicks)) << id;
    std::string body = std::string("{\"channel\":\"") + channel + "\"}";
    std::string request = server.requests().back();
    EXPECT_EQ(request.substr(0, 34), "POST /server HTTP/1.0\r\nHost: 127.0");
    EXPECT_NE(request.find("Content-Length: " + std::to_string(body.size()) + "\r\n"), std::string::npos);
    EXPECT_EQ(request.substr(request.find("\r\n\r\n") + 4), body);
    EXPECT_TRUE(test_support::wait_until([&] { return fake.backend->window("main")->show_count() == clicks; })) << id;
  }
  EXPECT_EQ(server.requests().size(), 3u);
}

TEST_F(TrayActions, WithoutEndpointNothingIsSentButTheWindowOpens) {
  click("server_staging");
  click("scan");
  EXPECT_TRUE(server.requests().empty());
  EXPECT_TRUE(fake.backend->window("main")->is_visible());
}

TEST_F(TrayActions, ScanPostsWithoutBody) {
  connect();
  click("scan");
  ASSERT_EQ(server.wait_for_requests(1), 1u);
  std::string request = server.requests()[0];
  EXPECT_EQ(request.substr(0, request.find("\r\n")), "POST /scan HTTP/1.0");
  EXPECT_NE(request.find("Content-Length: 0\r\n"), std::string::npos);
  EXPECT_TRUE(test_support::wait_until([&] { return in_flight() == 0; }));
  EXPECT_FALSE(fake.backend->window("main")->is_visible());
}

// The menu goes on answering while the sidecar takes its time: the click returns with the request
// still in flight, and a second one for the same item waits behind it; no request holds the
// application, and quitting ends them all without showing the window.
TEST_F(TrayActions, AStalledSidecarDoesNotHoldTheMenu) {
  test_support::StalledPeer stalled;
  shared->locked([&](app::SharedState& s) { s.ipc = app::IpcInfo{stalled.port(), "tok"}; });
  const long app_refs = fake.app.use_count();
  click("scan");
  click("scan");
  click("server_staging");
  EXPECT_EQ(in_flight(), 2u);
  EXPECT_EQ(fake.app.use_count(), app_refs);
  click("open");
  EXPECT_TRUE(fake.backend->window("main")->is_visible());
  EXPECT_EQ(shows(), 1);
  shared->quit_and_kill_sidecar();
  EXPECT_TRUE(test_support::wait_until([&] { return in_flight() == 0 && requests_ended(); }));
  // The switch ended because the application quits: nothing more to show.
  EXPECT_EQ(shows(), 1);
}

// Choices made while a switch is on its way: the sidecar hears the one in flight and then only
// the last one, and the window shows once, when the last has ended.
TEST_F(TrayActions, TheLastServerChoiceWins) {
  connect();
  server.hold_answers();
  click("server_staging");
  ASSERT_EQ(server.wait_for_requests(1), 1u);
  click("server_production");
  click("server_local");
  EXPECT_EQ(shows(), 0);
  server.release_answers();
  EXPECT_TRUE(
      test_support::wait_until([&] { return server.requests().size() == 2 && in_flight() == 0 && requests_ended(); }));
  EXPECT_EQ(channels_received(), (std::vector<std::string>{"staging", "local"}));
  EXPECT_EQ(shows(), 1);
}

// Quit while a switch is in flight and another waits: the waiting one is never sent, and the
// window does not show.
TEST_F(TrayActions, QuittingDropsTheWaitingChoiceAndShowsNothing) {
  connect();
  server.hold_answers();
  click("server_staging");
  ASSERT_EQ(server.wait_for_requests(1), 1u);
  click("server_local");
  shared->quit_and_kill_sidecar();
  EXPECT_TRUE(test_support::wait_until([&] { return in_flight() == 0 && requests_ended(); }));
  server.release_answers();
  EXPECT_EQ(channels_received(), (std::vector<std::string>{"staging"}));
  EXPECT_EQ(shows(), 0);
}

// With every place in flight taken by the page's requests, the user's actions wait for one
// instead of being refused, and go out as soon as one is free.
TEST_F(TrayActions, ActionsWaitForAPlaceWhenTheBoundIsReached) {
  connect();
  server.hold_answers();
  std::vector<std::string> refusals;
  std::mutex refusals_mutex;
  for (std::size_t i = 0; i < app::kMaxRequestsInFlight; ++i)
    app::ipc_request_in_background(shared, "GET", "/page/" + std::to_string(i), std::nullopt,
                                   [&](util::Result<util::Json> outcome) {
                                     std::lock_guard lock(refusals_mutex);
                                     if (!outcome) refusals.push_back(outcome.error());
                                   });
  ASSERT_EQ(server.wait_for_requests(1), 1u);
  ASSERT_EQ(in_flight(), app::kMaxRequestsInFlight);
  click("scan");
  click("server_local");
  EXPECT_EQ(shows(), 0);
  server.release_answers();
  EXPECT_TRUE(test_support::wait_until([&] {
    return server.requests().size() == app::kMaxRequestsInFlight + 2 && in_flight() == 0 && requests_ended();
  }));
  EXPECT_EQ(channels_received(), (std::vector<std::string>{"local"}));
  std::size_t scans = 0;
  for (const std::string& request : server.requests()) scans += request.starts_with("POST /scan ") ? 1 : 0;
  EXPECT_EQ(scans, 1u);
  EXPECT_EQ(shows(), 1);
  std::lock_guard lock(refusals_mutex);
  EXPECT_TRUE(refusals.empty()) << refusals.front();
}

TEST_F(TrayActions, OpenShowsAndFocuses) {
  click("open");
  EXPECT_TRUE(fake.backend->window("main")->is_visible());
  EXPECT_EQ(fake.backend->window("main")->focus_count(), 1);
}

TEST_F(TrayActions, LaunchAtLoginTogglesTheLoginFile) {
  auto* service = fake.app->plugin<host::LoginItemPlugin>();
  ASSERT_NE(service, nullptr);
  const auto file = service->file();
  ASSERT_TRUE(file.string().starts_with(home.path().string() + "/")) << file;
  // The folder above the file's own is the user's (Library, .config); the file's folder is made.
  std::filesystem::create_directories(file.parent_path().parent_path());
  ASSERT_FALSE(std::filesystem::exists(file.parent_path()));
  click("launch_login");
  EXPECT_TRUE(std::filesystem::exists(file));
  click("launch_login");
  EXPECT_FALSE(std::filesystem::exists(file));
  click("launch_login");
  EXPECT_TRUE(std::filesystem::exists(file));
}

TEST_F(TrayActions, UnknownIdsDoNothing) {
  connect();
  for (const char* id : {"status", "Quit", "quit ", "", "server_"}) click(id);
  EXPECT_TRUE(server.requests().empty());
  EXPECT_FALSE(fake.backend->window("main")->is_visible());
  EXPECT_FALSE(shared->quitting());
}

TEST_F(TrayActions, QuitKillsTheSidecarOnceAndEndsTheLoopWithZero) {
  std::vector<host::RunEventKind> events;
  std::promise<void> ready;
  auto loop = std::async(std::launch::async, [&] {
    return fake.app->run_until_exit([&](host::App& a, const host::RunEvent& e) {
      events.push_back(e.kind);
      if (e.kind == host::RunEventKind::Ready) ready.set_value();
      app::on_run_event(*shared, a, e);
    });
  });
  ready.get_future().wait();
  pid_t pid = start_sleeper(*shared);

  click("quit");
  EXPECT_TRUE(shared->quitting());
  EXPECT_FALSE(shared->locked([](app::SharedState& s) { return s.child != nullptr; }));

  ASSERT_EQ(loop.get(), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  EXPECT_EQ(events, (std::vector<host::RunEventKind>{host::RunEventKind::Ready, host::RunEventKind::ExitRequested,
                                                     host::RunEventKind::Exit}));
}

TEST_F(TrayActions, ExitEventKillsAHeldSidecarAndOnlySetsQuittingOtherwise) {
  pid_t pid = start_sleeper(*shared);
  app::on_run_event(*shared, *fake.app, host::RunEvent{host::RunEventKind::ExitRequested, 0});
  EXPECT_FALSE(shared->quitting());
  app::on_run_event(*shared, *fake.app, host::RunEvent{host::RunEventKind::Exit, 0});
  EXPECT_TRUE(shared->quitting());
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  // A second exit event finds nothing to kill.
  app::on_run_event(*shared, *fake.app, host::RunEvent{host::RunEventKind::Exit, 0});
  EXPECT_TRUE(shared->quitting());
}

TEST_F(TrayActions, SecondStartShowsTheWindowFromAWorkerThread) {
  std::thread([&] { app::on_second_instance(*fake.app, {"/x/corvella-quillet", "--flag"}, "/elsewhere"); }).join();
  EXPECT_TRUE(fake.backend->window("main")->is_visible());
  fake.backend->remove_window("main");
  app::show_main_window(*fake.app);  // no window: nothing happens
}

}  // namespace
