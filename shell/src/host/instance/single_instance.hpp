#pragma once
// Exactly one running instance per user: a second start hands its working folder and arguments
// to the running one over a Unix-domain socket and ends with status 0.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/host.hpp"

namespace host {

// This user's own folder for the socket and its lock, where no other user can create files:
// XDG_RUNTIME_DIR when it is an absolute path, else the user's cache folder (XDG_CACHE_HOME when
// absolute, else ~/.cache), created when missing. A folder that is not a folder, not the user's
// or writable by others is passed over. None when no folder will do: the app then runs without
// the guard.
std::optional<std::filesystem::path> single_instance_folder();
// `folder` + "/" + identifier with every '.' and '-' turned into '_' + "_si.sock".
std::string single_instance_socket_path(const std::filesystem::path& folder, std::string_view identifier);
// The socket path of this user's guard (single_instance_folder's); none without such a folder.
std::optional<std::string> this_users_instance_socket(std::string_view identifier);
// The file whose lock the running instance holds: the socket path followed by ".lock".
std::string single_instance_lock_path(const std::string& socket_path);

// The message a second start sends: working folder, two zero bytes, the arguments separated by
// one zero byte each.
std::string encode_second_start(const std::string& cwd, const std::vector<std::string>& args);
struct SecondStart {
  std::string cwd;
  std::vector<std::string> args;
};
// None when the message is not valid UTF-8.
std::optional<SecondStart> decode_second_start(const std::string& message);

// One second start's message as its bytes arrive. A second start sends a working folder and a
// command line; anything larger than the bound is not one of ours, and a local peer must not be
// able to make the running instance hold unbounded memory.
class SecondStartBuffer {
 public:
  static constexpr std::size_t kMaxBytes = std::size_t{1} << 20;
  // False once more than kMaxBytes have arrived; from then on the message is dropped.
  bool append(std::string_view bytes);
  // At the end of the sender's stream: the message, or none when it was dropped or not UTF-8.
  std::optional<SecondStart> finish() const;

 private:
  std::string bytes_;
  bool dropped_ = false;
};

// The working folder a second start sends: as UTF-8, empty when unknown or not UTF-8.
std::string current_working_folder_utf8();

class SingleInstancePlugin : public Plugin {
 public:
  using Callback = std::function<void(App& app, std::vector<std::string> args, std::string cwd)>;
  explicit SingleInstancePlugin(Callback callback);
  ~SingleInstancePlugin() override;

  std::string name() const override { return "single-instance"; }
  // Connects to the socket: a running instance gets the message and this process ends with 0;
  // otherwise this start listens (stale socket removed) and calls back once per message. The
  // running instance holds a lock on the file beside the socket (single_instance_lock_path), so
  // two starts at once cannot both decide to listen, nor remove each other's socket.
  Result<void> setup(App& app) override;
  // On exit the listening instance removes its socket file.
  void on_run_event(App& app, const RunEvent& event) override;

  // For tests: the socket path in use (overridable before setup). The path is fixed per user,
  // so a test that took it would collide with the app its developer runs; the lock file is the
  // socket path followed by ".lock".
  void set_socket_path(std::string path) { socket_path_ = std::move(path); }
  // For tests: how a second start ends its process (by default at once, with the given status).
  void set_process_end(std::function<void(int status)> end) { end_process_ = std::move(end); }
  // Whether this start is the running instance and serves the socket.
  bool is_listening() const;

 private:
  struct Listener;
  Callback callback_;
  std::string socket_path_;
  std::function<void(int)> end_process_;
  std::unique_ptr<Listener> listener_;
};

}  // namespace host
