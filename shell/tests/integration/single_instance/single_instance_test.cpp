#include "host/instance/single_instance.hpp"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <latch>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "host/bundle/restart.hpp"
#include "support/fake_backend.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using namespace std::chrono_literals;

struct Received {
  std::vector<std::string> args;
  std::string cwd;
  bool on_main_thread = false;
};

// What the running instance's callback saw, in order.
class Recorder {
 public:
  host::SingleInstancePlugin::Callback callback() {
    return [this](host::App& app, std::vector<std::string> args, std::string cwd) {
      bool on_main = app.backend().is_main_thread();
      std::lock_guard lock(mutex_);
      received_.push_back({std::move(args), std::move(cwd), on_main});
      changed_.notify_all();
    };
  }
  // Waits until `count` messages arrived; returns all arrived by then.
  std::vector<Received> wait_for(std::size_t count, std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, limit, [&] { return received_.size() >= count; });
    return received_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Received> received_;
};

sockaddr_un address_of(const fs::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  return address;
}

// Connects as a raw peer; -1 with errno set when that fails.
int connect_to(const fs::path& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address = address_of(path);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    int error = errno;
    close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

bool send_raw(const fs::path& path, const std::string& bytes) {
  int fd = connect_to(path);
  if (fd < 0) return false;
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  close(fd);
  return done == bytes.size();
}

// A socket file at `path`, listening or left behind as by a crashed instance.
int bind_socket(const fs::path& path, bool listening) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_un address = address_of(path);
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return -1;
  if (listening) {
    listen(fd, 4);
    return fd;
  }
  close(fd);
  return -2;
}

ino_t inode_of(const fs::path& path) {
  struct stat info {};
  return lstat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

struct Nobody {
  uid_t uid;
  gid_t gid;
};

std::optional<Nobody> nobody() {
  passwd* entry = getpwnam("nobody");
  if (entry == nullptr) return std::nullopt;
  return Nobody{entry->pw_uid, entry->pw_gid};
}

// Becomes `who` in a forked child; only system calls from here on.
bool become(const Nobody& who) {
  return setgroups(0, nullptr) == 0 && setresgid(who.gid, who.gid, who.gid) == 0 &&
         setresuid(who.uid, who.uid, who.uid) == 0;
}

int wait_child(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// An application with the guard on a socket in a fresh folder, as a first or second start.
struct Start {
  test_support::FakeApp fake;
  host::SingleInstancePlugin* guard = nullptr;
  std::optional<int> ended_with;
};

class SingleInstanceTest : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/qsi-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    folder_ = pattern;
    // Others may enter, as a shared /tmp allows; the socket file's own rights decide.
    fs::permissions(folder_, fs::perms::all | fs::perms::sticky_bit);
    socket_ = folder_ / "si.sock";
  }
  void TearDown() override {
    starts_.clear();
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }

  Start& start(Recorder* recorder = nullptr) {
    auto start = std::make_unique<Start>();
    Start* raw = start.get();
    auto guard = std::make_unique<host::SingleInstancePlugin>(
        recorder ? recorder->callback() : [](host::App&, std::vector<std::string>, std::string) {});
    guard->set_socket_path(socket_.string());
    guard->set_process_end([raw](int status) { raw->ended_with = status; });
    raw->guard = guard.get();
    host::Builder builder;
    builder.plugin(std::move(guard));
    raw->fake = test_support::make_fake_app(std::move(builder));
    starts_.push_back(std::move(start));
    return *raw;
  }

  // A recorder outlives every start: a listener may still call back while its test ends.
  Recorder& make_recorder() { return *recorders_.emplace_back(std::make_unique<Recorder>()); }

  fs::path folder_;
  fs::path socket_;
  std::vector<std::unique_ptr<Recorder>> recorders_;
  std::vector<std::unique_ptr<Start>> starts_;
};

std::set<int> open_descriptors() {
  std::set<int> fds;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) fds.insert(std::stoi(entry.path().filename()));
  return fds;
}

TEST_F(SingleInstanceTest, FirstStartListensOnAPrivateSocket) {
  std::set<int> before = open_descriptors();
  Start& first = start();
  EXPECT_TRUE(first.guard->is_listening());
  EXPECT_FALSE(first.ended_with);
  struct stat info {};
  ASSERT_EQ(lstat(socket_.c_str(), &info), 0);
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  std::set<int> opened;
  for (int fd : open_descriptors())
    if (!before.contains(fd)) opened.insert(fd);
  EXPECT_FALSE(opened.empty());
  for (int fd : opened) {
    int flags = fcntl(fd, F_GETFD);
    if (flags != -1) {
      EXPECT_TRUE(flags & FD_CLOEXEC) << "descriptor " << fd;
    }
  }
}

