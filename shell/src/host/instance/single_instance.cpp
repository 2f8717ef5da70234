#include "host/instance/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

#include "util/utf8.hpp"

namespace host {
namespace {

// A second start sends a working folder and a command line; anything larger is not one of ours,
// and a local peer must not be able to make the running instance hold unbounded memory.
constexpr std::size_t kMaxMessageBytes = 1 << 20;
// A peer that connects and then neither writes nor closes must not stall the guard for good.
constexpr auto kMessageDeadline = std::chrono::seconds(10);
constexpr int kListenBacklog = 16;

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

std::optional<sockaddr_un> unix_address(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof address.sun_path) return std::nullopt;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return address;
}

bool peer_is_same_user(int fd) {
  ucred credentials{};
  socklen_t size = sizeof credentials;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 || size != sizeof credentials) return false;
  return credentials.uid == ::geteuid();
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

enum class HandOver {
  Sent,         // a running instance of this user has the message
  NoInstance,   // no socket file, or nobody accepts on it: this start is the first
  NotPossible,  // anything else: run as an ordinary start, without the guard
};

// The socket file may be a leftover of a crash, or a trap set by another user in a shared /tmp:
// it is only spoken to, or replaced, when it is a socket of our own user.
HandOver hand_over(const std::string& path, const std::string& message) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return errno == ENOENT ? HandOver::NoInstance : HandOver::NotPossible;
  if (!S_ISSOCK(info.st_mode) || info.st_uid != ::geteuid()) return HandOver::NotPossible;

  auto address = unix_address(path);
  if (!address) return HandOver::NotPossible;
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return HandOver::NotPossible;
  int connected;
  do {
    connected = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address);
  } while (connected != 0 && errno == EINTR);
  if (connected != 0) {
    if (errno != ECONNREFUSED && errno != ENOENT) return HandOver::NotPossible;
    // A stale file of ours: nobody listens on it any more.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return HandOver::NotPossible;
    return HandOver::NoInstance;
  }
  // The listener's credentials are those it had when it called listen().
  if (!peer_is_same_user(fd.get())) return HandOver::NotPossible;
  if (!write_all(fd.get(), message)) return HandOver::NotPossible;
  return HandOver::Sent;
}

std::optional<std::string> read_message(int connection, int stop) {
  std::string message;
  const auto deadline = std::chrono::steady_clock::now() + kMessageDeadline;
  char buffer[64 * 1024];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd fds[2] = {{connection, POLLIN, 0}, {stop, POLLIN, 0}};
    int ready = ::poll(fds, 2, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0 || fds[1].revents != 0) return std::nullopt;
    ssize_t n = ::read(connection, buffer, sizeof buffer);
    if (n == 0) return message;
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return std::nullopt;
    }
    if (message.size() + static_cast<std::size_t>(n) > kMaxMessageBytes) return std::nullopt;
    message.append(buffer, static_cast<std::size_t>(n));
  }
}

bool accept_failure_is_transient(int error) {
  return error == EAGAIN || error == EWOULDBLOCK || error == EINTR || error == ECONNABORTED || error == EPROTO;
}

}  // namespace

std::string single_instance_socket_path(std::string_view identifier) {
  std::string name(identifier);
  std::replace_if(
      name.begin(), name.end(), [](char c) { return c == '.' || c == '-'; }, '_');
  return "/tmp/" + name + "_si.sock";
}

std::string encode_second_start(const std::string& cwd, const std::vector<std::string>& args) {
  std::string message = cwd;
  message.append(2, '\0');
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) message.push_back('\0');
    message += args[i];
  }
  return message;
}

std::optional<SecondStart> decode_second_start(const std::string& message) {
  if (!util::is_valid_utf8(message)) return std::nullopt;
  SecondStart decoded;
  const std::size_t pair = message.find(std::string_view("\0\0", 2));
  if (pair == std::string::npos) {
    // Not from a start of this program; it still asks the running instance to come forward.
    decoded.cwd = message;
    return decoded;
  }
  decoded.cwd = message.substr(0, pair);
  std::string_view rest = std::string_view(message).substr(pair + 2);
  for (;;) {
    std::size_t zero = rest.find('\0');
    decoded.args.emplace_back(rest.substr(0, zero));
    if (zero == std::string_view::npos) break;
    rest.remove_prefix(zero + 1);
  }
  return decoded;
}

