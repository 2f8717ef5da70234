// The setup hook on the host's test double: menu layout and marks, the tray icon, hide-on-close,
// what set-up starts, and the first-run display of the window.

#include "app/setup.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <thread>

#include "host/login/launch_at_login.hpp"
#include "invoke.hpp"
#include "support/scripted_server.hpp"
#include "support/temp_home.hpp"
#include "support/wait_until.hpp"

namespace {

using host::MenuItem;

// What set-up started. Each stub lets go of what it was given, then counts itself under the lock
// as its last step, so a test that has seen the count under the lock may end.
struct Started {
  // Each counter counts the calls of one stub that recording() builds; they are written and read
  // only under `mutex`, as are the stored `items`.
  int sidecars = 0;
  int update_checks = 0;
  int status_threads = 0;
  // The items the status stub was handed, kept so a test can check that they are the very items in
  // the tray's menu.
  app::StatusItems items;
  std::mutex mutex;
  std::condition_variable changed;

  // Takes a pointer to one of the int counters, so one method serves all three; for example
  // count(&Started::sidecars).
  int count(const int Started::*which) {
    std::lock_guard lock(mutex);
    return this->*which;
  }
  // Waits, under the lock, until `done` holds; false after 10 s without.
  bool wait_until(const std::function<bool()>& done) {
    // wait_for with a predicate tests `done` under the lock before each wait and after each
    // wakeup, so a condition already met returns true at once; after 10 s it returns the
    // predicate's last value.
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(10), done);
  }
  // The count changes and the waiters are woken under the same lock, so a waiter cannot test
  // `done` between the two and then sleep through the change.
  void add(int Started::*which) {
    std::lock_guard lock(mutex);
    ++(this->*which);
    changed.notify_all();
  }
};

// The three stubs stand in for spawning the sidecar, the update check and the status thread, so
// nothing real starts; they hold `started` by reference, which is why TearDown waits for their
// counts before the fixture goes away.
app::SetupServices recording(Started& started) {
  return app::SetupServices{
      [&](host::AppHandle, app::SharedRef) { started.add(&Started::sidecars); },
      [&](host::AppHandle app) {
        app.reset();
        started.add(&Started::update_checks);
      },
      [&](app::SharedRef shared, app::StatusItems items) {
        shared.reset();
        std::lock_guard lock(started.mutex);
        started.items = std::move(items);
        ++started.status_threads;
        started.changed.notify_all();
      },
  };
}

class Setup : public ::testing::Test {
 protected:
  // Every app made here manages the fixture's one `shared` and has the launch-at-login plugin,
  // whose state the tray's "Launch at login" check reflects.
  test_support::FakeApp make_app() {
    auto builder = app_test::app_builder(shared);
    builder.plugin(std::make_unique<host::LaunchAtLoginPlugin>());
    return test_support::make_fake_app(std::move(builder));
  }
  util::Result<void> run_setup(test_support::FakeApp& fake) {
    util::Result<void> result;
    // on_main runs the lambda on the main thread and returns once it has, so `result` is set when
    // read below.
    fake.backend->on_main([&] { result = app::app_setup(shared, *fake.app, recording(started)); });
    // Only a successful set-up starts the update task and the status thread, so only those are
    // counted for TearDown to wait on.
    if (result) ++completed_setups;
    return result;
  }
  // Set-up leaves the update task and the status thread running detached; the test ends only once
  // both have counted themselves, which is the last thing they do with anything of the test's.
  void TearDown() override {
    // With no successful set-up both sides are 0 and the wait returns at once.
    EXPECT_TRUE(started.wait_until(
        [&] { return started.update_checks == completed_setups && started.status_threads == completed_setups; }));
  }

  // Settings and login files live under this temporary home; as the first member it is destroyed
  // last.
  test_support::TempHome home;
  app::SharedRef shared = std::make_shared<app::Shared>();
  Started started;
  int completed_setups = 0;
};

// The expected shape of one top-level menu item.
struct Row {
  MenuItem::Kind kind;
  std::string id;
  std::string text;
  bool enabled;
};

