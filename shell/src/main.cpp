// The executable's entry: make the process safe to run detached from a terminal, then start.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include "app/run.hpp"

namespace {

// A standard stream that is closed would be reused by the next open(); a later write to
// "stderr" would then land in a socket or a settings file.
void reopen_closed_standard_streams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1) continue;
    int opened = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened >= 0 && opened != fd) {
      dup2(opened, fd);
      close(opened);
    }
  }
}

}  // namespace

int main() {
  reopen_closed_standard_streams();
  // A write to a closed pipe or socket returns EPIPE instead of ending the process.
  signal(SIGPIPE, SIG_IGN);
  app::program_entry();
}
