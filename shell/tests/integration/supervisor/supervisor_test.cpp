#include "app/sidecar/supervisor.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/loopback/client.hpp"
#include "app/sidecar/output.hpp"
#include "app/sidecar/plan.hpp"
#include "host/bundle/restart.hpp"
#include "supervision_fixture.hpp"
#include "support/fake_backend.hpp"
#include "support/read_file.hpp"
#include "util/os_error.hpp"

namespace app {
namespace {

using namespace std::chrono_literals;
using namespace testing_supervision;
namespace fs = std::filesystem;

constexpr const char* kRestartLine = "[shell] sidecar exited \u2014 restarting in 1s";

std::vector<std::string> read_lines(const fs::path& file) {
  std::vector<std::string> lines;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// One supervised line of sidecars on a fake application, with its log captured.
class SupervisorTest : public ::testing::Test {
 protected:
  SidecarPlan plan_for(const fs::path& program, std::chrono::milliseconds pause = 1000ms) {
    SidecarPlan plan;
    plan.candidates.push_back({program, {}, false});
    plan.data_folder = tmp_.path() / "data";
    plan.restart_pause = pause;
    return plan;
  }

  // Quits as the tray item does and waits until every reader thread has let go of `shared_`.
  void quit_and_wait_for_readers() {
    shared_->quit_and_kill_sidecar();
    ASSERT_TRUE(wait_until([&] { return shared_.use_count() == 1; })) << "a reader thread is still running";
  }

  bool has_child() {
    return shared_->locked([](SharedState& s) { return s.child != nullptr; });
  }

  std::vector<std::pair<std::string, std::string>> emitted() { return fake_.backend->emitted(); }

  void TearDown() override {
    // Never leave a reader running into the next test.
    if (shared_.use_count() > 1) quit_and_wait_for_readers();
  }

  TempFolder tmp_;
  StderrCapture log_;
  test_support::FakeApp fake_ = test_support::make_fake_app();
  SharedRef shared_ = std::make_shared<Shared>();
};

TEST_F(SupervisorTest, HandshakesEchoAndEndpointReplacement) {
  fs::path script = tmp_.write_script("sidecar", R"(echo hello
printf 'CVOR_IPC {"port":4242,"token":"tok-1"}\r\n'
while [ ! -e "$0.delivered" ]; do sleep 0.01; done
printf 'CVOR_IPC {"port":7,"token":"secret-huge","n":1e400}\n'
printf 'CVOR_IPC {"port":7,"token":"secret-negative","n":-1e400}\n'
printf 'CVOR_IPC {"port":7,"token":"secret-nul"}\000{"token":"x"}\n'
printf 'CVOR_IPC \357\273\277{"port":7,"token":"secret-bom"}\n'
printf '\357\273\277CVOR_IPC {"port":7,"token":"secret-bom-before"}\n'
echo '12:00:01 CVOR_IPC {"port":7,"token":"secret-stamped"}'
echo 'CVOR_IPC {"port":0,"token":"secret-zero"}'
echo 'CVOR_IPC{"port":5,"token":"secret-no-blank"}'
echo 'CVOR_IPC {"port":6,"token":"secret-tail"} tail'
printf 'CVOR_IPC {"token":"tok-2","port":65537}\n'
echo "data=$ORVANE_DATA"
exec cat
)");
  spawn_sidecar(fake_.app, shared_, plan_for(script));
  // Events that find one still waiting join it; this one is let go first, so the next is its own.
  ASSERT_TRUE(wait_until([&] { return emitted().size() == 1; })) << log_.text();
  std::ofstream(script.string() + ".delivered").close();
  const std::string data_line = "[sidecar] data=" + (tmp_.path() / "data").string();
  ASSERT_TRUE(wait_until([&] { return count_of(log_.lines(), data_line) == 1 && emitted().size() == 2; }))
      << log_.text();

  EXPECT_EQ(log_.lines(), (std::vector<std::string>{
                              "[sidecar] hello",
                              "[shell] sidecar IPC ready on 127.0.0.1:4242",
                              "[sidecar] CVOR_IPC",
                              "[sidecar] CVOR_IPC",
                              "[sidecar] CVOR_IPC",
                              "[sidecar] CVOR_IPC",
                              "[sidecar] \xEF\xBB\xBF"
                              "CVOR_IPC",
                              "[sidecar] 12:00:01 CVOR_IPC",
                              "[sidecar] CVOR_IPC",
                              "[sidecar] CVOR_IPC",
                              "[sidecar] CVOR_IPC",
                              "[shell] sidecar IPC ready on 127.0.0.1:1",
                              data_line,
                          }));
  EXPECT_EQ(log_.text().find("secret"), std::string::npos);
  EXPECT_EQ(log_.text().find("tok-"), std::string::npos);
  EXPECT_EQ(emitted(), (std::vector<std::pair<std::string, std::string>>{
                           {"ipc-ready", R"({"port":4242,"token":"tok-1"})"},
                           {"ipc-ready", R"({"port":1,"token":"tok-2"})"},
                       }));
  EXPECT_EQ(shared_->ipc(), (IpcInfo{1, "tok-2"}));
  EXPECT_TRUE(fs::is_directory(tmp_.path() / "data"));
  // Its standard input stays open: `cat` is still waiting on it.
  EXPECT_TRUE(has_child());

  quit_and_wait_for_readers();
  EXPECT_EQ(count_of(log_.lines(), kRestartLine), 0u);
}

TEST_F(SupervisorTest, FramingAtTheEndAndInvalidText) {
  struct Case {
    const char* name;
    std::string output;
    std::vector<std::string> echoed;
  };
  const Case cases[] = {
      {"unterminated last line", R"(printf 'one\r\ntwo\r')", {"[sidecar] one", "[sidecar] two\r"}},
      // Still running with its output open: only the bad line ends the reading.
      {"stops at a line that is not UTF-8", R"(printf 'ok\n\377bad\nafter\n'; exec cat)", {"[sidecar] ok"}},
      {"silent sidecar", "exit 3", {}},
  };
  for (const auto& c : cases) {
    StderrCapture log;
    SharedRef shared = std::make_shared<Shared>();
    fs::path script = tmp_.write_script("framing", c.output + "\n");
    spawn_sidecar(fake_.app, shared, plan_for(script, 50ms));
    ASSERT_TRUE(wait_until([&] { return count_of(log.lines(), kRestartLine) == 1; })) << c.name;
    std::vector<std::string> lines = log.lines();
    lines.pop_back();  // the restart line
    EXPECT_EQ(lines, c.echoed) << c.name;
    shared->quit_and_kill_sidecar();
    ASSERT_TRUE(wait_until([&] { return shared.use_count() == 1; })) << c.name;
  }
}

// A sidecar printing handshakes as fast as it can while the main thread is busy: they all join
// one waiting event, which carries the last endpoint once the main thread is free again.
TEST_F(SupervisorTest, AFloodOfHandshakesKeepsOneEventWaiting) {
  constexpr int kLines = 200'000;
  fs::path script = tmp_.write_script(
      "sidecar", "seq " + std::to_string(kLines) +
                     R"( | awk '{ printf "CVOR_IPC {\"port\":%d,\"token\":\"t%d\"}\n", $1 % 60000 + 1, $1 }'
exec cat
)");
  const IpcInfo last{kLines % 60000 + 1, "t" + std::to_string(kLines)};
  std::promise<void> free_main;
  std::shared_future<void> main_freed = free_main.get_future().share();
  ASSERT_TRUE(fake_.backend->post_to_main([main_freed] { main_freed.wait(); }));
  const std::size_t tasks_before = fake_.backend->most_tasks_waiting();

  spawn_sidecar(fake_.app, shared_, plan_for(script));
  ASSERT_TRUE(wait_until([&] { return shared_->ipc() == last; }, 120s));
  EXPECT_TRUE(emitted().empty());
  EXPECT_LE(fake_.backend->most_tasks_waiting(), tasks_before + 1);

  free_main.set_value();
  ASSERT_TRUE(wait_until([&] { return !emitted().empty(); }));
  fake_.backend->on_main([] {});  // anything else the main thread had to do is done
  EXPECT_EQ(emitted(), (std::vector<std::pair<std::string, std::string>>{{"ipc-ready", ipc_info_json(last)}}));
  EXPECT_EQ(count_of(log_.lines(), "[shell] sidecar IPC ready on 127.0.0.1:" + std::to_string(last.port)), 4u);
}

TEST_F(SupervisorTest, RestartsOnceASecondLaterWithAFreshEndpoint) {
  fs::path starts = tmp_.path() / "starts";
  fs::path script = tmp_.write_script("sidecar", "date +%s.%N >> '" + starts.string() + R"('
if [ ! -e "$0.ran" ]; then
  : > "$0.ran"
  echo 'CVOR_IPC {"port":1111,"token":"first"}'
  exit 0
fi
echo 'CVOR_IPC {"port":2222,"token":"second"}'
exec cat
)");
  spawn_sidecar(fake_.app, shared_, plan_for(script));

  ASSERT_TRUE(wait_until([&] { return count_of(log_.lines(), kRestartLine) == 1; })) << log_.text();
  // In the pause: no endpoint and no process handle. The restart line is written just before they
  // are cleared, so allow that step a moment (far less than the one-second pause).
  EXPECT_TRUE(wait_until([&] { return !shared_->ipc().has_value() && !has_child(); }, 500ms));
  EXPECT_FALSE(shared_->ipc().has_value());
  EXPECT_FALSE(has_child());
  EXPECT_EQ(ipc_request(*shared_, "GET", "/status", std::nullopt).error(), "sidecar not ready");

  ASSERT_TRUE(wait_until([&] { return shared_->ipc() == IpcInfo{2222, "second"}; })) << log_.text();
  // The endpoint is stored before its line is written and its event sent: wait for both.
  EXPECT_TRUE(wait_until([&] { return log_.lines().size() >= 3 && emitted().size() >= 2; })) << log_.text();
  std::vector<std::string> times = read_lines(starts);
  ASSERT_EQ(times.size(), 2u);
  EXPECT_GE(std::stod(times[1]) - std::stod(times[0]), 1.0);
  EXPECT_EQ(log_.lines(), (std::vector<std::string>{
                              "[shell] sidecar IPC ready on 127.0.0.1:1111",
                              kRestartLine,
                              "[shell] sidecar IPC ready on 127.0.0.1:2222",
                          }));
  EXPECT_EQ(emitted().size(), 2u);
  EXPECT_TRUE(has_child());

  quit_and_wait_for_readers();
  EXPECT_EQ(read_lines(starts).size(), 2u);
}

TEST_F(SupervisorTest, NoRestartAfterQuit) {
  fs::path starts = tmp_.path() / "starts";
  fs::path script = tmp_.write_script("sidecar", "echo $$ >> '" + starts.string() + R"('
echo 'CVOR_IPC {"port":3333,"token":"t"}'
exec cat
)");
  spawn_sidecar(fake_.app, shared_, plan_for(script, 100ms));
  ASSERT_TRUE(wait_until([&] { return shared_->ipc().has_value(); }));
  pid_t pid = std::stoi(read_lines(starts).at(0));

  quit_and_wait_for_readers();
  std::this_thread::sleep_for(300ms);  // three restart pauses
  EXPECT_EQ(read_lines(starts).size(), 1u);
  EXPECT_EQ(count_of(log_.lines(), kRestartLine), 0u);
  EXPECT_FALSE(has_child());
  // The killed sidecar has been collected.
  EXPECT_TRUE(wait_until([&] { return children_of_this_process().empty(); }));
  EXPECT_NE(::kill(pid, 0), 0);
}

TEST_F(SupervisorTest, ChildInheritsOnlyItsStandardStreamsTheDataVariableAndDefaultSignals) {
  ::setenv("ORVANE_DATA", "/inherited/value", 1);
  // The shell ignores SIGPIPE for itself, and a thread that starts a sidecar may block signals;
  // neither may reach the sidecar, which would then never die of a broken pipe or of SIGTERM.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction saved_pipe {};
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &saved_pipe), 0);
  sigset_t blocked, saved_mask;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGTERM);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &saved_mask), 0);
  SidecarPlan plan;
  plan.candidates.push_back({"sleep", {"30"}, true});
  plan.data_folder = tmp_.path() / "data";
  spawn_sidecar(fake_.app, shared_, plan);
  ::pthread_sigmask(SIG_SETMASK, &saved_mask, nullptr);
  ::sigaction(SIGPIPE, &saved_pipe, nullptr);
  ::unsetenv("ORVANE_DATA");
  std::vector<ChildProcess> children = children_of_this_process();
  ASSERT_EQ(children.size(), 1u);
  pid_t pid = children[0].pid;
  const fs::path proc = "/proc/" + std::to_string(pid);
  // Wait for the exec to have happened.
  ASSERT_TRUE(wait_until([&] { return fs::read_symlink(proc / "exe").filename() == "sleep"; }));

  // The program itself may hold a file open for a moment while it starts (its locale data); an
  // inherited descriptor would stay.
  const std::set<std::string> standard{"0", "1", "2"};
  std::set<std::string> fds;
  wait_until([&] {
    fds.clear();
    for (const auto& entry : fs::directory_iterator(proc / "fd")) fds.insert(entry.path().filename());
    return fds == standard;
  });
  EXPECT_EQ(fds, standard);
  EXPECT_TRUE(fs::read_symlink(proc / "fd/0").string().starts_with("pipe:"));
  EXPECT_TRUE(fs::read_symlink(proc / "fd/1").string().starts_with("pipe:"));
  EXPECT_EQ(fs::read_symlink(proc / "fd/2"), fs::read_symlink("/proc/self/fd/2"));

  // The new program's environment is readable a moment after its executable shows.
  std::vector<std::string> env;
  ASSERT_TRUE(wait_until([&] {
    env.clear();
    std::ifstream in(proc / "environ", std::ios::binary);
    for (std::string entry; std::getline(in, entry, '\0');) env.push_back(entry);
    return !env.empty();
  }));
  EXPECT_EQ(count_of(env, "ORVANE_DATA=" + (tmp_.path() / "data").string()), 1u);
  EXPECT_EQ(count_of(env, "ORVANE_DATA=/inherited/value"), 0u);
  EXPECT_EQ(count_of(env, std::string("PATH=") + std::getenv("PATH")), 1u);

  EXPECT_EQ(proc_status_field(pid, "SigIgn"), "0000000000000000");
  EXPECT_EQ(proc_status_field(pid, "SigBlk"), "0000000000000000");
}