TEST_F(Setup, BuildsTheTrayMenuAndStartsEverything) {
  auto fake = make_app();
  ASSERT_TRUE(run_setup(fake));

  auto tray = fake.backend->tray();
  ASSERT_NE(tray, nullptr);
  EXPECT_EQ(tray->spec().id, "main");
  EXPECT_TRUE(tray->spec().icon_is_template);
  EXPECT_TRUE(tray->spec().menu_on_left_click);
  EXPECT_TRUE(fake.backend->accessory_policy());

  // Nine rows in order; only the status row is disabled, and the two separators have empty id and
  // text.
  const std::vector<Row> expected = {
      {MenuItem::Kind::Item, "status", "Quillet: starting\u2026", false},
      {MenuItem::Kind::Separator, "", "", true},
      {MenuItem::Kind::Item, "open", "Open setup\u2026", true},
      {MenuItem::Kind::Item, "scan", "Scan for printers now", true},
      {MenuItem::Kind::Submenu, "submenu-1", "Server", true},
      {MenuItem::Kind::Check, "launch_login", "Launch at login", true},
      {MenuItem::Kind::Item, "check_updates", "Check for Updates\u2026", true},
      {MenuItem::Kind::Separator, "", "", true},
      {MenuItem::Kind::Item, "quit", "Quit (stops printing)", true},
  };
  auto items = tray->spec().menu->items();
  ASSERT_EQ(items.size(), expected.size());
  // The index is streamed into each failure so a mismatch names its row.
  for (std::size_t i = 0; i < items.size(); ++i) {
    EXPECT_EQ(items[i]->kind(), expected[i].kind) << i;
    EXPECT_EQ(items[i]->id(), expected[i].id) << i;
    EXPECT_EQ(items[i]->text(), expected[i].text) << i;
    EXPECT_EQ(items[i]->is_enabled(), expected[i].enabled) << i;
  }
  // Row 4 is the "Server" submenu; its three children are the check items the status thread later
  // marks.
  auto servers = items[4]->children();
  ASSERT_EQ(servers.size(), 3u);
  const char* ids[] = {"server_production", "server_staging", "server_local"};
  const char* texts[] = {"Production", "Staging", "Local"};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(servers[i]->kind(), MenuItem::Kind::Check);
    EXPECT_EQ(servers[i]->id(), ids[i]);
    EXPECT_EQ(servers[i]->text(), texts[i]);
  }

  // Read without waiting: the spawn stub is expected to have run before app_setup returned on the
  // main thread.
  EXPECT_EQ(started.count(&Started::sidecars), 1);
  // The update task and the status thread run detached, so their counts must be waited for.
  ASSERT_TRUE(started.wait_until([&] { return started.update_checks == 1 && started.status_threads == 1; }));
  // The lock guards `items`, which the status stub wrote under it; it is released when the test
  // body ends, before TearDown locks again.
  std::lock_guard lock(started.mutex);
  EXPECT_EQ(started.items.status, items[0]);
  EXPECT_EQ(started.items.production, servers[0]);
  EXPECT_EQ(started.items.staging, servers[1]);
  EXPECT_EQ(started.items.local, servers[2]);
}

// The status thread set-up starts asks the sidecar only after its first full pause: the status line
// says "Quillet: starting…" for 3 seconds, although the sidecar could answer at once.
TEST_F(Setup, StatusLineSaysStartingThroughTheFirstPause) {
  using namespace std::chrono_literals;
  using Clock = std::chrono::steady_clock;
  // A scripted server plays the sidecar and answers every request with the online state.
  test_support::ScriptedServer sidecar;
  sidecar.set_default_reply(test_support::ScriptedServer::json_reply(R"({"state":"online"})"));
  std::atomic<bool> polling_ended{false};
  // The real services with three replaced: spawning only publishes the server's port and a token,
  // the update check does nothing, and the real status poll is wrapped to report when it returns.
  app::SetupServices services = app::SetupServices::real();
  services.spawn_sidecar = [&](host::AppHandle, app::SharedRef s) {
    s->locked([&](app::SharedState& state) { state.ipc = app::IpcInfo{sidecar.port(), "tok"}; });
  };
  services.check_for_updates = [](host::AppHandle) {};
  services.poll_status = [real = services.poll_status, &polling_ended](app::SharedRef s, app::StatusItems items) {
    real(std::move(s), std::move(items));
    polling_ended = true;
  };

  auto fake = make_app();
  // The clock starts before set-up, so `at` overstates how long the status thread has run; a
  // sample under 2900 ms is surely inside its first 3 s pause.
  const auto started = Clock::now();
  util::Result<void> result;
  // Set-up is run directly, not through run_setup, so completed_setups stays 0 and TearDown waits
  // for nothing; the local `started` hides the fixture's member.
  fake.backend->on_main([&] { result = app::app_setup(shared, *fake.app, services); });
  ASSERT_TRUE(result);
  auto status = fake.backend->tray()->spec().menu->items()[0];

  // Sampled until just before the pause can have ended; a sample counts only when it was read
  // before then.
  int samples = 0;
  // The text is read before the time is taken: a read at 2890 ms counts, while one whose time
  // reads 2900 ms or more ends the loop uncounted.
  for (auto at = Clock::duration::zero(); at < 2900ms; std::this_thread::sleep_for(20ms)) {
    const std::string text = status->text();
    at = Clock::now() - started;
    if (at >= 2900ms) break;
    ++samples;
    ASSERT_EQ(text, "Quillet: starting\u2026")
        << std::chrono::duration_cast<std::chrono::milliseconds>(at).count() << " ms after set-up began";
  }
  // At least one sample must have been taken, or the check above proved nothing.
  EXPECT_GT(samples, 0);
  // No request reached the sidecar during the pause.
  EXPECT_TRUE(sidecar.requests().empty());
  EXPECT_TRUE(test_support::wait_until([&] { return status->text() == "Quillet: \u25CF Connected"; }, 5s));

  // Setting `quitting` ends the real poll loop; waiting for `polling_ended` keeps the test from
  // ending while it still runs against the scripted server.
  shared->locked([](app::SharedState& s) { s.quitting = true; });
  EXPECT_TRUE(test_support::wait_until([&] { return polling_ended.load(); }, 5s));
}