TEST_F(SingleInstanceTest, SecondStartHandsOverAndEndsWithZero) {
  Recorder& recorder = make_recorder();
  Start& first = start(&recorder);
  ASSERT_TRUE(first.guard->is_listening());

  Start& second = start();
  EXPECT_EQ(second.ended_with, 0);
  EXPECT_FALSE(second.guard->is_listening());

  auto received = recorder.wait_for(1);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].args, host::current_command_line());
  EXPECT_EQ(received[0].cwd, fs::current_path().string());
  EXPECT_FALSE(received[0].on_main_thread);
  EXPECT_TRUE(first.guard->is_listening());
}

TEST_F(SingleInstanceTest, StaleSocketFileIsReplaced) {
  ASSERT_EQ(bind_socket(socket_, false), -2);
  ASSERT_EQ(connect_to(socket_), -1);
  ASSERT_EQ(errno, ECONNREFUSED);

  Recorder& recorder = make_recorder();
  Start& first = start(&recorder);
  EXPECT_FALSE(first.ended_with);
  EXPECT_TRUE(first.guard->is_listening());

  // The stale file refused connections; this one takes them.
  ASSERT_TRUE(send_raw(socket_, host::encode_second_start("/w", {"/bin/q", "x"})));
  auto received = recorder.wait_for(1);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].args, (std::vector<std::string>{"/bin/q", "x"}));
}

struct BadMessage {
  std::string name;
  std::string bytes;
  friend void PrintTo(const BadMessage& m, std::ostream* out) { *out << m.name; }
};

class DroppedMessageTest : public SingleInstanceTest, public testing::WithParamInterface<BadMessage> {};

// Messages are handled in the order their senders connected, so once the good one arrived the
// bad one was handled.
TEST_P(DroppedMessageTest, DroppedWithoutCallbackAndGuardKeepsAccepting) {
  Recorder& recorder = make_recorder();
  Start& first = start(&recorder);
  ASSERT_TRUE(first.guard->is_listening());

  send_raw(socket_, GetParam().bytes);
  ASSERT_TRUE(send_raw(socket_, host::encode_second_start("/good", {"/bin/q"})));

  auto received = recorder.wait_for(1);
  ASSERT_FALSE(received.empty());
  EXPECT_EQ(received[0].cwd, "/good");
}

INSTANTIATE_TEST_SUITE_P(Messages, DroppedMessageTest,
                         testing::Values(BadMessage{"NotUtf8", "/w\0\0/bin/q\0\xff\xfe"s},
                                         BadMessage{"Oversized", "/w\0\0/bin/q\0"s + std::string(1 << 20, 'a')}),
                         [](const auto& info) { return info.param.name; });

