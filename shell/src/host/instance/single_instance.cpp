#include "host/instance/single_instance.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "host/bundle/restart.hpp"
#include "util/deadline_wait.hpp"
#include "util/fd.hpp"
#include "util/home_folder.hpp"
#include "util/send_all.hpp"
#include "util/utf8.hpp"

namespace host {
namespace {

// A peer that connects and then neither writes nor closes gives up its place after this.
constexpr auto kMessageDeadline = std::chrono::seconds(10);
// Connections read at the same time. A second start writes its message as soon as it is
// connected, so it needs its place only for a moment; when every place is taken, the connection
// held longest gives its place up to the newcomer, and silent peers cannot keep anyone out.
constexpr std::size_t kMaxClients = 8;
// The longest a second start waits for the running instance: for a place in its queue, to send,
// and for an instance that is just starting or ending to do so.
constexpr auto kHandOverDeadline = std::chrono::seconds(3);
constexpr auto kRetryInterval = std::chrono::milliseconds(20);
// After running out of descriptors or memory, accepting waits this long instead of spinning on
// a connection that stays queued.
constexpr auto kAcceptPause = std::chrono::milliseconds(200);
constexpr int kListenBacklog = 16;

using util::Fd;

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

enum class HandOver {
  Sent,         // a running instance of this user has the message
  NoInstance,   // no socket file, or nobody accepts on it: this start is the first
  NotPossible,  // anything else: run as an ordinary start, without the guard
};

// The socket file may be a leftover of a crash, or a file set there through a folder that was
// once shared: it is only spoken to, or replaced, when it is a socket of our own user. A stale one is removed
// only by the holder of the instance lock (`may_remove_stale`); anyone else could be removing the
// socket an instance has just created.
HandOver hand_over(const std::string& path, const std::string& message, bool may_remove_stale) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return errno == ENOENT ? HandOver::NoInstance : HandOver::NotPossible;
  if (!S_ISSOCK(info.st_mode) || info.st_uid != ::geteuid()) return HandOver::NotPossible;

  auto address = unix_address(path);
  if (!address) return HandOver::NotPossible;
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return HandOver::NotPossible;
  // Bounds the wait for a place in a full queue as well as the send.
  timeval timeout{std::chrono::duration_cast<std::chrono::seconds>(kHandOverDeadline).count(), 0};
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout) != 0) return HandOver::NotPossible;
  int connected;
  do {
    connected = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address);
  } while (connected != 0 && errno == EINTR);
  if (connected != 0) {
    if (errno != ECONNREFUSED && errno != ENOENT) return HandOver::NotPossible;
    if (!may_remove_stale) return HandOver::NoInstance;
    // A stale file of ours: nobody listens on it any more.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return HandOver::NotPossible;
    return HandOver::NoInstance;
  }
  // The listener's credentials are those it had when it called listen().
  if (!peer_is_same_user(fd.get())) return HandOver::NotPossible;
  if (!util::send_all(fd.get(), message, std::chrono::steady_clock::now() + kHandOverDeadline))
    return HandOver::NotPossible;
  return HandOver::Sent;
}

// Like the socket, a lock file that is not our own user's is not used.
Fd open_lock_file(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, S_IRUSR | S_IWUSR));
  if (!fd.valid()) return {};
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) return {};
  return fd;
}

struct Claim {
  HandOver outcome;
  Fd lock;  // held when the outcome is NoInstance: this start becomes the running instance
};

// The running instance holds the lock for as long as it listens, so whoever takes it knows that
// no instance of ours runs and may clear the path and listen, with no other start in between.
Claim claim_instance(const std::string& socket_path, const std::string& message) {
  Fd lock = open_lock_file(single_instance_lock_path(socket_path));
  if (!lock.valid()) return {HandOver::NotPossible, {}};
  const auto deadline = std::chrono::steady_clock::now() + kHandOverDeadline;
  for (;;) {
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) == 0) {
      // What still listens at the path then is a start that knows no lock; it gets the message.
      HandOver outcome = hand_over(socket_path, message, true);
      if (outcome == HandOver::NoInstance) return {outcome, std::move(lock)};
      return {outcome, {}};
    }
    if (errno != EWOULDBLOCK && errno != EINTR) return {HandOver::NotPossible, {}};
    HandOver outcome = hand_over(socket_path, message, false);
    if (outcome != HandOver::NoInstance) return {outcome, {}};
    // The holder is between taking the lock and listening, or between removing its socket and
    // ending: one of the two is a matter of moments.
    if (std::chrono::steady_clock::now() + kRetryInterval >= deadline) return {HandOver::NotPossible, {}};
    std::this_thread::sleep_for(kRetryInterval);
  }
}

// Creates what is missing of `folder`, readable by this user alone.
bool make_private_folder(const std::filesystem::path& folder) {
  std::filesystem::path partial;
  for (const auto& name : folder) {
    partial /= name;
    if (::mkdir(partial.c_str(), S_IRWXU) != 0 && errno != EEXIST) return false;
  }
  return true;
}

// Another user who could create files in the folder could plant a socket or a lock there.
bool only_this_user_creates_in(const std::filesystem::path& folder) {
  struct stat info {};
  return ::stat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() &&
         (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool accept_failure_is_transient(int error) {
  return error == EAGAIN || error == EWOULDBLOCK || error == EINTR || error == ECONNABORTED || error == EPROTO;
}

}  // namespace

std::optional<std::filesystem::path> single_instance_folder() {
  std::vector<std::filesystem::path> candidates;
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && runtime[0] == '/')
    candidates.emplace_back(runtime);
  if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache != nullptr && cache[0] == '/')
    candidates.emplace_back(cache);
  else if (auto home = util::home_folder(); home && home->is_absolute())
    candidates.push_back(*home / ".cache");
  for (const auto& folder : candidates)
    if (make_private_folder(folder) && only_this_user_creates_in(folder)) return folder;
  return std::nullopt;
}

