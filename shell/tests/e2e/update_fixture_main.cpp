// The update side of the end-to-end update test, run as a helper process: the local HTTPS update
// server with its own certificate authority, and a signing key that lives only in this process.
//
// On start it prints one JSON line: {"base_url", "ca_file", "root", "pubkey"}. The test then sets
// the server's answers by writing routes.json into "root" (see https_server.py) and asks for
// signatures, one JSON line each on standard input:
//   {"sign": "/path/to/package", "comment": "timestamp:1\tfile:x.tar.gz\tversion:0.3.0"}
// answered with {"signature": "<Base64 of the minisign signature file>"} or {"error": "..."}.
// When standard input ends, the server is stopped and its folder removed.

#include <cstdio>
#include <exception>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "integration/updater/update_server.hpp"
#include "unit/updater/test_signer.hpp"
#include "util/json.hpp"

namespace {

void answer(const util::Json& reply) {
  std::cout << reply.dump() << std::endl;  // flushed: the test waits for each line
}

util::Json sign_request(const updater_test::TestKey& key, const util::Json& request) {
  if (!request.is_object() || !request.contains("sign") || !request["sign"].is_string())
    return {{"error", "expected {\"sign\": path, \"comment\": text}"}};
  std::ifstream in(request["sign"].get<std::string>(), std::ios::binary);
  if (!in) return {{"error", "cannot read " + request["sign"].get<std::string>()}};
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string comment = request.value("comment", std::string());
  return {{"signature", updater_test::sign(key, updater_test::bytes_of(bytes), comment)}};
}

}  // namespace

int main() {
  try {
    updater_test::UpdateServer server;
    const updater_test::TestKey key = updater_test::TestKey::generate();
    answer({{"base_url", server.url("")},
            {"ca_file", server.ca_file().string()},
            {"root", server.folder().string()},
            {"pubkey", key.public_key_setting()}});
    std::string line;
    while (std::getline(std::cin, line)) {
      if (line.empty()) continue;
      auto request = util::parse_json(line);
      answer(request ? sign_request(key, request.value()) : util::Json{{"error", request.error()}});
    }
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "update fixture: %s\n", error.what());
    return 1;
  }
}