// Connects without waiting for a place in the queue; -1 when there is none.
int connect_without_waiting(const fs::path& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_un address = address_of(path);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Peers that connect and then neither send nor close: each is held up to the guard's deadline
// for a message (seconds), so a guard that waited on them one by one would keep a second start
// waiting for minutes.
TEST_F(SingleInstanceTest, SilentPeersDoNotHoldUpASecondStart) {
  Recorder& recorder = make_recorder();
  Start& first = start(&recorder);
  ASSERT_TRUE(first.guard->is_listening());
  std::vector<int> silent;
  for (int i = 0; i < 20; ++i) {
    int fd = connect_without_waiting(socket_);
    if (fd >= 0) silent.push_back(fd);
  }
  EXPECT_GE(silent.size(), 16u) << "the silent peers could not even connect";

  Start& second = start();
  EXPECT_EQ(second.ended_with, 0) << "the second start did not hand over";
  // Well within the guard's deadline for a silent peer: no silent peer had to give up first.
  auto received = recorder.wait_for(1, 3s);
  ASSERT_EQ(received.size(), 1u) << "the second start's message did not arrive";
  EXPECT_EQ(received[0].args, host::current_command_line());
  for (int fd : silent) close(fd);
}

// Two starts at the same moment, with a crashed instance's socket file at the path: one becomes
// the running instance and the other hands over to it. Clearing the stale file and listening
// must not interleave, or the second clears the first's fresh socket and both run.
TEST_F(SingleInstanceTest, StartsAtTheSameMomentMakeOneInstance) {
  constexpr int kRounds = 30;
  constexpr int kStarts = 4;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_EQ(bind_socket(socket_, false), -2);
    struct Racer {
      std::unique_ptr<host::SingleInstancePlugin> owned;
      host::SingleInstancePlugin* guard = nullptr;
      std::optional<test_support::FakeApp> fake;
      std::atomic<bool> ended{false};
    };
    std::vector<std::unique_ptr<Racer>> racers;
    for (int i = 0; i < kStarts; ++i) {
      auto racer = std::make_unique<Racer>();
      racer->owned =
          std::make_unique<host::SingleInstancePlugin>([](host::App&, std::vector<std::string>, std::string) {});
      racer->guard = racer->owned.get();
      racer->guard->set_socket_path(socket_.string());
      racer->guard->set_process_end([r = racer.get()](int) { r->ended = true; });
      racers.push_back(std::move(racer));
    }
    std::latch together(kStarts);
    std::vector<std::thread> threads;
    for (auto& racer : racers) {
      threads.emplace_back([&together, r = racer.get()] {
        host::Builder builder;
        builder.plugin(std::move(r->owned));
        together.arrive_and_wait();
        r->fake = test_support::make_fake_app(std::move(builder));
      });
    }
    for (auto& t : threads) t.join();
    int listening = 0, handed_over = 0;
    for (auto& racer : racers) {
      listening += racer->guard->is_listening() ? 1 : 0;
      handed_over += racer->ended ? 1 : 0;
    }
    EXPECT_EQ(listening, 1);
    EXPECT_EQ(handed_over, kStarts - 1);
    for (auto& racer : racers)
      racer->guard->on_run_event(*racer->fake->app, host::RunEvent{host::RunEventKind::Exit, 0});
    racers.clear();
    std::error_code ignored;
    fs::remove(socket_, ignored);
    if (HasFailure()) break;
  }
}

TEST_F(SingleInstanceTest, ExitRemovesTheSocketFile) {
  Start& first = start();
  first.guard->on_run_event(*first.fake.app, host::RunEvent{host::RunEventKind::ExitRequested, 0});
  EXPECT_TRUE(fs::exists(fs::symlink_status(socket_)));
  EXPECT_TRUE(first.guard->is_listening());

  first.guard->on_run_event(*first.fake.app, host::RunEvent{host::RunEventKind::Exit, 0});
  EXPECT_FALSE(fs::exists(fs::symlink_status(socket_)));
  EXPECT_FALSE(first.guard->is_listening());
  EXPECT_EQ(connect_to(socket_), -1);

  // The next start is the running instance again.
  Start& next = start();
  EXPECT_FALSE(next.ended_with);
  EXPECT_TRUE(next.guard->is_listening());
}

TEST_F(SingleInstanceTest, ExitLeavesASocketFileThatIsNoLongerOurs) {
  Start& first = start();
  ASSERT_TRUE(first.guard->is_listening());
  fs::remove(socket_);
  int other = bind_socket(socket_, true);
  ASSERT_GE(other, 0);
  ino_t theirs = inode_of(socket_);

  first.guard->on_run_event(*first.fake.app, host::RunEvent{host::RunEventKind::Exit, 0});
  EXPECT_EQ(inode_of(socket_), theirs);
  close(other);
}

// ---- other users ---------------------------------------------------------------------------

class OtherUserTest : public SingleInstanceTest {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    auto who = nobody();
    if (!who) GTEST_SKIP() << "no account \"nobody\"";
    nobody_ = *who;
    SingleInstanceTest::SetUp();
  }
  Nobody nobody_{};
};

// The child's exit status: 0 sent in full, 1 could not connect, 2 connected but could not send,
// 3 could not change user.
int send_as_nobody(const Nobody& who, const fs::path& path, const std::string& bytes) {
  pid_t pid = fork();
  if (pid == 0) {
    if (!become(who)) _exit(3);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address = address_of(path);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) _exit(1);
    ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    _exit(n == static_cast<ssize_t>(bytes.size()) ? 0 : 2);
  }
  return wait_child(pid);
}

TEST_F(OtherUserTest, SocketFileRefusesOtherUsers) {
  Recorder& recorder = make_recorder();
  start(&recorder);
  EXPECT_EQ(send_as_nobody(nobody_, socket_, host::encode_second_start("/evil", {"/x"})), 1);
}