std::string single_instance_socket_path(const std::filesystem::path& folder, std::string_view identifier) {
  std::string name(identifier);
  std::replace_if(
      name.begin(), name.end(), [](char c) { return c == '.' || c == '-'; }, '_');
  return (folder / (name + "_si.sock")).string();
}

std::optional<std::string> this_users_instance_socket(std::string_view identifier) {
  auto folder = single_instance_folder();
  if (!folder) return std::nullopt;
  return single_instance_socket_path(*folder, identifier);
}

std::string single_instance_lock_path(const std::string& socket_path) { return socket_path + ".lock"; }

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

bool SecondStartBuffer::append(std::string_view bytes) {
  if (dropped_) return false;
  if (bytes.size() > kMaxBytes - bytes_.size()) {
    dropped_ = true;
    std::string().swap(bytes_);
    return false;
  }
  bytes_.append(bytes);
  return true;
}

std::optional<SecondStart> SecondStartBuffer::finish() const {
  if (dropped_) return std::nullopt;
  return decode_second_start(bytes_);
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
  Fd lock;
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

  // A connection whose message is still arriving.
  struct Client {
    Fd connection;
    SecondStartBuffer message;
    std::chrono::steady_clock::time_point deadline;
  };
  enum class Progress { More, Complete, Failed };

  // Takes what the peer has sent so far, without waiting for more.
  static Progress read_available(Client& client) {
    char buffer[64 * 1024];
    for (;;) {
      ssize_t n = ::read(client.connection.get(), buffer, sizeof buffer);
      if (n == 0) return Progress::Complete;
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK ? Progress::More : Progress::Failed;
      }
      if (!client.message.append(std::string_view(buffer, static_cast<std::size_t>(n)))) return Progress::Failed;
    }
  }

  // Takes the waiting connections, a bounded number at a time so that reading goes on.
  void accept_waiting(std::vector<Client>& clients, std::chrono::steady_clock::time_point& accept_resumes) {
    for (std::size_t taken = 0; taken < kMaxClients; ++taken) {
      Fd connection(::accept4(socket.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (!connection.valid()) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) return;
        if (accept_failure_is_transient(errno)) continue;
        // Out of descriptors or memory: the pending connection stays queued.
        accept_resumes = std::chrono::steady_clock::now() + kAcceptPause;
        return;
      }
      if (!peer_is_same_user(connection.get())) continue;
      if (clients.size() >= kMaxClients) clients.erase(clients.begin());
      clients.push_back({std::move(connection), {}, std::chrono::steady_clock::now() + kMessageDeadline});
    }
  }

  // One thread serves every connection: none is ever waited on alone, so a peer that connects
  // and stays silent holds up nobody else.
  void serve() {
    using Clock = std::chrono::steady_clock;
    std::vector<Client> clients;  // oldest first
    Clock::time_point accept_resumes = Clock::time_point::min();
    std::vector<pollfd> fds;
    while (!stopping.load()) {
      const auto now = Clock::now();
      std::erase_if(clients, [&](const Client& c) { return c.deadline <= now; });
      const bool accepting = accept_resumes <= now;

      Clock::time_point wake = accepting ? util::kNoDeadline : accept_resumes;
      fds.assign({{stop_read.get(), POLLIN, 0}, {accepting ? socket.get() : -1, POLLIN, 0}});
      for (const Client& c : clients) {
        fds.push_back({c.connection.get(), POLLIN, 0});
        wake = std::min(wake, c.deadline);
      }
      if (int error = util::wait_until(fds, wake); error != 0 && error != ETIMEDOUT) return;
      if (fds[0].revents != 0) return;

      // Messages first, in the order their senders connected.
      std::vector<SecondStart> arrived;
      std::vector<bool> done(clients.size(), false);
      for (std::size_t i = 0; i < clients.size(); ++i) {
        if (fds[i + 2].revents == 0) continue;
        Progress progress = read_available(clients[i]);
        if (progress == Progress::More) continue;
        done[i] = true;
        if (progress != Progress::Complete) continue;
        if (auto message = clients[i].message.finish()) arrived.push_back(std::move(*message));
      }
      std::size_t index = 0;
      std::erase_if(clients, [&](const Client&) { return done[index++]; });

      for (auto& message : arrived) {
        if (stopping.load()) return;
        callback(*app, std::move(message.args), std::move(message.cwd));
      }
      if (fds[1].revents != 0) accept_waiting(clients, accept_resumes);
    }
  }

  // Stops accepting and removes the socket file, but only while it is still the one this
  // instance created: a later instance may already own the path. The lock goes last, so that
  // whoever takes it next finds the path clear.
  void stop_and_remove_file() {
    if (!stopping.exchange(true)) {
      char wake = 1;
      [[maybe_unused]] ssize_t n = ::write(stop_write.get(), &wake, 1);
    }
    struct stat info {};
    if (!path.empty() && ::lstat(path.c_str(), &info) == 0 && info.st_dev == device && info.st_ino == inode)
      ::unlink(path.c_str());
    path.clear();
    lock.reset();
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
  if (socket_path_.empty()) {
    auto path = this_users_instance_socket(app.context().config.identifier);
    if (!path) return {};
    socket_path_ = std::move(*path);
  }
  const std::string message = encode_second_start(current_working_folder_utf8(), current_command_line());

  Claim claim = claim_instance(socket_path_, message);
  switch (claim.outcome) {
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

  // Without a listener the lock is given up with `claim`: the next start may try again.
  auto listener = Listener::open(socket_path_);
  if (!listener) return {};
  listener->lock = std::move(claim.lock);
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