TEST_F(SupervisorTest, FailedStartLogsOnceAndGivesUp) {
  fs::path folder_candidate = tmp_.path() / "a-folder";
  fs::create_directory(folder_candidate);
  fs::path empty_bin = tmp_.path() / "empty-bin";
  fs::create_directory(empty_bin);
  std::string saved_path = std::getenv("PATH");

  struct Case {
    const char* name;
    SidecarPlan plan;
    std::string line;
  };
  // No candidate file and no node on PATH: the project folder is an empty one, and the fake
  // application's resource folder (the test program's folder) holds no sidecar.
  SidecarPlan missing = default_sidecar_plan(host::resource_folder(), (tmp_.path() / "project").string());
  missing.data_folder = tmp_.path() / "data-missing";
  SidecarPlan folder = plan_for(folder_candidate);
  folder.data_folder = tmp_.path() / "data-folder";
  const Case cases[] = {
      {"nothing to run", missing, "[shell] sidecar spawn failed (node): " + util::os_error_text(ENOENT)},
      {"a folder at the path", folder,
       "[shell] sidecar spawn failed (" + folder_candidate.string() + "): " + util::os_error_text(EACCES)},
  };
  for (const auto& c : cases) {
    StderrCapture log;
    ::setenv("PATH", empty_bin.c_str(), 1);
    spawn_sidecar(fake_.app, shared_, c.plan);
    ::setenv("PATH", saved_path.c_str(), 1);
    EXPECT_EQ(log.lines(), std::vector<std::string>{c.line}) << c.name;
    EXPECT_EQ(shared_.use_count(), 1) << c.name << ": no reader may hold the record";
    EXPECT_FALSE(has_child()) << c.name;
    EXPECT_TRUE(fs::is_directory(*c.plan.data_folder)) << c.name;
  }
  EXPECT_TRUE(children_of_this_process().empty());
}

