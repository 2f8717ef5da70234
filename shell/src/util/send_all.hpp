#pragma once
// Handing over every byte of a text, however the system splits it up.

#include <string_view>

#include "util/deadline_wait.hpp"
#include "util/result.hpp"

namespace util {

// Sends all of `data` on the socket `fd`, resuming after signals and partial sends; a peer that
// has gone gives EPIPE, never a SIGPIPE. While the socket is full it waits as wait_ready does; a
// send that cannot go on before `deadline` fails with EAGAIN, as a blocking socket's send time-out
// does. Errors are the operating system's text, or "failed to write whole buffer" for a send that
// accepts no byte.
Result<void> send_all(int fd, std::string_view data, Deadline deadline, int cancel_fd = -1);

// The same with write(), for a file or a pipe, without waiting.
Result<void> write_all(int fd, std::string_view data);

}  // namespace util
