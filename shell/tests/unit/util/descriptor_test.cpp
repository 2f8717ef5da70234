// The descriptor owner, the deadline wait and the send-all that the loopback client, the
// single-instance guard and the quit signal stand on.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "support/wait_until.hpp"
#include "util/deadline_wait.hpp"
#include "util/fd.hpp"
#include "util/os_error.hpp"
#include "util/send_all.hpp"

namespace util {
namespace {

using namespace std::chrono_literals;

// F_GETFD fails on a number that is not open, so this tells open from closed without changing the
// descriptor.
bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// pipe2 with O_CLOEXEC makes both ends close-on-exec. EXPECT is used because gtest's ASSERT cannot
// be used in a constructor.
struct Pipe {
  Fd read_end, write_end;
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read_end.reset(fds[0]);
    write_end.reset(fds[1]);
  }
};

struct SocketPair {
  Fd one, other;
  // flags is ORed into the socket type, so passing SOCK_NONBLOCK makes both ends non-blocking.
  explicit SocketPair(int flags = 0) {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | flags, 0, fds), 0);
    one.reset(fds[0]);
    other.reset(fds[1]);
  }
};

// A second close would hit whatever the system has handed the same number to since.
TEST(FdTest, ClosesExactlyOnceWhereverItIsMoved) {
  // After third.reset, the number must be closed, and dup then returns the lowest free number,
  // which is that same one. When the moved-from owners leave scope, they must not close it.
  const int number = ::dup(STDERR_FILENO);
  Fd reused;
  {
    Fd first(number);
    Fd second(std::move(first));
    Fd third;
    third = std::move(second);
    EXPECT_FALSE(first.valid());
    EXPECT_FALSE(second.valid());
    EXPECT_EQ(third.get(), number);
    third.reset();
    EXPECT_FALSE(is_open(number));
    reused.reset(::dup(STDERR_FILENO));
    ASSERT_EQ(reused.get(), number);
  }  // the owners moved from end here
  // The number is still open here, now held by reused, so neither moved-from owner closed it when
  // it went out of scope.
  EXPECT_TRUE(is_open(number));
}

TEST(FdTest, AnOwnerGivenAnotherClosesItsOwnAndKeepsTheNew) {
  Pipe pipe;
  const int old_read = pipe.read_end.get(), old_write = pipe.write_end.get();
  // Moving the write end onto the read end is expected to close the old read descriptor and keep
  // the write descriptor open under its new owner.
  pipe.read_end = std::move(pipe.write_end);
  EXPECT_FALSE(is_open(old_read));
  EXPECT_TRUE(is_open(old_write));
  auto& same = pipe.read_end;
  // Assigning the owner to itself is expected to leave its descriptor open.
  pipe.read_end = std::move(same);
  EXPECT_TRUE(is_open(old_write));
  // After release, the test closes the number itself, and the close must succeed.
  const int released = pipe.read_end.release();
  EXPECT_TRUE(is_open(released));
  EXPECT_EQ(::close(released), 0);
}

TEST(DeadlineWaitTest, TellsReadyFromCancelledWithoutADeadline) {
  struct Case {
    const char* name;
    bool data, hang_up, cancel;
    int expected;
  };
  // An expected 0 means ready. A hang-up also counts as ready, so the next read can report end of
  // file. A cancel pipe that has been written gives ECANCELED even when data is waiting.
  const Case cases[] = {
      {"data waiting", true, false, false, 0},
      {"writer gone: the next read says so", false, true, false, 0},
      {"cancelled", false, false, true, ECANCELED},
      {"cancelled with data waiting", true, false, true, ECANCELED},
  };
  for (const auto& c : cases) {
    Pipe watched, cancel;
    if (c.data) {
      ASSERT_EQ(::write(watched.write_end.get(), "x", 1), 1);
    }
    if (c.hang_up) watched.write_end.reset();
    if (c.cancel) {
      ASSERT_EQ(::write(cancel.write_end.get(), "x", 1), 1);
    }
    EXPECT_EQ(wait_ready(watched.read_end.get(), POLLIN, kNoDeadline, cancel.read_end.get()), c.expected) << c.name;
  }
}

TEST(DeadlineWaitTest, EndsAtTheDeadlineAndNotBefore) {
  Pipe watched, cancel;
  // Nothing is written within the 50 ms, so the wait must return ETIMEDOUT, and not before the
  // deadline.
  const auto deadline = std::chrono::steady_clock::now() + 50ms;
  EXPECT_EQ(wait_ready(watched.read_end.get(), POLLIN, deadline, cancel.read_end.get()), ETIMEDOUT);
  EXPECT_GE(std::chrono::steady_clock::now(), deadline);
  // A deadline already gone is not a wait without end (poll's negative time-out).
  EXPECT_EQ(wait_ready(watched.read_end.get(), POLLIN, deadline - 1h), ETIMEDOUT);
}

// Read by the interrupting thread too; a lock-free atomic is safe in a signal handler.
std::atomic<int> interruptions{0};
void count_interruption(int) { interruptions.fetch_add(1); }

// The state letter of a thread of this process: 'S' while it sleeps in a wait.
char thread_state(pid_t tid) {
  // The state letter is the field after the parenthesised command name. Searching for the last ')'
  // copes with a name that contains one, and '?' covers an unreadable file or a line that is too
  // short.
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  auto end_of_name = all.rfind(')');
  return end_of_name == std::string::npos || end_of_name + 2 >= all.size() ? '?' : all[end_of_name + 2];
}