TEST_F(SupervisorTest, ManyRestartsLeaveNoZombieAndNoDescriptor) {
  fs::path starts = tmp_.path() / "starts";
  fs::path script = tmp_.write_script("sidecar", "echo x >> '" + starts.string() + "'\necho bye\n");
  const int descriptors_before = open_descriptor_count();

  spawn_sidecar(fake_.app, shared_, plan_for(script, 20ms));
  ASSERT_TRUE(wait_until([&] { return read_lines(starts).size() >= 25; }, 30s));
  // While it cycles, at most the sidecar of the moment is a child; ended ones are collected.
  for (int i = 0; i < 10; ++i) {
    std::size_t zombies = 0;
    for (const auto& child : children_of_this_process()) zombies += child.state == 'Z';
    EXPECT_LE(zombies, 1u);
    std::this_thread::sleep_for(7ms);
  }
  quit_and_wait_for_readers();

  EXPECT_TRUE(wait_until([&] { return children_of_this_process().empty(); }))
      << children_of_this_process().size() << " children left";
  EXPECT_EQ(open_descriptor_count(), descriptors_before);
  EXPECT_GE(count_of(log_.lines(), kRestartLine), 24u);
}

// However a sidecar ends, it is collected within a second, even when no later start comes to do
// it: the restarted sidecar below runs until its input closes.
TEST_F(SupervisorTest, EndedSidecarIsCollectedWithinASecondWhateverBecameOfItsOutput) {
  struct Case {
    const char* name;
    std::string first_run;  // shell lines; the sidecar then lives two more seconds unless killed
    bool quit = false;
  };
  const Case cases[] = {
      {"closes its output and lives on", "exec >&-"},
      {"writes a line that is not UTF-8 and lives on", R"(printf 'ok\n\377\n')"},
      // The reader never sees the end of the output while the helper holds it.
      {"leaves its output open in a process it started", R"(sleep 30 & echo $! > "$0.helper")"},
      {"is killed by Quit while a process it started holds its output", R"(sleep 30 & echo $! > "$0.helper"; exec cat)",
       true},
  };
  int index = 0;
  for (const auto& c : cases) {
    StderrCapture log;
    SharedRef shared = std::make_shared<Shared>();
    fs::path script = tmp_.write_script("ended-" + std::to_string(index++), std::string(R"(
if [ ! -e "$0.pid" ]; then
  echo $$ > "$0.pid"
  )") + c.first_run + R"(
  sleep 2
  exit 0
fi
exec cat
)");
    const fs::path pid_file = script.string() + ".pid";
    const fs::path helper_file = script.string() + ".helper";
    // A whole line read from the file the sidecar writes, or 0 until then.
    auto pid_in = [](const fs::path& file) {
      auto text = test_support::read_file(file);
      return text && text->ends_with("\n") ? static_cast<pid_t>(std::stoi(text.value())) : pid_t{0};
    };
    spawn_sidecar(fake_.app, shared, plan_for(script));
    // Not from the handle: the first three may end their output, and so lose the handle, at once.
    pid_t first = 0;
    ASSERT_TRUE(wait_until([&] { return (first = pid_in(pid_file)) > 0; })) << c.name;
    if (c.quit) {
      ASSERT_TRUE(wait_until([&] { return pid_in(helper_file) > 0; })) << c.name;
      shared->quit_and_kill_sidecar();
    }

    ASSERT_TRUE(wait_until([&] { return child_state(first).value_or('Z') == 'Z'; }, 10s)) << c.name;
    EXPECT_TRUE(wait_until([&] { return !child_state(first).has_value(); }, 1s))
        << c.name << ": the ended sidecar is still a zombie\n"
        << log.text();

    if (pid_t helper = pid_in(helper_file); helper > 0) ::kill(helper, SIGKILL);
    shared->quit_and_kill_sidecar();
    ASSERT_TRUE(wait_until([&] { return shared.use_count() == 1; })) << c.name;
  }
  EXPECT_TRUE(wait_until([&] { return children_of_this_process().empty(); }));
}

// A line past the bound reaches the log in pieces, nothing after a handshake prefix in such a
// line does, and reading goes on after it.
TEST_F(SupervisorTest, LongLinesReachTheLogInPiecesAndReadingGoesOn) {
  const std::size_t long_line = 2 * kMaxSidecarLineBytes + 1000;
  const std::size_t before_prefix = kMaxSidecarLineBytes + 5000;
  fs::path script = tmp_.write_script("sidecar", "head -c " + std::to_string(long_line) + R"( /dev/zero | tr '\0' x
echo
head -c )" + std::to_string(before_prefix) + R"( /dev/zero | tr '\0' y
echo 'CVOR_IPC {"port":5,"token":"secret-long"}'
echo after
exec cat
)");
  spawn_sidecar(fake_.app, shared_, plan_for(script));
  ASSERT_TRUE(wait_until([&] { return count_of(log_.lines(), "[sidecar] after") == 1; })) << log_.lines().size();

  const std::string x_piece = "[sidecar] " + std::string(kMaxSidecarLineBytes, 'x');
  EXPECT_EQ(log_.lines(), (std::vector<std::string>{
                              x_piece,
                              x_piece,
                              "[sidecar] " + std::string(1000, 'x'),
                              "[sidecar] " + std::string(kMaxSidecarLineBytes, 'y'),
                              "[sidecar] " + std::string(5000, 'y') + "CVOR_IPC",
                              "[sidecar] after",
                          }));
  EXPECT_FALSE(shared_->ipc().has_value());
  EXPECT_TRUE(has_child());
}

// A sidecar whose output ends it, then lives on as long as nobody kills it: it ignores its
// closed input and the polite signals. Its fifth start behaves and stays. Each start writes
// down every earlier start that still exists, even as a zombie.
std::string stubborn_sidecar(const std::string& ending) {
  return R"sh(
pids="$0.pids"
if [ -e "$pids" ]; then
  while read -r p; do
    if [ -e "/proc/$p" ]; then echo "$p" >> "$0.overlaps"; fi
  done < "$pids"
fi
echo $$ >> "$pids"
if [ "$(wc -l < "$pids")" -ge 5 ]; then
  echo 'CVOR_IPC {"port":4444,"token":"t"}'
  exec cat
fi
trap '' HUP INT TERM PIPE
)sh" + ending +
         R"sh(
exec sleep 30
)sh";
}

