#include "app/sidecar/reaper.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

extern char** environ;

namespace app {
namespace {

pid_t start(const char* program, const char* argument) {
  char* argv[] = {const_cast<char*>(program), const_cast<char*>(argument), nullptr};
  pid_t pid = -1;
  EXPECT_EQ(posix_spawnp(&pid, program, nullptr, nullptr, argv, environ), 0);
  return pid;
}

// "State" of /proc/<pid>/status ('Z' for a zombie), and whether SIGKILL is pending for it;
// none once the process is gone.
struct ProcessView {
  char state;
  bool kill_pending;
};
std::optional<ProcessView> view(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  if (!in) return std::nullopt;
  ProcessView seen{'?', false};
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string name, value;
    fields >> name >> value;
    if (name == "State:") seen.state = value.empty() ? '?' : value[0];
    if (name == "SigPnd:" || name == "ShdPnd:")
      seen.kill_pending = seen.kill_pending || (std::stoull(value, nullptr, 16) & (1ull << (SIGKILL - 1))) != 0;
  }
  return seen;
}

TEST(SidecarExitTest, KillEndsTheProcessAndItsReaperCollectsIt) {
  pid_t pid = start("sleep", "30");
  std::shared_ptr<SidecarExit> exit = reap_when_ended(pid);
  exit->kill();
  exit->wait_until_collected();
  // Collected: it is no longer this program's child, not even as a zombie.
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  exit->kill();  // after collection: nothing, no error
}

TEST(SidecarExitTest, AProcessThatEndsByItselfIsCollected) {
  pid_t pid = start("true", nullptr);
  std::shared_ptr<SidecarExit> exit = reap_when_ended(pid);
  exit->wait_until_collected();
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

// Once its collector has found the id gone, kill() leaves alone whatever process holds that id
// now. Stand-in for a reused id: a live process that is not this program's child, so that the
// collector finds nothing to wait for.
TEST(SidecarExitTest, NeverSignalsAnIdThatIsNoLongerItsChild) {
  FILE* shell = ::popen("sleep 30 > /dev/null 2>&1 & echo $!", "r");
  ASSERT_NE(shell, nullptr);
  int other = 0;
  ASSERT_EQ(std::fscanf(shell, "%d", &other), 1);
  ::pclose(shell);
  ASSERT_TRUE(view(other).has_value());

  SidecarExit exit(other);
  exit.collect_when_ended();  // not a child: returns at once, counting it as collected
  exit.kill();
  // A SIGKILL would show as pending until the process is gone.
  std::optional<ProcessView> after = view(other);
  ASSERT_TRUE(after.has_value()) << "the other process was killed";
  EXPECT_NE(after->state, 'Z');
  EXPECT_FALSE(after->kill_pending) << "the other process was sent SIGKILL";
  ::kill(other, SIGKILL);
}

}  // namespace
}  // namespace app
