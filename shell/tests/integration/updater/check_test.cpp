/*
 * Runs the updater's check and create against the fixture's local HTTPS server, whose routes each
 * test sets through `server_` before calling `updater()` or building an `Updater` from
 * `settings()`. `outcome` folds a check into one string, so each table case is a single
 * comparison. The tests cover which manifest versions and target keys count as an update, which
 * HTTP statuses do, the headers sent, the redirect limit, how transport errors are worded, and
 * which endpoints `create` accepts. From these cases, the build's own version compares as 0.2.0.
 */
#include <gtest/gtest.h>

#include "host/updater/http_client.hpp"
#include "host/updater/manifest.hpp"
#include "integration/updater/updater_fixture.hpp"

namespace updater_test {
namespace {

using host::updater::Updater;
using util::Json;

// "up to date", "error: <text>" or "update: <version> <target> <url path>"
std::string outcome(const Updater& updater) {
  // The result has two layers: its error is a failure, and an empty inner value means no newer
  // release.
  auto checked = updater.check();
  if (!checked) return "error: " + checked.error();
  if (!checked.value()) return "up to date";
  const auto& record = *checked.value();
  std::string path = record.download_url.substr(record.download_url.find('/', 8));
  return "update: " + record.version + " " + record.target + " " + path;
}

// A manifest with one URL and no per-platform table, so it is taken for this build's own target
// key.
Json flat(const std::string& version) {
  return {{"version", version}, {"url", "https://example.invalid/flat.tgz"}, {"signature", "sig"}};
}
Json entry(const std::string& path) { return {{"url", "https://example.invalid" + path}, {"signature", "sig"}}; }

// This build's target keys: the application package's, then the plain platform's.
const std::string& app_key = host::updater::kTargetKeys[0];
// The case "both target keys" lists the plain key first, yet the application key is chosen, so the
// order of this array decides, not the order in the manifest.
const std::string& plain_key = host::updater::kTargetKeys[1];

// A 204 counts as "up to date", other 2xx statuses are read as a manifest, and 404 or 500 share
// one fetch error. A missing target key is an error even when the version is older.
TEST_F(UpdaterTest, CheckDecidesFromTheManifest) {
  const std::string none = "error: " + host::updater::no_platform_message();
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string expected;
  } cases[] = {
      {"same version", 200, flat("0.2.0").dump(), "up to date"},
      {"lower version", 200, flat("0.1.9").dump(), "up to date"},
      {"pre-release of the same", 200, flat("0.2.0-rc.1").dump(), "up to date"},
      {"higher version", 200, flat("0.3.0").dump(), "update: 0.3.0 " + app_key + " /flat.tgz"},
      {"build metadata counts", 200, flat("0.2.0+1").dump(), "update: 0.2.0+1 " + app_key + " /flat.tgz"},
      {"leading v", 200, flat("v0.3.0").dump(), "update: 0.3.0 " + app_key + " /flat.tgz"},
      {"name for version", 200,
       Json{{"name", "0.3.0"}, {"url", "https://example.invalid/n.tgz"}, {"signature", "s"}}.dump(),
       "update: 0.3.0 " + app_key + " /n.tgz"},
      {"both target keys", 200,
       Json{{"version", "0.3.0"}, {"platforms", {{plain_key, entry("/plain")}, {app_key, entry("/app")}}}}.dump(),
       "update: 0.3.0 " + app_key + " /app"},
      {"only the plain key", 200, Json{{"version", "0.3.0"}, {"platforms", {{plain_key, entry("/plain")}}}}.dump(),
       "update: 0.3.0 " + plain_key + " /plain"},
      {"no target key", 200, Json{{"version", "0.3.0"}, {"platforms", {{"windows-x86_64", entry("/l")}}}}.dump(), none},
      {"no target key, older", 200, Json{{"version", "0.1.0"}, {"platforms", {{"windows-x86_64", entry("/l")}}}}.dump(),
       none},
      {"flat without signature", 200, Json{{"version", "0.3.0"}, {"url", "https://example.invalid/a"}}.dump(),
       "error: the `signature` field was not set on the updater response"},
      {"flat without url or signature", 200, Json{{"version", "0.3.0"}}.dump(),
       "error: the `url` field was not set on the updater response"},
      {"bad pub_date", 200, Json{{"version", "0.3.0"}, {"pub_date", "2024-02-30T00:00:00Z"}}.dump(),
       "error: invalid value for `pub_date`: the day is out of range"},
      {"no version", 200, Json{{"url", "https://example.invalid/a"}, {"signature", "s"}}.dump(),
       "error: missing field `version`"},
      {"not JSON", 200, "<html>", "error: expected value at line 1 column 1"},
      {"no content", 204, "", "up to date"},
      {"manifest missing", 404, "not here", "error: Could not fetch a valid release JSON from the remote"},
      {"server error", 500, "", "error: Could not fetch a valid release JSON from the remote"},
      {"other 2xx", 203, flat("0.3.0").dump(), "update: 0.3.0 " + app_key + " /flat.tgz"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty route table, so a route set by an earlier case cannot answer
    // this one.
    server_->set_routes(Json::object());
    server_->serve("/orvane/latest.json", c.status, c.body);
    EXPECT_EQ(outcome(updater()), c.expected);
  }
}

// Both the first request and the redirected one must carry the same Accept and User-Agent headers.
TEST_F(UpdaterTest, CheckSendsItsHeadersAndFollowsRedirects) {
  server_->put_file("latest", flat("0.3.0").dump());
  server_->set_routes({{"/orvane/latest.json", {{"status", 302}, {"location", server_->url("/moved")}}},
                       {"/moved", {{"status", 200}, {"file", "latest"}}}});
  EXPECT_EQ(outcome(updater()), "update: 0.3.0 " + app_key + " /flat.tgz");
  auto requests = server_->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0]["path"], "/orvane/latest.json");
  EXPECT_EQ(requests[1]["path"], "/moved");
  for (const auto& request : requests) {
    EXPECT_EQ(request["accept"], "application/json");
    EXPECT_EQ(request["user_agent"], "quillet-updater/0.2.0");
  }
}