// Two sidecars side by side could print one order twice: whatever ends the reading, the old one
// is killed and collected before the next one starts.
TEST_F(SupervisorTest, ARestartEndsTheOldSidecarBeforeTheNextStarts) {
  struct Case {
    const char* name;
    std::string ending;
  };
  const Case cases[] = {
      {"a line that is not UTF-8", R"(printf 'ok\n\377\n')"},
      {"closes its output", "exec >&-"},
  };
  int index = 0;
  for (const auto& c : cases) {
    StderrCapture log;
    SharedRef shared = std::make_shared<Shared>();
    fs::path script = tmp_.write_script("stubborn-" + std::to_string(index++), stubborn_sidecar(c.ending));
    spawn_sidecar(fake_.app, shared, plan_for(script, 20ms));
    ASSERT_TRUE(wait_until([&] { return shared->ipc().has_value(); })) << c.name << "\n" << log.text();

    std::vector<std::string> pids = read_lines(script.string() + ".pids");
    ASSERT_EQ(pids.size(), 5u) << c.name;
    EXPECT_FALSE(fs::exists(script.string() + ".overlaps"))
        << c.name << ": started while these ran: " << test_support::read_file(script.string() + ".overlaps").value();
    std::vector<std::string> alive;
    for (const auto& pid : pids)
      if (child_state(std::stoi(pid)).value_or('Z') != 'Z') alive.push_back(pid);
    EXPECT_EQ(alive, std::vector<std::string>{pids.back()}) << c.name;
    EXPECT_EQ(count_of(log.lines(), kRestartLine), 4u) << c.name;

    shared->quit_and_kill_sidecar();
    ASSERT_TRUE(wait_until([&] { return shared.use_count() == 1; })) << c.name;
    EXPECT_TRUE(wait_until([&] { return children_of_this_process().empty(); })) << c.name;
  }
}

