// A server that stalls or trickles cannot hold an update exchange for ever, and clicks on "Check
// for Updates…" during a slow check do not pile up threads and connections.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/update_check.hpp"
#include "integration/updater/updater_fixture.hpp"
#include "support/fake_backend.hpp"

namespace updater_test {
namespace {

using namespace std::chrono_literals;
using host::updater::TransferLimits;
using util::Json;

// Short limits, each case turning on only the one it is about, so that which limit ends the
// exchange does not depend on the machine's speed. A zero window turns the floor off.
constexpr TransferLimits kTotalOnly{10s, 2s, 0, 0s};
constexpr TransferLimits kFloorOnly{10s, std::nullopt, 1000, 1s};

std::size_t count_entries(const char* folder) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder)) ++n;
  return n;
}
std::size_t threads() { return count_entries("/proc/self/task"); }
std::size_t descriptors() { return count_entries("/proc/self/fd"); }

class TransferLimitsTest : public UpdaterTest {
 protected:
  host::updater::Updater updater_with(const TransferLimits& manifest, const TransferLimits& package) const {
    auto s = settings();
    s.manifest_limits = manifest;
    s.package_limits = package;
    auto made = host::updater::Updater::create(s);
    if (!made) throw std::runtime_error(made.error());
    return std::move(made.value());
  }
  std::string timed_out(const std::string& path) const {
    return "error sending request for url (" + server_->url(path) + "): Timeout was reached: ";
  }
};

TEST_F(TransferLimitsTest, AStalledOrTricklingAnswerFailsAndAMovingOneArrives) {
  const std::string fresh = package("new");
  const std::string good = signature_of(fresh, "version:0.3.0", *key_);
  const std::string manifest =
      Json{{"version", "0.3.0"}, {"url", server_->url("/pkg.tar.gz")}, {"signature", good}}.dump();
  struct Case {
    const char* name;
    Json manifest_route;  // options of the manifest's route
    Json package_route;
    TransferLimits manifest_limits;
    TransferLimits package_limits;
    std::string error_start;  // empty: installed
    const char* error_part;
  } cases[] = {
      {"manifest trickling above the floor, past the total",
       {{"trickle", {1, 0.1}}},
       Json::object(),
       kTotalOnly,
       kTotalOnly,
       timed_out("/orvane/latest.json"),
       "Operation timed out after"},
      {"manifest stalled after its headers",
       {{"trickle", {0, 0.1}}},
       Json::object(),
       kFloorOnly,
       kFloorOnly,
       timed_out("/orvane/latest.json"),
       "Operation too slow"},
      {"package trickling below the floor",
       Json::object(),
       {{"trickle", {1, 0.1}}},
       kFloorOnly,
       kFloorOnly,
       timed_out("/pkg.tar.gz"),
       "Operation too slow"},
      {"package slow but well above the floor",
       Json::object(),
       {{"trickle", {256, 0.05}}},
       kFloorOnly,
       {10s, std::nullopt, 100, 2s},
       "",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(bundle_ / "Contents/MacOS/corvella-quillet", std::ios::trunc) << "old";
    server_->set_routes(Json::object());
    server_->serve("/orvane/latest.json", 200, manifest, c.manifest_route);
    server_->serve("/pkg.tar.gz", 200, fresh, c.package_route);
    auto u = updater_with(c.manifest_limits, c.package_limits);
    auto checked = u.check();
    std::string error;
    if (!checked) {
      error = checked.error();
    } else {
      ASSERT_TRUE(checked.value());
      auto installed = u.download_and_install(*checked.value(), nullptr, nullptr);
      if (!installed) error = installed.error();
    }
    EXPECT_TRUE(error.starts_with(c.error_start)) << error;
    EXPECT_NE(error.find(c.error_part), std::string::npos) << error;
    EXPECT_EQ(error.empty(), c.error_start.empty()) << error;
    EXPECT_EQ(installed_executable(), c.error_start.empty() ? "new" : "old");
  }
}

// Fifteen clicks while the start-up check waits on a server that trickles its answer: the one
// running check ends at its deadline with "check failed", every other task says at once that a
// check is running, and no thread or descriptor is left behind.
TEST_F(TransferLimitsTest, ChecksDuringASlowCheckLeaveNoThreadsOrDescriptorsBehind) {
  // Some kilobytes at ten bytes a second: minutes, were there no deadline.
  server_->serve("/orvane/latest.json", 200, Json{{"version", "0.3.0"}, {"notes", std::string(4096, 'n')}}.dump(),
                 {{"trickle", {1, 0.1}}});
  auto ctx = test_support::test_context();
  ctx.package_info.version = *context::parse_version("0.2.0");
  ctx.config.plugins["updater"] = {{"endpoints", {server_->url("/orvane/latest.json")}},
                                   {"pubkey", key_->public_key_setting()}};
  auto built = host::Builder().build(std::move(ctx), std::make_unique<test_support::FakeBackend>());
  ASSERT_TRUE(built.ok()) << built.error();
  host::AppHandle app = built.value();

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> lines;
  app::UpdateTaskSlot slot;
  app::UpdateTaskIo io;
  io.create_updater = [this](host::App&) -> host::Result<host::updater::Updater> {
    auto s = settings();
    // Long enough that every click lands while the first check still waits, on any machine.
    s.manifest_limits = {10s, 5s, 0, 0s};
    return host::updater::Updater::create(std::move(s));
  };
  io.write_line = [&](std::string_view line) {
    std::lock_guard lock(mutex);
    lines.emplace_back(line);
    changed.notify_all();
  };
  io.restart = [](host::App&, host::RestartHooks) { return host::Result<void>(); };
  io.slot = &slot;

  const std::size_t threads_before = threads();
  const std::size_t descriptors_before = descriptors();
  constexpr int kChecks = 15;
  // Started like the application starts them: a detached task each, nothing waits for it.
  app->spawn([&] { app::run_update_task(*app, io); });
  for (int i = 0; i < 600 && server_->requests().empty(); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_EQ(server_->requests().size(), 1u) << "the first check never asked";
  for (int i = 1; i < kChecks; ++i) app->spawn([&] { app::run_update_task(*app, io); });

  {
    std::unique_lock lock(mutex);
    // Far past the check's own deadline: only a check without one runs into this.
    ASSERT_TRUE(changed.wait_for(lock, 120s, [&] { return lines.size() == kChecks; }))
        << lines.size() << " of " << kChecks << " checks ended";
  }
  const std::string refused = "[updater] check failed: " + std::string(app::kCheckAlreadyRunning);
  const std::string deadline_line = "[updater] check failed: " + timed_out("/orvane/latest.json");
  std::size_t refusals = 0, timeouts = 0;
  for (const auto& line : lines) {
    refusals += line == refused;
    timeouts += line.starts_with(deadline_line);
  }
  EXPECT_EQ(refusals, kChecks - 1u);
  EXPECT_EQ(timeouts, 1u);
  EXPECT_EQ(server_->requests().size(), 1u);
  // The detached tasks return right after their line.
  for (int i = 0; i < 600 && threads() > threads_before; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(threads(), threads_before);
  EXPECT_EQ(descriptors(), descriptors_before);

  // The slot is free again: the next click checks.
  server_->clear_requests();
  server_->serve("/orvane/latest.json", 200,
                 Json{{"version", "0.2.0"}, {"url", server_->url("/pkg.tar.gz")}, {"signature", "s"}}.dump());
  app::run_update_task(*app, io);
  EXPECT_EQ(lines.back(), "[updater] up to date");
}

}  // namespace
}  // namespace updater_test
