#pragma once
// Sends one page command through the host's gate and dispatcher, as a page of the window "main"
// would, and waits for its answer, which may come later from another thread.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/commands.hpp"
#include "support/fake_backend.hpp"

namespace app_test {

struct Answer {
  bool ok = false;
  std::string json;  // resolved JSON text, or the rejection as JSON text
};

// The answer of one call, filled in by whichever thread answers it.
class PendingAnswer {
 public:
  host::Invocation::Responder responder() {
    return [state = state_](bool ok, std::string json) {
      {
        std::lock_guard lock(state->mutex);
        state->answer = Answer{ok, std::move(json)};
      }
      state->cv.notify_all();
    };
  }
  bool answered() const {
    std::lock_guard lock(state_->mutex);
    return state_->answer.has_value();
  }
  // The answer, or none when it has not come within the timeout.
  std::optional<Answer> wait(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    std::unique_lock lock(state_->mutex);
    state_->cv.wait_for(lock, timeout, [&] { return state_->answer.has_value(); });
    return state_->answer;
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<Answer> answer;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Delivers the call on the main thread and returns as soon as the handler has returned.
// `args_error`: the arguments were unusable, as the bridge reports it.
inline PendingAnswer send(test_support::FakeApp& fake, const std::string& command,
                          util::Json args = util::Json::object(), bool own_origin = true,
                          const std::string& args_error = {}) {
  PendingAnswer pending;
  fake.backend->on_main([&] {
    host::Invocation invocation(*fake.app, command, std::move(args), "main", pending.responder(), args_error);
    fake.app->handle_page_command(invocation, own_origin);
  });
  return pending;
}

inline Answer invoke(test_support::FakeApp& fake, const std::string& command, util::Json args = util::Json::object(),
                     bool own_origin = true) {
  auto answer = send(fake, command, std::move(args), own_origin).wait();
  return answer ? *answer : Answer{false, "(no answer within 10 s)"};
}

inline host::Builder app_builder(const app::SharedRef& shared) {
  host::Builder builder;
  builder.manage<app::Shared>(shared).invoke_handler(app::dispatch_command);
  return builder;
}

}  // namespace app_test