// Kernels before 5.3 and sandboxes that filter the call have no process descriptors: sidecars
// still start, are killed at a restart and by Quit, and are collected.
TEST_F(SupervisorTest, RunsWhereProcessDescriptorsAreRefused) {
  ASSERT_TRUE(refuse_process_descriptors()) << util::last_os_error_text();
  ASSERT_EQ(::syscall(SYS_pidfd_open, ::getpid(), 0), -1);
  ASSERT_EQ(errno, ENOSYS);

  fs::path script = tmp_.write_script("sidecar", stubborn_sidecar("exec >&-"));
  spawn_sidecar(fake_.app, shared_, plan_for(script, 20ms));
  ASSERT_TRUE(wait_until([&] { return shared_->ipc().has_value(); })) << log_.text();
  EXPECT_EQ(log_.text().find("spawn failed"), std::string::npos) << log_.text();
  EXPECT_FALSE(fs::exists(script.string() + ".overlaps"));
  std::vector<std::string> pids = read_lines(script.string() + ".pids");
  ASSERT_EQ(pids.size(), 5u);

  quit_and_wait_for_readers();
  EXPECT_TRUE(wait_until([&] { return children_of_this_process().empty(); }));
  EXPECT_FALSE(fs::exists("/proc/" + pids.back()));
}

