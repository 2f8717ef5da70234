/*
 * Supports the supervisor tests with real descriptors and /proc. StderrCapture swaps descriptor 2
 * for a temporary file and swaps the original back on destruction, and its readers reopen that
 * file on each call. children_of_this_process scans /proc for entries whose parent is this
 * process, and child_state repeats that scan for a single pid. refuse_process_descriptors installs
 * a seccomp filter that cannot be removed.
 */
#include "supervision_fixture.hpp"

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/read_file.hpp"

namespace app::testing_supervision {

namespace fs = std::filesystem;

StderrCapture::StderrCapture() {
  char name[] = "/tmp/sup-stderr-XXXXXX";
  // The file is opened with O_CLOEXEC, but the copy dup2 places at descriptor 2 does not carry
  // that flag, so started children inherit it.
  int fd = ::mkostemp(name, O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("mkostemp");
  file_ = name;
  // The original stderr must be duplicated before dup2 replaces descriptor 2, or it is lost;
  // F_DUPFD_CLOEXEC keeps that saved copy out of children.
  saved_ = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
  ::dup2(fd, STDERR_FILENO);
  ::close(fd);
}

StderrCapture::~StderrCapture() {
  ::dup2(saved_, STDERR_FILENO);
  ::close(saved_);
  std::error_code ignored;
  fs::remove(file_, ignored);
}

std::string StderrCapture::text() const {
  std::ifstream in(file_, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

std::vector<std::string> StderrCapture::lines() const {
  std::vector<std::string> lines;
  // A final line without a newline still counts; an empty file gives no lines.
  std::stringstream in(text());
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<ChildProcess> children_of_this_process() {
  std::vector<ChildProcess> children;
  const pid_t self = ::getpid();
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename();
    // Skips non-process entries such as "self".
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    // A process may end between listing and reading: its stat then reads as an error, skipped.
    auto read = test_support::read_file(entry.path() / "stat");
    if (!read) continue;
    const std::string& stat = read.value();
    // "pid (comm) state ppid ...": comm may hold blanks and parentheses, so read after the last ')'.
    std::size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    char state = 0;
    pid_t parent = 0;
    // For "42 (a) b) S 7 ..." rfind finds the ')' after b, leaving " S 7", so state is 'S' and
    // parent is 7.
    rest >> state >> parent;
    if (parent == self) children.push_back({static_cast<pid_t>(std::stol(name)), state});
  }
  return children;
}

std::optional<char> child_state(pid_t pid) {
  for (const auto& child : children_of_this_process())
    if (child.pid == pid) return child.state;
  return std::nullopt;
}

std::string proc_status_field(pid_t pid, const std::string& name) {
  auto read = test_support::read_file("/proc/" + std::to_string(pid) + "/status");
  if (!read) return {};
  std::istringstream in(read.value());
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(name + ":")) {
      // Returns the first token after "Name:"; a missing or unreadable process gives empty.
      std::istringstream value(line.substr(name.size() + 1));
      std::string set;
      value >> set;
      return set;
    }
  return {};
}

int open_descriptor_count() {
  int count = 0;
  // The listing includes the descriptor the iterator itself holds open.
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

std::size_t count_of(const std::vector<std::string>& lines, const std::string& line) {
  return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
}

bool refuse_process_descriptors() {
  // Loads the call number; pidfd_open jumps 2 and pidfd_send_signal jumps 1, both to the ENOSYS
  // return; any other call reaches ALLOW.
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_pidfd_open, 2, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_pidfd_send_signal, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA)),
  };
  sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  // No-new-privileges lets an unprivileged process install the filter; TSYNC applies it to every
  // thread.
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
  return ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &program) == 0;
}

}  // namespace app::testing_supervision
