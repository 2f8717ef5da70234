#pragma once
// A local HTTPS update server for tests: its own certificate authority (openssl), a python
// server on a free loopback port, answers set per path while it runs.

#include <filesystem>
#include <string>
#include <vector>

#include "util/json.hpp"

namespace updater_test {

class UpdateServer {
 public:
  // Starts the server; throws when it cannot.
  UpdateServer();
  ~UpdateServer();
  UpdateServer(const UpdateServer&) = delete;
  UpdateServer& operator=(const UpdateServer&) = delete;

  std::string url(const std::string& path) const;
  const std::filesystem::path& ca_file() const { return ca_file_; }
  const std::filesystem::path& folder() const { return root_; }

  // path -> {"status": N, "file": NAME} or {"status": 30x, "location": URL}; unknown paths 404.
  void set_routes(const util::Json& routes);
  void put_file(const std::string& name, const std::string& bytes);
  // `options` go into the route as they are (e.g. {"stream_bytes": N}, {"content_length": N}).
  void serve(const std::string& path, int status, const std::string& body,
             const util::Json& options = util::Json::object());
  // One JSON object per request: path, accept, user_agent.
  std::vector<util::Json> requests() const;
  void clear_requests();

 private:
  std::filesystem::path root_;
  std::filesystem::path ca_file_;
  util::Json routes_ = util::Json::object();
  int next_file_ = 0;
  int pid_ = -1;
  int port_ = 0;
};

}  // namespace updater_test