TEST_F(UpdaterTest, CheckStopsAfterTenRedirects) {
  Json routes = Json::object();
  // This builds a chain /r0 to /r12, longer than the limit, so the check gives up before it
  // reaches the end.
  for (int i = 0; i < 12; ++i)
    routes["/r" + std::to_string(i)] = {{"status", 302}, {"location", server_->url("/r" + std::to_string(i + 1))}};
  routes["/orvane/latest.json"] = {{"status", 302}, {"location", server_->url("/r0")}};
  server_->set_routes(routes);
  auto checked = updater().check();
  ASSERT_FALSE(checked.ok());
  EXPECT_NE(checked.error().find("redirect"), std::string::npos) << checked.error();
  // The start request leads to /r0 and then /r1 to /r9, which makes eleven requests. The redirect
  // from /r9 is the first one refused.
  EXPECT_EQ(server_->requests().size(), 11u) << "the first request and ten redirects";
}

TEST_F(UpdaterTest, CheckReportsTransportFailures) {
  struct Case {
    const char* name;
    std::function<void(host::updater::Settings&)> change;
    const char* part;
    const char* system_text = nullptr;  // what the system said, when a system call failed
  } cases[] = {
      {"connection refused", [](auto& s) { s.endpoints = {"https://127.0.0.1:1/orvane/latest.json"}; },
       "Failed to connect", "Connection refused (os error 111)"},
      {"untrusted certificate", [](auto& s) { s.ca_file.reset(); }, "certificate"},
      {"redirect to plain HTTP",
       [](auto& s) {
         s.endpoints = {server_->url("/to-http")};
         server_->set_routes({{"/to-http", {{"status", 302}, {"location", "http://127.0.0.1:1/x"}}}});
       },
       "Protocol \"http\" not supported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = settings();
    c.change(s);
    auto made = Updater::create(s);
    ASSERT_TRUE(made.ok()) << made.error();
    auto checked = made->check();
    ASSERT_FALSE(checked.ok());
    // Every transport failure names the endpoint it tried in one fixed prefix, before the cause.
    EXPECT_TRUE(checked.error().starts_with("error sending request for url (" + s.endpoints[0] + "): "))
        << checked.error();
    EXPECT_NE(checked.error().find(c.part), std::string::npos) << checked.error();
    // An OS error text, such as "(os error 111)" for a refused connection, appears only when a
    // system call failed. Certificate and protocol failures must not carry one.
    if (c.system_text)
      EXPECT_TRUE(checked.error().ends_with(std::string(": ") + c.system_text)) << checked.error();
    else
      EXPECT_EQ(checked.error().find("(os error"), std::string::npos) << checked.error();
  }
}

TEST_F(UpdaterTest, CreateRefusesMissingOrPlainEndpoints) {
  struct Case {
    std::vector<std::string> endpoints;
    std::string error;
  } cases[] = {
      {{}, "Updater does not have any endpoints set."},
      {{"http://updates.example/orvane/latest.json"},
       "The updater endpoint \"http://updates.example/orvane/latest.json\" is not an https:// address; plain HTTP is "
       "not allowed."},
      {{"updates.example/latest.json"},
       "The updater endpoint \"updates.example/latest.json\" is not an https:// address; plain HTTP is not allowed."},
  };
  for (const auto& c : cases) {
    auto s = settings();
    s.endpoints = c.endpoints;
    auto made = Updater::create(s);
    ASSERT_FALSE(made.ok());
    EXPECT_EQ(made.error(), c.error);
  }
  auto s = settings();
  s.endpoints = {"HTTPS://127.0.0.1/orvane/latest.json"};
  EXPECT_TRUE(Updater::create(s).ok());
}

}  // namespace
}  // namespace updater_test
