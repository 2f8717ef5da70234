// Loopback requests for the main thread: run in the background, bounded in number, one per
// method and path, refused at once beyond that, and ended at once by quitting.

#include "app/loopback/background.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "one_shot_server.hpp"
#include "support/stalled_peer.hpp"
#include "util/os_error.hpp"

namespace app {
namespace {

using namespace std::chrono_literals;

// Outcomes by name, as the requests' threads hand them in.
class Outcomes {
 public:
  RequestDone record(std::string name) {
    return [this, name](util::Result<util::Json> outcome) {
      std::lock_guard lock(mutex_);
      seen_[name] = outcome ? "ok " + util::to_compact_json(outcome.value()) : "error " + outcome.error();
      threads_[name] = std::this_thread::get_id();
      cv_.notify_all();
    };
  }
  bool has(const std::string& name) {
    std::lock_guard lock(mutex_);
    return seen_.contains(name);
  }
  // The outcome, once it has come (empty after 10 s without).
  std::string wait(const std::string& name) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, 10s, [&] { return seen_.contains(name); });
    return seen_.contains(name) ? seen_[name] : "";
  }
  std::thread::id thread_of(const std::string& name) {
    std::lock_guard lock(mutex_);
    return threads_[name];
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::map<std::string, std::string> seen_;
  std::map<std::string, std::thread::id> threads_;
};

SharedRef shared_with_endpoint(std::uint16_t port) {
  auto shared = std::make_shared<Shared>();
  shared->locked([&](SharedState& s) { s.ipc = IpcInfo{port, "tok"}; });
  return shared;
}

TEST(BackgroundRequest, AnswersOnItsOwnThreadAndFreesItsPlaceFirst) {
  testing_loopback::OneShotServer first(
      testing_loopback::OneShotServer::Script::answer("HTTP/1.0 200 OK\r\n\r\n{\"state\":\"online\"}"));
  auto shared = shared_with_endpoint(first.port());
  Outcomes outcomes;
  // The caller that hears the answer may ask again at once: the place is already free.
  std::string again;
  ipc_request_in_background(shared, "GET", "/status", std::nullopt, [&](util::Result<util::Json> outcome) {
    outcomes.record("first")(std::move(outcome));
    shared->locked([](SharedState& s) { s.ipc.reset(); });
    ipc_request_in_background(shared, "GET", "/status", std::nullopt, outcomes.record("again"));
  });
  EXPECT_EQ(outcomes.wait("first"), R"(ok {"state":"online"})");
  EXPECT_NE(outcomes.thread_of("first"), std::this_thread::get_id());
  EXPECT_EQ(outcomes.wait("again"), "error sidecar not ready");
  EXPECT_TRUE(shared->locked([](SharedState& s) { return s.requests_in_flight.empty(); }));
}

TEST(BackgroundRequest, WithoutEndpointIsAnsweredAtOnceOnTheCallingThread) {
  auto shared = std::make_shared<Shared>();
  Outcomes outcomes;
  ipc_request_in_background(shared, "POST", "/scan", std::nullopt, outcomes.record("scan"));
  ASSERT_TRUE(outcomes.has("scan"));
  EXPECT_EQ(outcomes.wait("scan"), "error sidecar not ready");
  EXPECT_EQ(outcomes.thread_of("scan"), std::this_thread::get_id());
}

// Behind a sidecar that never answers, requests do not pile up: a second one for the same method
// and path, or one beyond the bound, is refused at once; quitting ends the rest at once.
TEST(BackgroundRequest, StalledRequestsAreBoundedAndEndWhenQuitting) {
  test_support::StalledPeer peer;
  auto shared = shared_with_endpoint(peer.port());
  LoopbackOptions options;
  options.time_limit = 60s;
  Outcomes outcomes;
  struct Step {
    const char* name;
    const char* method;
    const char* path;
    std::string refusal;  // empty: the request stays in flight
  };
  const Step steps[] = {
      {"status", "GET", "/status", ""},
      {"status again", "GET", "/status", "the sidecar has not answered the last GET /status yet"},
      {"pair", "POST", "/pair", ""},
      {"status by POST", "POST", "/status", ""},
      {"scan", "POST", "/scan", ""},
      {"server", "POST", "/server", "too many requests to the sidecar in flight (4)"},
      {"pair again", "POST", "/pair", "the sidecar has not answered the last POST /pair yet"},
  };
  static_assert(kMaxRequestsInFlight == 4);
  for (const auto& step : steps) {
    ipc_request_in_background(shared, step.method, step.path, std::nullopt, outcomes.record(step.name), options);
    if (step.refusal.empty()) {
      EXPECT_FALSE(outcomes.has(step.name)) << step.name;
    } else {
      ASSERT_TRUE(outcomes.has(step.name)) << step.name << " was not refused at once";
      EXPECT_EQ(outcomes.wait(step.name), "error " + step.refusal);
    }
  }
  EXPECT_EQ(shared->locked([](SharedState& s) { return s.requests_in_flight.size(); }), 4u);

  shared->quit_and_kill_sidecar();
  for (const auto& step : steps) {
    if (step.refusal.empty()) {
      EXPECT_EQ(outcomes.wait(step.name), "error " + util::os_error_text(ECANCELED)) << step.name;
    }
  }
  EXPECT_TRUE(shared->locked([](SharedState& s) { return s.requests_in_flight.empty(); }));
}

}  // namespace
}  // namespace app
