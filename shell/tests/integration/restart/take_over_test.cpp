// The old process of a restart waits for the new program to take over the single-instance
// socket, or to end first; real child processes, real sockets.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "host/bundle/restart.hpp"
#include "support/temp_folder.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Binds and listens at $1, says so by creating $2, then waits to be killed.
constexpr const char* kListener =
    "exec python3 -c 'import socket, sys, time\n"
    "s = socket.socket(socket.AF_UNIX)\n"
    "s.bind(sys.argv[1])\n"
    "s.listen()\n"
    "open(sys.argv[2], \"w\").close()\n"
    "time.sleep(600)' \"$1\" \"$2\"\n";

pid_t spawn(const fs::path& script, const std::vector<std::string>& args = {}) {
  std::vector<std::string> all = {script.string()};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  EXPECT_EQ(posix_spawn(&pid, script.c_str(), nullptr, nullptr, argv.data(), environ), 0);
  return pid;
}

void end_and_collect(pid_t pid) {
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

bool is_collected(pid_t pid) { return waitpid(pid, nullptr, WNOHANG) < 0 && errno == ECHILD; }

bool wait_for_file(const fs::path& path) {
  for (int i = 0; i < 600 && !fs::exists(path); ++i) usleep(100'000);
  return fs::exists(path);
}

TEST(TakeOverTest, AProgramThatEndsFirstIsCollectedWithHowItEnded) {
  test_support::TempFolder folder;
  const std::string socket = (folder.path() / "guard.sock").string();
  struct Case {
    const char* name;
    const char* body;
    std::string ended_how;
  } cases[] = {
      {"a missing library's exit status", "exit 127\n", "exited with status 127"},
      {"a crash", "kill -SEGV $$\n", "was killed by signal 11 (Segmentation fault)"},
      {"killed", "kill -KILL $$\n", "was killed by signal 9 (Killed)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pid_t pid = spawn(folder.write_script(std::string("program-") + std::to_string(&c - cases), c.body));
    // The limit is far beyond what the program needs: the wait ends with it, not with the limit.
    host::TakeOver outcome = host::wait_for_take_over(pid, socket, 120s);
    EXPECT_EQ(outcome.kind, host::TakeOver::Ended);
    EXPECT_EQ(outcome.ended_how, c.ended_how);
    EXPECT_TRUE(is_collected(pid)) << "left a zombie";
  }
}

TEST(TakeOverTest, OnlyTheChildListeningAtTheGuardsPathHasTakenOver) {
  test_support::TempFolder folder;
  const fs::path guard = folder.path() / "guard.sock";
  const fs::path listener = folder.write_script("listener", kListener);
  const fs::path sleeper = folder.write_script("sleeper", "exec sleep 600\n");

  // It listens at the path: taken over, however long the limit.
  pid_t child = spawn(listener, {guard.string(), (folder.path() / "up-1").string()});
  host::TakeOver outcome = host::wait_for_take_over(child, guard.string(), 120s);
  EXPECT_EQ(outcome.kind, host::TakeOver::Listening);
  EXPECT_TRUE(host::listens_at(child, guard.string()));
  end_and_collect(child);
  fs::remove(guard);

  // Neither a child listening elsewhere, nor another process listening at the path, nor a child
  // without a socket to look at has taken over: each stays running past the limit.
  pid_t elsewhere = spawn(listener, {(folder.path() / "other.sock").string(), (folder.path() / "up-2").string()});
  ASSERT_TRUE(wait_for_file(folder.path() / "up-2"));
  EXPECT_EQ(host::wait_for_take_over(elsewhere, guard.string(), 300ms).kind, host::TakeOver::StillRunning);
  EXPECT_FALSE(host::listens_at(elsewhere, guard.string()));
  end_and_collect(elsewhere);

  pid_t stranger = spawn(listener, {guard.string(), (folder.path() / "up-3").string()});
  ASSERT_TRUE(wait_for_file(folder.path() / "up-3"));
  pid_t quiet = spawn(sleeper);
  EXPECT_EQ(host::wait_for_take_over(quiet, guard.string(), 300ms).kind, host::TakeOver::StillRunning);
  EXPECT_EQ(host::wait_for_take_over(quiet, std::nullopt, 300ms).kind, host::TakeOver::StillRunning);
  EXPECT_TRUE(host::listens_at(stranger, guard.string()));
  end_and_collect(quiet);
  end_and_collect(stranger);
}

// The previous program, started again, learns which version did not start; no second entry of
// that name reaches it.
TEST(TakeOverTest, TheStartedProgramGetsTheExtraEnvironmentInPlaceOfTheSame) {
  test_support::TempFolder folder;
  const fs::path seen = folder.path() / "seen";
  setenv("QUILLET_TAKE_OVER_TEST", "inherited", 1);
  fs::path program = folder.write_script("program", "env | grep -c '^QUILLET_TAKE_OVER_TEST=' > '" + seen.string() +
                                                        "'\nprintf '%s' \"$QUILLET_TAKE_OVER_TEST\" >> '" +
                                                        seen.string() + "'\nexit 3\n");
  auto started = host::start_new_instance(program, {"QUILLET_TAKE_OVER_TEST=0.3.0"});
  unsetenv("QUILLET_TAKE_OVER_TEST");
  ASSERT_TRUE(started.ok()) << started.error();
  host::TakeOver outcome = host::wait_for_take_over(started.value(), std::nullopt, 120s);
  EXPECT_EQ(outcome.kind, host::TakeOver::Ended);
  EXPECT_EQ(outcome.ended_how, "exited with status 3");
  std::ifstream in(seen);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "1\n0.3.0");
}

}  // namespace
