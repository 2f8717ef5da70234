#pragma once
// The update service's HTTP client: one GET at a time over HTTPS only, with the system's trust
// store (or a test authority), the proxy environment, up to 10 redirects, and limits on time and
// speed so that a server that stalls or trickles cannot hold a check for ever.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "util/result.hpp"

namespace host::updater {

struct HttpResponse {
  long status = 0;
  std::string body;
};

// Time and speed bounds of one exchange, redirects included. A transfer slower than
// `floor_bytes_per_second` for `floor_window` in a row is cut off, and so is one that has not
// ended after `total` (none: only the floor).
struct TransferLimits {
  std::chrono::seconds connect;
  std::optional<std::chrono::seconds> total;
  long floor_bytes_per_second;
  std::chrono::seconds floor_window;
};

struct HttpRequest {
  std::string url;
  std::string accept;
  std::optional<std::filesystem::path> ca_file;
  // Called for each received piece with its size and the announced total, if any.
  std::function<void(std::size_t, std::optional<std::uint64_t>)> on_chunk;
  // The most body bytes the caller takes; a larger body (announced or received) fails the
  // request. None: as much as memory holds.
  std::optional<std::size_t> max_body;
  std::optional<TransferLimits> limits;  // none: no bound on time
};

// A transport failure (no connection, TLS, a redirect loop, a limit reached, ...) and a body past
// max_body are errors; any HTTP status is a response.
util::Result<HttpResponse> http_get(const HttpRequest& request);

// "404 Not Found": the code and its reason phrase (the code alone for unknown codes).
std::string status_text(long status);

// The product token of every request, e.g. "quillet-updater/0.2.0".
std::string user_agent();

// Whether `url` parses as an absolute URL; the error names the problem.
util::Result<void> check_absolute_url(const std::string& url);
// Whether `url` is an absolute https:// URL.
bool is_https_url(const std::string& url);

}  // namespace host::updater
