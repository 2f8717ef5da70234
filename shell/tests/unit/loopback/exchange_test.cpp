/*
 * Tests for one request-and-answer exchange with the sidecar over the loopback connection.
 * ipc_request reads the endpoint and token from Shared and runs the exchange. ipc_exchange takes
 * an IpcInfo directly with LoopbackOptions. Scripted OneShotServer peers and StalledPeer check the
 * exact request bytes, how answers parse into JSON and which texts errors carry. They also check
 * the time limit and answer bound, quitting through Shared, and that no socket descriptor is left
 * open or inheritable.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/loopback/client.hpp"
#include "app/loopback/socket.hpp"
#include "one_shot_server.hpp"
#include "support/stalled_peer.hpp"
#include "util/os_error.hpp"

namespace app {
namespace {

using namespace std::chrono_literals;
using testing_loopback::OneShotServer;

// HTTP/1.0 answer whose body is the JSON object {"state":"online"}.
constexpr const char* kStatusReply = "HTTP/1.0 200 OK\r\nContent-Type: application/json\r\n\r\n{\"state\":\"online\"}";

// Sets the endpoint under Shared's lock, as the code under test reads it.
void set_endpoint(Shared& shared, std::uint16_t port, std::string token = "tok") {
  shared.locked([&](SharedState& s) { s.ipc = IpcInfo{port, std::move(token)}; });
}

// Turns a result into one comparable string: "ok " and compact JSON, or "error " and the error
// text.
std::string outcome(const util::Result<util::Json>& result) {
  return result ? "ok " + util::to_compact_json(result.value()) : "error " + result.error();
}

// Each case runs against its own one-shot server and Shared, so no state carries between cases.
TEST(IpcRequestTest, SendsTheRequestBytesAndReturnsTheJson) {
  struct Case {
    const char* method;
    const char* path;
    std::optional<util::Json> body;
    std::string body_text;
  };
  const Case cases[] = {
      {"GET", "/status", std::nullopt, ""},
      {"POST", "/server", util::Json{{"channel", "staging"}}, R"({"channel":"staging"})"},
      {"POST", "/pair", util::Json{{"code", "caf\xC3\xA9\xE2\x80\x94"}}, "{\"code\":\"caf\xC3\xA9\xE2\x80\x94\"}"},
      {"POST", "/pair", util::Json(false), "false"},
  };
  for (const auto& c : cases) {
    OneShotServer server(OneShotServer::Script::answer(kStatusReply));
    Shared shared;
    set_endpoint(shared, server.port(), "s3cret");
    auto result = ipc_request(shared, c.method, c.path, c.body);
    EXPECT_EQ(outcome(result), R"(ok {"state":"online"})");
    // GET sends Content-Type and "Content-Length: 0" too, and every request asks for the
    // connection to be closed.
    EXPECT_EQ(server.request(), std::string(c.method) + " " + c.path +
                                    " HTTP/1.0\r\nHost: 127.0.0.1\r\nAuthorization: Bearer s3cret\r\n"
                                    "Content-Type: application/json\r\nContent-Length: " +
                                    std::to_string(c.body_text.size()) + "\r\nConnection: close\r\n\r\n" + c.body_text);
  }
}

// The status code is not checked. A 401 or 500 with a JSON body is an ok outcome, and only the
// body after the first blank line is parsed.
TEST(IpcRequestTest, AnswersAndTheirErrors) {
  struct Case {
    const char* name;
    std::string reply;
    std::string outcome;
  };
  // From the cases: an empty body, trailing text, a byte-order mark or a number beyond a double's
  // range are parse errors. A blank line inside the body is part of the JSON. Nesting fails at the
  // 129th bracket.
  const Case cases[] = {
      {"401 with JSON", "HTTP/1.0 401 Unauthorized\r\n\r\n{\"error\":\"unauthorized\"}",
       R"(ok {"error":"unauthorized"})"},
      {"500 with JSON", "HTTP/1.0 500 Oops\r\nA: b\r\n\r\n[]", "ok []"},
      {"empty answer", "", "error bad IPC response: EOF while parsing a value at line 1 column 0"},
      {"headers only", "HTTP/1.0 200 OK\r\nA: b\r\n\r\n",
       "error bad IPC response: EOF while parsing a value at line 1 column 0"},
      {"trailing text", "HTTP/1.0 200 OK\r\n\r\n{} and more",
       "error bad IPC response: trailing characters at line 1 column 4"},
      {"invalid UTF-8", "HTTP/1.0 200 OK\r\n\r\n\"\xFF\"", "error stream did not contain valid UTF-8"},
      {"blank line inside JSON", "HTTP/1.0 200 OK\r\n\r\n{\"a\":\r\n\r\n\"b\"}", R"(ok {"a":"b"})"},
      {"large answer", "HTTP/1.0 200 OK\r\n\r\n\"" + std::string(300'000, 'x') + "\"",
       "ok \"" + std::string(300'000, 'x') + "\""},
      {"number beyond a double", "HTTP/1.0 200 OK\r\n\r\n{\"state\":1e400}",
       "error bad IPC response: number out of range at line 1 column 14"},
      {"negative number beyond a double", "HTTP/1.0 200 OK\r\n\r\n-1e400",
       "error bad IPC response: number out of range at line 1 column 6"},
      {"second value after a NUL",
       std::string("HTTP/1.0 200 OK\r\n\r\n{\"port\":1,\"token\":\"t\"}") + '\0' + "{\"token\":\"x\"}",
       "error bad IPC response: trailing characters at line 1 column 23"},
      {"byte-order mark", "HTTP/1.0 200 OK\r\n\r\n\xEF\xBB\xBF{}",
       "error bad IPC response: expected value at line 1 column 1"},
      {"nested 200,000 deep", "HTTP/1.0 200 OK\r\n\r\n" + std::string(200'000, '[') + std::string(200'000, ']'),
       "error bad IPC response: recursion limit exceeded at line 1 column 129"},
  };
  for (const auto& c : cases) {
    OneShotServer server(OneShotServer::Script::answer(c.reply));
    Shared shared;
    set_endpoint(shared, server.port());
    EXPECT_EQ(outcome(ipc_request(shared, "GET", "/status", std::nullopt)), c.outcome) << c.name;
  }
}

TEST(IpcRequestTest, FailsAtOnceWithoutEndpoint) {
  Shared shared;
  // Counting descriptors before and after shows the failure opens none.
  int before = testing_loopback::open_descriptor_count();
  EXPECT_EQ(outcome(ipc_request(shared, "GET", "/status", std::nullopt)), "error sidecar not ready");
  EXPECT_EQ(testing_loopback::open_descriptor_count(), before);
}

TEST(IpcRequestTest, RefusedConnectionGivesTheSystemText) {
  Shared shared;
  // unused_port gives a port nobody listens on, so connecting is refused and the system's text for
  // ECONNREFUSED is the error.
  set_endpoint(shared, testing_loopback::unused_port());
  int before = testing_loopback::open_descriptor_count();
  EXPECT_EQ(outcome(ipc_request(shared, "GET", "/status", std::nullopt)), "error " + util::os_error_text(ECONNREFUSED));
  EXPECT_EQ(testing_loopback::open_descriptor_count(), before);
}

// Peers that never finish: each exchange ends at its time limit with the error its step gives
// on a time-out, drops what arrived, and leaves no descriptor behind.
TEST(IpcRequestTest, AStalledPeerCostsNoMoreThanTheTimeLimit) {
  // start launches a fresh peer for its case and returns its port. error is the code whose system
  // text the exchange must report.
  struct Case {
    const char* name;
    std::function<std::uint16_t()> start;  // starts the peer, gives its port
    int error;
  };
  // Peers are held outside the cases so each can be reset, closing its sockets, before descriptors
  // are counted.
  std::unique_ptr<OneShotServer> server;
  std::unique_ptr<test_support::StalledPeer> peer;
  auto one_shot = [&](OneShotServer::Script script) {
    return [&server, script] {
      server = std::make_unique<OneShotServer>(script);
      return server->port();
    };
  };
  const Case cases[] = {
      {"connect never answered",
       [&] {
         // With the peer's listen queue full, the connect itself is never completed and times out
         // with ETIMEDOUT.
         peer = std::make_unique<test_support::StalledPeer>(/*queue_full=*/true);
         return peer->port();
       },
       ETIMEDOUT},
      {"connected, never accepted",
       [&] {
         // The connection is queued but never accepted, so the exchange times out on reading and
         // reports EAGAIN.
         peer = std::make_unique<test_support::StalledPeer>();
         return peer->port();
       },
       EAGAIN},
      {"accepted, never answers", one_shot(OneShotServer::Script::silent_after("")), EAGAIN},
      {"answer begun, never finished",
       one_shot(OneShotServer::Script::silent_after("HTTP/1.0 200 OK\r\n\r\n{\"state\":")), EAGAIN},
      {"answer trickles in, a byte at a time",
       one_shot(OneShotServer::Script::repeating("HTTP/1.0 200 OK\r\n\r\n[", " ", 20ms)), EAGAIN},
  };
  LoopbackOptions options;
  options.time_limit = 300ms;
  for (const auto& c : cases) {
    int before = testing_loopback::open_descriptor_count();
    std::uint16_t port = c.start();
    // Runs the exchange asynchronously so a hang is caught by the 10 s wait instead of blocking
    // the test.
    auto exchange = std::async(std::launch::async, [&] {
      return ipc_exchange(IpcInfo{port, "t"}, "GET", "/status", std::nullopt, options);
    });
    // Far beyond the limit: only an exchange that ignores it is still running then.
    ASSERT_EQ(exchange.wait_for(10s), std::future_status::ready) << c.name;
    EXPECT_EQ(outcome(exchange.get()), "error " + util::os_error_text(c.error)) << c.name;
    server.reset();
    peer.reset();
    EXPECT_EQ(testing_loopback::open_descriptor_count(), before) << c.name;
  }
}