std::vector<std::string> current_command_line() {
  std::ifstream file("/proc/self/cmdline", std::ios::binary);
  std::string raw((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::string_view rest = raw;
  while (!rest.empty()) {
    std::size_t zero = rest.find('\0');
    args.emplace_back(rest.substr(0, zero));
    if (zero == std::string_view::npos) break;
    rest.remove_prefix(zero + 1);
  }
  return args;
}

std::string current_working_folder_utf8() {
  std::string buffer(256, '\0');
  for (;;) {
    if (::getcwd(buffer.data(), buffer.size()) != nullptr) {
      buffer.resize(std::strlen(buffer.c_str()));
      return util::is_valid_utf8(buffer) ? buffer : std::string();
    }
    if (errno != ERANGE || buffer.size() > (1u << 20)) return {};
    buffer.resize(buffer.size() * 2);
  }
}

// ---- the running instance's side ----------------------------------------------------------

struct SingleInstancePlugin::Listener {
  App* app = nullptr;
  Callback callback;
  std::string path;
  dev_t device = 0;
  ino_t inode = 0;
  Fd socket;
  Fd stop_read;
  Fd stop_write;
  std::atomic<bool> stopping{false};
  std::thread thread;

  // Binds and listens at `path`; none when that is not possible (the application then runs
  // without the guard).
  static std::unique_ptr<Listener> open(const std::string& path) {
    auto address = unix_address(path);
    if (!address) return nullptr;
    auto listener = std::make_unique<Listener>();
    listener->socket.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!listener->socket.valid()) return nullptr;
    if (::bind(listener->socket.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0)
      return nullptr;
    struct stat info {};
    // Only this user may connect; the peer check on every connection stays the real gate.
    if (::chmod(path.c_str(), S_IRUSR | S_IWUSR) != 0 || ::lstat(path.c_str(), &info) != 0 ||
        ::listen(listener->socket.get(), kListenBacklog) != 0) {
      ::unlink(path.c_str());
      return nullptr;
    }
    listener->path = path;
    listener->device = info.st_dev;
    listener->inode = info.st_ino;
    int pipe_ends[2];
    if (::pipe2(pipe_ends, O_CLOEXEC) != 0) return nullptr;  // the destructor removes the file
    listener->stop_read.reset(pipe_ends[0]);
    listener->stop_write.reset(pipe_ends[1]);
    return listener;
  }

  void serve() {
    while (!stopping.load()) {
      pollfd fds[2] = {{socket.get(), POLLIN, 0}, {stop_read.get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      if (fds[0].revents == 0) continue;
      Fd connection(::accept4(socket.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (!connection.valid()) {
        if (accept_failure_is_transient(errno)) continue;
        // Out of descriptors or memory: the pending connection stays queued, so wait a moment
        // (or for the stop) rather than spin on it.
        pollfd stop_only{stop_read.get(), POLLIN, 0};
        ::poll(&stop_only, 1, 200);
        continue;
      }
      if (!peer_is_same_user(connection.get())) continue;
      auto message = read_message(connection.get(), stop_read.get());
      connection.reset();
      if (!message || stopping.load()) continue;
      auto decoded = decode_second_start(*message);
      if (!decoded) continue;
      callback(*app, std::move(decoded->args), std::move(decoded->cwd));
    }
  }

  // Stops accepting and removes the socket file, but only while it is still the one this
  // instance created: a later instance may already own the path.
  void stop_and_remove_file() {
    if (!stopping.exchange(true)) {
      char wake = 1;
      [[maybe_unused]] ssize_t n = ::write(stop_write.get(), &wake, 1);
    }
    struct stat info {};
    if (!path.empty() && ::lstat(path.c_str(), &info) == 0 && info.st_dev == device && info.st_ino == inode)
      ::unlink(path.c_str());
    path.clear();
  }

  ~Listener() {
    stop_and_remove_file();
    // The callback may be waiting for the main thread, which is why the exit event itself does
    // not wait here; by the time the plugin is destroyed the main thread no longer blocks it.
    if (thread.joinable()) thread.join();
  }
};

SingleInstancePlugin::SingleInstancePlugin(Callback callback) : callback_(std::move(callback)) {}

SingleInstancePlugin::~SingleInstancePlugin() = default;

bool SingleInstancePlugin::is_listening() const { return listener_ && !listener_->stopping.load(); }

Result<void> SingleInstancePlugin::setup(App& app) {
  if (socket_path_.empty()) socket_path_ = single_instance_socket_path(app.context().config.identifier);
  const std::string message = encode_second_start(current_working_folder_utf8(), current_command_line());

  switch (hand_over(socket_path_, message)) {
    case HandOver::Sent:
      if (end_process_)
        end_process_(0);
      else
        app.exit_process(0);
      return {};
    case HandOver::NotPossible:
      return {};
    case HandOver::NoInstance:
      break;
  }

  auto listener = Listener::open(socket_path_);
  if (!listener) return {};
  listener->app = &app;
  listener->callback = callback_;
  Listener* raw = listener.get();
  listener->thread = std::thread([raw] { raw->serve(); });
  listener_ = std::move(listener);
  return {};
}

void SingleInstancePlugin::on_run_event(App& app, const RunEvent& event) {
  (void)app;
  if (event.kind == RunEventKind::Exit && listener_) listener_->stop_and_remove_file();
}

}  // namespace host
