#pragma once
// One request over one TCP connection to 127.0.0.1 on raw sockets, with one deadline for the
// whole exchange and a bound on the answer: a sidecar that stalls or floods costs a few seconds
// and a bounded buffer, never a thread for good or the process's memory.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string_view>

#include "app/shared.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace app {

// A "/status" or "/pair" answer is a small object of a few hundred bytes; a thousand times that
// still leaves room for any answer the sidecar could mean, while a flood stops at once instead of
// growing the buffer (and the parse after it) without end.
inline constexpr std::size_t kMaxAnswerBytes = std::size_t{1} << 20;

struct LoopbackOptions {
  // From the start of the connect to the end of the answer. When it passes, the exchange fails
  // with the error its step gives on a time-out: ETIMEDOUT while connecting, EAGAIN while
  // sending or receiving.
  std::chrono::milliseconds time_limit{5'000};
  // Everything the sidecar sends, status line and headers included.
  std::size_t max_answer_bytes = kMaxAnswerBytes;
  // Once readable, ends the exchange at once with ECANCELED (the quit signal); -1: none.
  int cancel_fd = -1;
};

util::Result<util::Json> ipc_exchange(const IpcInfo& endpoint, std::string_view method, std::string_view path,
                                      const std::optional<util::Json>& body, const LoopbackOptions& options = {});

// The error of an answer longer than `limit` bytes.
std::string answer_too_large_error(std::size_t limit);

}  // namespace app