// Without a data folder of its own the plan uses the user's: under XDG_DATA_HOME here.
TEST_F(SupervisorTest, TheSidecarGetsTheUsersDataFolder) {
  std::optional<std::string> saved;
  if (const char* value = std::getenv("XDG_DATA_HOME")) saved = value;
  const fs::path data_home = tmp_.path() / "data-home";
  ::setenv("XDG_DATA_HOME", data_home.c_str(), 1);
  SidecarPlan plan = plan_for(tmp_.write_script("sidecar", "echo \"data=$ORVANE_DATA\"\nexec cat\n"));
  plan.data_folder.reset();
  spawn_sidecar(fake_.app, shared_, plan);
  const std::string expected = "[sidecar] data=" + (data_home / "corvella-orvane").string();
  EXPECT_TRUE(wait_until([&] { return count_of(log_.lines(), expected) == 1; })) << log_.text();
  EXPECT_TRUE(fs::is_directory(data_home / "corvella-orvane"));
  if (saved)
    ::setenv("XDG_DATA_HOME", saved->c_str(), 1);
  else
    ::unsetenv("XDG_DATA_HOME");
}

}  // namespace
}  // namespace app

namespace app {
namespace {

// The development stand-in under the real supervisor and loopback client, as `make run` uses it.
TEST_F(SupervisorTest, StandInSidecarSpeaksTheShellsProtocol) {
  if (std::system("command -v node > /dev/null 2>&1") != 0) GTEST_SKIP() << "node is not installed";
  SidecarPlan plan;
  plan.candidates.push_back({"node", {QUILLET_REPO_DIR "/src/sidecar.js"}, true});
  plan.data_folder = tmp_.path() / "data";
  spawn_sidecar(fake_.app, shared_, plan);
  ASSERT_TRUE(wait_until([&] { return shared_->ipc().has_value(); })) << log_.text();
  EXPECT_EQ(log_.text().find(shared_->ipc()->token), std::string::npos);

  auto status = ipc_request(*shared_, "GET", "/status", std::nullopt);
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(util::to_compact_json(status.value()), R"({"state":"unpaired","server":"https://bridge.corvella.com"})");

  auto refused = ipc_request(*shared_, "POST", "/pair", util::Json{{"code", "01234567"}});
  ASSERT_TRUE(refused) << refused.error();
  EXPECT_TRUE(refused->contains("error"));

  auto paired = ipc_request(*shared_, "POST", "/pair", util::Json{{"code", "12345678"}});
  ASSERT_TRUE(paired) << paired.error();
  EXPECT_EQ(util::to_compact_json(paired.value()), R"({"state":"reconnecting"})");
  std::ifstream config(tmp_.path() / "data" / "config.json");
  std::string text((std::istreambuf_iterator<char>(config)), std::istreambuf_iterator<char>());
  auto parsed = util::parse_json(text);
  ASSERT_TRUE(parsed) << text;
  EXPECT_TRUE(parsed->at("bridgeId").is_string());

  // Quit kills it; its stdin closing would have ended it as well.
  quit_and_wait_for_readers();
  EXPECT_TRUE(wait_until([&] { return children_of_this_process().empty(); }));
}

}  // namespace
}  // namespace app