// With no `config` no settings file is written; `name` names the case in test output and in its
// generated test name.
struct MarksCase {
  const char* name;
  std::optional<std::string> config;
  bool production, staging, local;
  bool window_shown;
};

// Lets the test framework print a case by its name.
void PrintTo(const MarksCase& c, std::ostream* os) { *os << c.name; }

// Inherits Setup, so each case also waits in TearDown for what its set-up started.
class SetupMarks : public Setup, public ::testing::WithParamInterface<MarksCase> {};

TEST_P(SetupMarks, FollowTheSettingsFile) {
  const MarksCase& c = GetParam();
  if (c.config) home.write_config(*c.config);
  auto fake = make_app();
  ASSERT_TRUE(run_setup(fake));
  auto servers = fake.backend->tray()->spec().menu->items()[4]->children();
  EXPECT_EQ(servers[0]->is_checked(), c.production);
  EXPECT_EQ(servers[1]->is_checked(), c.staging);
  EXPECT_EQ(servers[2]->is_checked(), c.local);
  // The window is shown, and focused exactly once, only in the cases that expect it; for example
  // "PairedLocal" stays hidden.
  EXPECT_EQ(fake.backend->window("main")->is_visible(), c.window_shown);
  EXPECT_EQ(fake.backend->window("main")->focus_count(), c.window_shown ? 1 : 0);
}

// Per the table: with no settings file or an unreadable one, Production is marked and the window
// shown; "StagingWithSlash" marks nothing and shows the window, while "Staging" with a bridge id
// marks Staging and stays hidden.
INSTANTIATE_TEST_SUITE_P(
    Table, SetupMarks,
    ::testing::Values(MarksCase{"NoDataFolder", std::nullopt, true, false, false, true},
                      MarksCase{"PairedLocal", R"({"bridgeId":"b1","server":"http://localhost:3000"})", false, false,
                                true, false},
                      MarksCase{"StagingWithSlash", R"({"server":"https://bridge.staging.corvella.com/"})", false,
                                false, false, true},
                      MarksCase{"Staging", R"({"bridgeId":"b","server":"https://bridge.staging.corvella.com"})", false,
                                true, false, false},
                      MarksCase{"Unreadable", "not json", true, false, false, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Setup, LaunchAtLoginMarkFollowsTheLoginFile) {
  std::filesystem::path file;
  {
    auto fake = make_app();
    ASSERT_TRUE(run_setup(fake));
    EXPECT_FALSE(fake.backend->tray()->spec().menu->items()[5]->is_checked());
    file = fake.app->plugin<host::LoginItemPlugin>()->file();
  }
  // The file must lie inside the temporary home, so the write below stays within it.
  ASSERT_TRUE(file.string().starts_with(home.path().string() + "/")) << file;
  std::filesystem::create_directories(file.parent_path());
  // Only the file's existence matters, not its content.
  std::ofstream(file) << "x";
  auto fake = make_app();
  // A second successful set-up, so TearDown waits for two update checks and two status threads.
  ASSERT_TRUE(run_setup(fake));
  EXPECT_TRUE(fake.backend->tray()->spec().menu->items()[5]->is_checked());
}

TEST_F(Setup, CloseRequestOnlyHidesTheWindow) {
  auto fake = make_app();
  ASSERT_TRUE(run_setup(fake));
  auto window = fake.backend->window("main");
  ASSERT_TRUE(window->is_visible());
  // The request returns true, and the window stays registered but hidden; exactly one close
  // handler was installed by set-up.
  EXPECT_TRUE(window->send_close_request());
  EXPECT_FALSE(window->is_visible());
  EXPECT_EQ(window->handler_count(), 1u);
}

TEST_F(Setup, WithoutAWindowSetUpStillSucceeds) {
  auto fake = make_app();
  fake.backend->remove_window("main");
  EXPECT_TRUE(run_setup(fake));
  EXPECT_EQ(started.count(&Started::sidecars), 1);
}

TEST_F(Setup, AFailedMenuStepStopsSetUpBeforeAnythingStarts) {
  // The backend lets `allowed` menu builds succeed and fails the rest, so failure is tried from
  // the first build onward.
  for (int allowed : {0, 3, 8, 12}) {
    auto fake = make_app();
    fake.backend->fail_menu_builds_after(allowed);
    auto result = run_setup(fake);
    ASSERT_FALSE(result) << allowed;
    EXPECT_EQ(result.error(), "menu toolkit failure");
    EXPECT_EQ(fake.backend->tray(), nullptr);
    EXPECT_FALSE(fake.backend->window("main")->is_visible());
  }
  // Checked after all four runs: no failing set-up started anything.
  EXPECT_EQ(started.count(&Started::sidecars), 0);
  EXPECT_EQ(started.count(&Started::update_checks), 0);
  EXPECT_EQ(started.count(&Started::status_threads), 0);
}

}  // namespace