// The answer is held up to the bound and no further: a flood ends the exchange as soon as it
// passes the bound, whatever else the peer would send.
TEST(IpcRequestTest, AnswersAreBounded) {
  const std::string head = "HTTP/1.0 200 OK\r\n\r\n";
  // Builds a reply whose total size, head included, is exactly total. The head is 19 bytes, so a
  // total of 1048576 leaves 1048555 x's between the two quotes.
  auto string_of_total = [&](std::size_t total) {
    return head + "\"" + std::string(total - head.size() - 2, 'x') + "\"";
  };
  struct Case {
    const char* name;
    OneShotServer::Script script;
    bool ok;
  };
  const Case cases[] = {
      {"exactly the bound", OneShotServer::Script::answer(string_of_total(kMaxAnswerBytes)), true},
      {"one byte more", OneShotServer::Script::answer(string_of_total(kMaxAnswerBytes + 1)), false},
      {"a flood that never ends", OneShotServer::Script::repeating(head + "[", std::string(65536, ' '), 0ms), false},
  };
  // The expected error text below spells out this bound in bytes.
  ASSERT_EQ(kMaxAnswerBytes, 1048576u);
  for (const auto& c : cases) {
    OneShotServer server(c.script);
    LoopbackOptions options;  // the shell's bound and time limit
    auto result = ipc_exchange(IpcInfo{server.port(), "t"}, "GET", "/status", std::nullopt, options);
    if (c.ok) {
      ASSERT_TRUE(result) << c.name << ": " << result.error();
      // At exactly the bound, the whole string comes back unshortened.
      EXPECT_EQ(result->get_ref<const std::string&>().size(), kMaxAnswerBytes - head.size() - 2) << c.name;
    } else {
      EXPECT_EQ(outcome(result), "error IPC response too large: more than 1048576 bytes") << c.name;
    }
  }
}

