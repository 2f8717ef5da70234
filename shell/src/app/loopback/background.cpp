#include "app/loopback/background.hpp"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "app/loopback/client.hpp"
#include "util/os_error.hpp"

namespace app {
namespace {

std::string request_key(const std::string& method, const std::string& path) { return method + " " + path; }

}  // namespace

struct WaitingRequest {
  std::string method;
  std::string path;
  std::optional<util::Json> body;
  RequestDone done;
  LoopbackOptions options;
  std::string key() const { return request_key(method, path); }
};

namespace {

using Request = std::shared_ptr<WaitingRequest>;

bool has_place(const SharedState& s, const std::string& key) {
  const auto& running = s.requests_in_flight;
  return running.size() < kMaxRequestsInFlight && std::find(running.begin(), running.end(), key) == running.end();
}

// What became of a request on its way in: it runs, it waits (replacing `replaced`), or it is
// refused with a text.
struct Runs {};
struct Waits {
  Request replaced;
};
using Admission = std::variant<Runs, Waits, std::string>;

Admission admit(Shared& shared, const Request& request, bool may_wait) {
  std::string key = request->key();
  return shared.locked([&](SharedState& s) -> Admission {
    if (has_place(s, key)) {
      s.requests_in_flight.push_back(std::move(key));
      return Runs{};
    }
    if (!may_wait) {
      const auto& running = s.requests_in_flight;
      if (std::find(running.begin(), running.end(), key) != running.end())
        return request_in_flight_error(request->method, request->path);
      return too_many_requests_error();
    }
    auto& waiting = s.requests_waiting;
    auto same = std::find_if(waiting.begin(), waiting.end(), [&](const Request& w) { return w->key() == key; });
    if (same == waiting.end()) {
      waiting.push_back(request);
      return Waits{};
    }
    return Waits{std::exchange(*same, request)};
  });
}

// Ends one request's place and, in the same step, gives its place to the first waiting request
// that may run now; once the application quits, every waiting request is dropped instead.
struct AfterRequest {
  Request next;
  std::vector<Request> dropped;
};

AfterRequest release_and_take_next(Shared& shared, const std::string& key) {
  return shared.locked([&](SharedState& s) {
    AfterRequest after;
    auto& running = s.requests_in_flight;
    if (auto it = std::find(running.begin(), running.end(), key); it != running.end()) running.erase(it);
    auto& waiting = s.requests_waiting;
    if (s.quitting) {
      after.dropped = std::exchange(waiting, {});
      return after;
    }
    auto runnable =
        std::find_if(waiting.begin(), waiting.end(), [&](const Request& w) { return has_place(s, w->key()); });
    if (runnable != waiting.end()) {
      after.next = std::move(*runnable);
      waiting.erase(runnable);
      running.push_back(after.next->key());
    }
    return after;
  });
}

// Runs the request, then each waiting one it hands its place to, all with `send`.
template <class Send>
void run_in_turn(Shared& shared, Request request, const Send& send) {
  while (request) {
    auto outcome = send(*request);
    // Released before the caller hears of it, so an answer may be followed by the next request at once.
    AfterRequest after = release_and_take_next(shared, request->key());
    request->done(std::move(outcome));
    for (const auto& dropped : after.dropped) dropped->done(util::fail(util::os_error_text(ECANCELED)));
    request = std::move(after.next);
  }
}

void send_in_background(SharedRef shared, Request request, bool may_wait) {
  // Without an endpoint there is nothing to wait for: answered here, as before any request.
  if (!shared->ipc()) {
    request->done(util::fail("sidecar not ready"));
    return;
  }
  Admission admission = admit(*shared, request, may_wait);
  if (auto* refused = std::get_if<std::string>(&admission)) {
    request->done(util::fail(*refused));
    return;
  }
  if (auto* waits = std::get_if<Waits>(&admission)) {
    if (waits->replaced) waits->replaced->done(util::fail(replaced_request_error(request->method, request->path)));
    return;
  }
  try {
    std::thread([shared, request]() mutable {
      run_in_turn(*shared, std::move(request), [&](WaitingRequest& r) {
        return ipc_request(*shared, r.method, r.path, std::move(r.body), r.options);
      });
    }).detach();
  } catch (const std::system_error& e) {
    // Without a thread, this request and those its place would pass to fail alike.
    std::string error = util::os_error_text(e.code().value());
    run_in_turn(*shared, std::move(request),
                [&](WaitingRequest&) -> util::Result<util::Json> { return util::fail(error); });
  }
}

Request make_request(std::string method, std::string path, std::optional<util::Json> body, RequestDone done,
                     LoopbackOptions options) {
  return std::make_shared<WaitingRequest>(
      WaitingRequest{std::move(method), std::move(path), std::move(body), std::move(done), std::move(options)});
}

}  // namespace

std::string too_many_requests_error() {
  return "too many requests to the sidecar in flight (" + std::to_string(kMaxRequestsInFlight) + ")";
}

std::string request_in_flight_error(const std::string& method, const std::string& path) {
  return "the sidecar has not answered the last " + request_key(method, path) + " yet";
}

std::string replaced_request_error(const std::string& method, const std::string& path) {
  return "a newer " + request_key(method, path) + " took the place of this one before it was sent";
}

void ipc_request_in_background(SharedRef shared, std::string method, std::string path, std::optional<util::Json> body,
                               RequestDone done, LoopbackOptions options) {
  send_in_background(
      std::move(shared),
      make_request(std::move(method), std::move(path), std::move(body), std::move(done), std::move(options)), false);
}

void ipc_request_latest_in_background(SharedRef shared, std::string method, std::string path,
                                      std::optional<util::Json> body, RequestDone done, LoopbackOptions options) {
  send_in_background(
      std::move(shared),
      make_request(std::move(method), std::move(path), std::move(body), std::move(done), std::move(options)), true);
}

}  // namespace app
