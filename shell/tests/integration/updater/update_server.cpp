#include "integration/updater/update_server.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

// `posix_spawnp` takes the environment explicitly, so the child inherits this process's
// environment.
extern char** environ;

namespace updater_test {
namespace fs = std::filesystem;

namespace {

// Any nonzero exit status throws; the command's output is discarded.
void run(const std::string& command) {
  if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) throw std::runtime_error("failed: " + command);
}

}  // namespace

UpdateServer::UpdateServer() {
  // `mkdtemp` replaces the XXXXXX in place, so the array holds the folder's name afterwards.
  char pattern[] = "/tmp/quillet-update-server-XXXXXX";
  if (!mkdtemp(pattern)) throw std::runtime_error("mkdtemp");
  root_ = pattern;
  std::string d = root_.string();
  ca_file_ = root_ / "ca.pem";
  // Unencrypted P-256 keys, so the server loads them without a passphrase.
  const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  run("openssl req -x509 " + ec + " -keyout " + d + "/ca.key -out " + d +
      "/ca.pem -days 2 -subj '/CN=Quillet test CA'");
  run("openssl req " + ec + " -keyout " + d + "/server.key -out " + d + "/server.csr -subj '/CN=127.0.0.1'");
  // Clients match the host against subjectAltName, and `url()` uses the IP 127.0.0.1.
  std::ofstream(root_ / "san.ext") << "subjectAltName=IP:127.0.0.1,DNS:localhost\n";
  run("openssl x509 -req -in " + d + "/server.csr -CA " + d + "/ca.pem -CAkey " + d + "/ca.key -CAcreateserial -out " +
      d + "/server.pem -days 2 -extfile " + d + "/san.ext");
  // Writes empty routes before the child starts, so the routes file exists from its first request.
  set_routes(util::Json::object());

  int out[2];
  // Close-on-exec keeps both pipe ends out of the child except for the write end, which dup2
  // places on its standard output.
  if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  std::string script = std::string(QUILLET_TEST_SOURCE_DIR) + "/integration/updater/https_server.py";
  std::string cert = d + "/server.pem", key = d + "/server.key";
  std::vector<char*> argv = {const_cast<char*>("python3"), script.data(), d.data(), cert.data(), key.data(), nullptr};
  pid_t pid = 0;
  int spawned = posix_spawnp(&pid, "python3", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // Closing the parent's write end lets the read below end at EOF if the child exits without
  // printing a port.
  close(out[1]);
  if (spawned != 0) {
    close(out[0]);
    throw std::runtime_error("python3 could not be started");
  }
  pid_ = pid;
  std::string line;
  char c;
  while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
  close(out[0]);
  // `atoi` gives 0 for a line that is not a number, and that case throws below.
  port_ = std::atoi(line.c_str());
  if (port_ <= 0) throw std::runtime_error("the update server did not start");
}

UpdateServer::~UpdateServer() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    // Reaps the child so that no zombie process remains.
    waitpid(pid_, nullptr, 0);
  }
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing.
  fs::remove_all(root_, ec);
}

std::string UpdateServer::url(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + path;
}

void UpdateServer::set_routes(const util::Json& routes) {
  // `serve` adds to this copy, so earlier routes stay until `set_routes` replaces them all.
  routes_ = routes;
  // Written whole and renamed, so that the server never reads half a file.
  std::ofstream(root_ / "routes.json.new") << routes.dump();
  fs::rename(root_ / "routes.json.new", root_ / "routes.json");
}

void UpdateServer::put_file(const std::string& name, const std::string& bytes) {
  std::ofstream(root_ / name, std::ios::binary) << bytes;
}

void UpdateServer::serve(const std::string& path, int status, const std::string& body, const util::Json& options) {
  // Each call gets its own numbered body file, so no later route overwrites the body of an earlier
  // one.
  std::string name = "body" + std::to_string(next_file_++);
  put_file(name, body);
  routes_[path] = {{"status", status}, {"file", name}};
  // Options such as "stream_bytes", "content_length" or "trickle" are copied into the route beside
  // its status and file.
  for (const auto& [key, value] : options.items()) routes_[path][key] = value;
  set_routes(routes_);
}

std::vector<util::Json> UpdateServer::requests() const {
  std::ifstream in(root_ / "requests.log");
  std::vector<util::Json> out;
  std::string line;
  while (std::getline(in, line))
    if (!line.empty()) out.push_back(util::Json::parse(line));
  return out;
}

void UpdateServer::clear_requests() {
  std::error_code ec;
  // Removing a log that does not exist yet is not an error.
  fs::remove(root_ / "requests.log", ec);
}

}  // namespace updater_test