TEST_F(OtherUserTest, PeerOfAnotherUserIsIgnored) {
  Recorder& recorder = make_recorder();
  Start& first = start(&recorder);
  // Open the file itself up, so that only the check of the peer stands in the way.
  ASSERT_EQ(chmod(socket_.c_str(), 0666), 0);
  // Connected; the send itself may already meet the guard's closed end.
  int child = send_as_nobody(nobody_, socket_, host::encode_second_start("/evil", {"/x"}));
  ASSERT_TRUE(child == 0 || child == 2) << "child status " << child;
  ASSERT_TRUE(send_raw(socket_, host::encode_second_start("/good", {"/bin/q"})));

  auto received = recorder.wait_for(1);
  ASSERT_FALSE(received.empty());
  EXPECT_EQ(received[0].cwd, "/good");
  EXPECT_TRUE(first.guard->is_listening());
}

// Whatever is at the path, this start neither speaks to it nor removes it, and runs on alone.
void expect_untouched_ordinary_start(const Start& s, const fs::path& path, ino_t inode, uid_t owner) {
  EXPECT_FALSE(s.ended_with);
  EXPECT_FALSE(s.guard->is_listening());
  struct stat info {};
  ASSERT_EQ(lstat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_ino, inode);
  EXPECT_EQ(info.st_uid, owner);
}

TEST_F(SingleInstanceTest, PathThatIsNotASocketIsLeftAlone) {
  std::ofstream(socket_) << "a file";
  Start& s = start();
  expect_untouched_ordinary_start(s, socket_, inode_of(socket_), geteuid());
}

TEST_F(OtherUserTest, SocketFileOfAnotherUserIsNotTrusted) {
  for (bool listening : {true, false}) {
    SCOPED_TRACE(listening ? "listening" : "stale");
    int theirs = bind_socket(socket_, listening);
    ASSERT_NE(theirs, -1);
    ASSERT_EQ(lchown(socket_.c_str(), nobody_.uid, nobody_.gid), 0);
    ino_t inode = inode_of(socket_);

    Start& s = start();
    expect_untouched_ordinary_start(s, socket_, inode, nobody_.uid);
    if (listening) {
      EXPECT_EQ(accept4(theirs, nullptr, nullptr, SOCK_CLOEXEC), -1) << "a connection reached the socket";
      close(theirs);
    }
    fs::remove(socket_);
  }
}

// The file belongs to us, but the one listening behind it is another user: nothing is sent.
TEST_F(OtherUserTest, ListenerOfAnotherUserIsNotTrusted) {
  int ready[2], go[2];
  ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(go, O_CLOEXEC), 0);
  pid_t pid = fork();
  if (pid == 0) {
    // Listens as nobody, waits until the start is over, then counts the bytes that arrived.
    close(ready[0]);
    close(go[1]);
    if (!become(nobody_)) _exit(3);
    int fd = bind_socket(socket_, true);
    if (fd < 0) _exit(4);
    char signal = 1;
    if (write(ready[1], &signal, 1) != 1 || read(go[0], &signal, 1) != 1) _exit(5);
    std::size_t bytes = 0;
    for (int connection; (connection = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK)) >= 0;) {
      char buffer[256];
      for (ssize_t n; (n = read(connection, buffer, sizeof buffer)) > 0;) bytes += static_cast<std::size_t>(n);
      close(connection);
    }
    _exit(bytes > 0 ? 2 : 0);
  }
  close(ready[1]);
  close(go[0]);
  // Whatever fails below, the child is released and reaped.
  struct Child {
    pid_t pid;
    int go;
    int finish() {
      if (go >= 0) close(std::exchange(go, -1));
      return pid > 0 ? wait_child(std::exchange(pid, -1)) : -1;
    }
    ~Child() { finish(); }
  } child{pid, go[1]};
  char signal = 0;
  ASSERT_EQ(read(ready[0], &signal, 1), 1);
  close(ready[0]);
  ASSERT_EQ(lchown(socket_.c_str(), geteuid(), getegid()), 0);
  ino_t inode = inode_of(socket_);

  Start& s = start();
  expect_untouched_ordinary_start(s, socket_, inode, geteuid());
  ASSERT_EQ(write(child.go, &signal, 1), 1);
  EXPECT_EQ(child.finish(), 0);
}

}  // namespace