TEST(DeadlineWaitTest, ASignalDuringTheWaitIsNotItsEnd) {
  struct sigaction action {
  }, saved{};
  action.sa_handler = count_interruption;  // no SA_RESTART; poll is never restarted anyway
  ASSERT_EQ(::sigaction(SIGUSR1, &action, &saved), 0);
  interruptions.store(0);
  Pipe watched;
  const pthread_t waiter = ::pthread_self();
  // gettid gives the kernel thread id used under /proc/self/task, while pthread_kill needs the
  // pthread handle.
  const auto waiter_tid = static_cast<pid_t>(::syscall(SYS_gettid));
  std::thread interrupter([&] {
    // Each of the three rounds waits until the waiter sleeps, sends the signal, and waits for the
    // handler to count it before starting the next round. Only after that is data written to end
    // the wait.
    for (int i = 0; i < 3; ++i) {
      test_support::wait_until([&] { return thread_state(waiter_tid) == 'S'; });
      ::pthread_kill(waiter, SIGUSR1);
      test_support::wait_until([&] { return interruptions > i; });
    }
    test_support::wait_until([&] { return thread_state(waiter_tid) == 'S'; });
    EXPECT_EQ(::write(watched.write_end.get(), "x", 1), 1);
  });
  // The one-hour deadline is never reached. After three interruptions, the wait must still end
  // with 0 for the written data.
  EXPECT_EQ(wait_ready(watched.read_end.get(), POLLIN, std::chrono::steady_clock::now() + 1h), 0);
  interrupter.join();
  EXPECT_EQ(interruptions.load(), 3);
  ::sigaction(SIGUSR1, &saved, nullptr);
}

// 23 does not divide 4096 or any other power of two, so a chunk lost, repeated or swapped at such
// a boundary changes the text.
std::string patterned(std::size_t size) {
  std::string text(size, '\0');
  for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + i % 23);
  return text;
}

// Far more than a socket or pipe buffer holds: the text goes in many pieces, with waits for room.
TEST(SendAllTest, EveryByteArrivesInOrder) {
  const std::string text = patterned(std::size_t{8} << 20);
  for (bool socket : {true, false}) {
    SocketPair sockets(SOCK_NONBLOCK);
    Pipe pipe;
    const int from = socket ? sockets.other.get() : pipe.read_end.get();
    // Clearing the file status flags makes the reading end blocking, so the reader's loop ends
    // only at end of file (8 << 20 bytes = 8 MiB are sent).
    ASSERT_EQ(::fcntl(from, F_SETFL, 0), 0);
    std::string received;
    std::thread reader([&] {
      char buffer[4096];
      for (ssize_t n; (n = ::read(from, buffer, sizeof buffer)) > 0;) received.append(buffer, std::size_t(n));
    });
    // The socket's sending end stays non-blocking, so send_all must wait for room each time the
    // buffer fills. The pipe's write end is blocking for write_all.
    Result<void> sent = socket ? send_all(sockets.one.get(), text, kNoDeadline) : write_all(pipe.write_end.get(), text);
    // Closing both writing ends gives the reader end of file, so join returns.
    sockets.one.reset();
    pipe.write_end.reset();
    reader.join();
    ASSERT_TRUE(sent) << sent.error();
    // Comparing with == inside EXPECT_TRUE avoids printing 8 MiB of text on a mismatch; the
    // message gives only the size received.
    EXPECT_TRUE(received == text) << (socket ? "socket: " : "pipe: ") << received.size() << " bytes";
  }
}

TEST(SendAllTest, AFullSocketEndsAtTheDeadlineOrOnCancel) {
  struct Case {
    const char* name;
    bool cancel;
    int expected;
  };
  // With nothing reading it, the non-blocking socket fills up. The deadline case expects EAGAIN's
  // text. The cancel pipe is written before the call and the deadline is an hour away, so only
  // cancellation can end that case.
  const Case cases[] = {
      {"deadline, as a send time-out", false, EAGAIN},
      {"cancelled", true, ECANCELED},
  };
  for (const auto& c : cases) {
    SocketPair sockets(SOCK_NONBLOCK);
    Pipe cancel;
    if (c.cancel) {
      ASSERT_EQ(::write(cancel.write_end.get(), "x", 1), 1);
    }
    const auto deadline = std::chrono::steady_clock::now() + (c.cancel ? 1h : 100ms);
    auto sent = send_all(sockets.one.get(), patterned(std::size_t{8} << 20), deadline, cancel.read_end.get());
    ASSERT_FALSE(sent) << c.name;
    EXPECT_EQ(sent.error(), os_error_text(c.expected)) << c.name;
  }
}

// Without MSG_NOSIGNAL the test program would end here, killed by SIGPIPE.
TEST(SendAllTest, APeerThatHasGoneIsAnErrorNotASignal) {
  SocketPair sockets;
  // The peer is closed before the send, so the send meets a socket with no peer and must return
  // EPIPE's text.
  sockets.other.reset();
  auto sent = send_all(sockets.one.get(), "hello", kNoDeadline);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), os_error_text(EPIPE));
}

}  // namespace
}  // namespace util
