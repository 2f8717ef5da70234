#include "app/loopback/background.hpp"

#include <algorithm>
#include <system_error>
#include <thread>

#include "app/loopback/client.hpp"
#include "util/os_error.hpp"

namespace app {
namespace {

std::string request_key(const std::string& method, const std::string& path) { return method + " " + path; }

// Claims a place among the requests in flight; the error text when there is none.
std::optional<std::string> claim(Shared& shared, const std::string& method, const std::string& path) {
  std::string key = request_key(method, path);
  return shared.locked([&](SharedState& s) -> std::optional<std::string> {
    auto& running = s.requests_in_flight;
    if (std::find(running.begin(), running.end(), key) != running.end()) return request_in_flight_error(method, path);
    if (running.size() >= kMaxRequestsInFlight) return too_many_requests_error();
    running.push_back(std::move(key));
    return std::nullopt;
  });
}

void release(Shared& shared, const std::string& method, const std::string& path) {
  std::string key = request_key(method, path);
  shared.locked([&](SharedState& s) {
    auto& running = s.requests_in_flight;
    if (auto it = std::find(running.begin(), running.end(), key); it != running.end()) running.erase(it);
  });
}

}  // namespace

std::string too_many_requests_error() {
  return "too many requests to the sidecar in flight (" + std::to_string(kMaxRequestsInFlight) + ")";
}

std::string request_in_flight_error(const std::string& method, const std::string& path) {
  return "the sidecar has not answered the last " + request_key(method, path) + " yet";
}

void ipc_request_in_background(SharedRef shared, std::string method, std::string path, std::optional<util::Json> body,
                               RequestDone done, LoopbackOptions options) {
  // Without an endpoint there is nothing to wait for: answered here, as before any request.
  if (!shared->ipc()) {
    done(util::fail("sidecar not ready"));
    return;
  }
  if (auto refused = claim(*shared, method, path)) {
    done(util::fail(*refused));
    return;
  }
  try {
    std::thread([shared, method, path, body = std::move(body), done, options = std::move(options)]() mutable {
      auto outcome = ipc_request(*shared, method, path, std::move(body), std::move(options));
      // Released before the caller hears of it, so an answer may be followed by the next request at once.
      release(*shared, method, path);
      done(std::move(outcome));
    }).detach();
  } catch (const std::system_error& e) {
    release(*shared, method, path);
    done(util::fail(util::os_error_text(e.code().value())));
  }
}

}  // namespace app