// Quitting ends a request in flight at once, however long its time limit.
TEST(IpcRequestTest, QuittingEndsARequestInFlight) {
  // The server reads the request and then never answers, so only quitting can end the exchange
  // within its 20 s limit.
  OneShotServer server(OneShotServer::Script::silent_after(""));
  Shared shared;
  set_endpoint(shared, server.port());
  LoopbackOptions options;
  options.time_limit = 20s;
  auto request =
      std::async(std::launch::async, [&] { return ipc_request(shared, "GET", "/status", std::nullopt, options); });
  // The request has reached the server before quitting, so quitting cuts off an exchange already
  // in flight.
  ASSERT_FALSE(server.request().empty());
  // Quitting must end the waiting exchange with the system text for ECANCELED.
  shared.quit_and_kill_sidecar();
  ASSERT_EQ(request.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(outcome(request.get()), "error " + util::os_error_text(ECANCELED));
}

// The sockets of this process that a program started now would inherit.
std::vector<std::string> inheritable_sockets() {
  // Collects descriptor numbers from /proc/self/fd whose link target starts with "socket:".
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink(entry.path(), ec);
    // Skips descriptors that can't be read, such as one that closes during the scan, and any that
    // are not sockets.
    if (ec || !target.string().starts_with("socket:")) continue;
    std::ifstream info("/proc/self/fdinfo/" + entry.path().filename().string());
    std::string field, flags;
    // Reads words up to the "flags:" field. The next word is the flags value in octal.
    while (info >> field && field != "flags:") {
    }
    info >> flags;
    // O_CLOEXEC, in the octal flags the kernel shows.
    if ((std::stoul(flags, nullptr, 8) & 02000000) == 0) found.push_back(entry.path().filename().string());
  }
  return found;
}

TEST(IpcRequestTest, SocketIsCloseOnExec) {
  // The server delays its answer by 300 ms, keeping the connection open long enough for the looker
  // thread to check.
  OneShotServer server(OneShotServer::Script::answer(kStatusReply, 300ms));
  std::vector<std::string> seen_while_connected;
  // Waits until the server has a connection, then lists this process's sockets that lack
  // close-on-exec.
  std::thread looker([&] {
    while (!server.connected()) std::this_thread::sleep_for(5ms);
    seen_while_connected = inheritable_sockets();
  });
  auto result = ipc_exchange(IpcInfo{server.port(), "t"}, "GET", "/status", std::nullopt);
  looker.join();
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(seen_while_connected, std::vector<std::string>{});
}

// The endpoint is replaced once the server is connected. The exchange has already read port and
// token, so it still answers from the first server.
TEST(IpcRequestTest, EndpointReplacedMidRequestDoesNotAffectIt) {
  OneShotServer server(OneShotServer::Script::answer(kStatusReply, 300ms));
  Shared shared;
  set_endpoint(shared, server.port());
  std::thread replacer([&] {
    while (!server.connected()) std::this_thread::sleep_for(5ms);
    shared.locked([](SharedState& s) { s.ipc = IpcInfo{1, "other"}; });
  });
  auto result = ipc_request(shared, "GET", "/status", std::nullopt);
  replacer.join();
  EXPECT_EQ(outcome(result), R"(ok {"state":"online"})");
  // The request carried the token that was set when it began, not the replacement's.
  EXPECT_NE(server.request().find("Bearer tok\r\n"), std::string::npos);
}

}  // namespace
}  // namespace app
