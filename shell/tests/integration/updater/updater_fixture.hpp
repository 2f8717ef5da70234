/*
 * A gtest fixture for updater integration tests. It creates one HTTPS update server and one
 * signing key per test suite and shares them through static pointers. Each test gets a fresh
 * temporary folder holding a bundle whose executable reads "old". A test builds an Updater from
 * settings(), which points at the server's manifest path. It serves a manifest and package with
 * publish(), then checks the outcome through installed_executable(). SetUp empties the server's
 * routes and request log, so answers and recorded requests from an earlier test do not carry over.
 */
#pragma once
// One update server for a whole test suite, a signing key, and a fake installed bundle
// "X.app/Contents/MacOS/corvella-quillet" whose executable reads "old".

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "host/updater/updater.hpp"
#include "integration/updater/update_server.hpp"
#include "unit/updater/test_archive.hpp"
#include "unit/updater/test_signer.hpp"

namespace updater_test {

class UpdaterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Keeps loopback requests from going through a proxy set in the environment; the final 1
    // overwrites any existing value.
    setenv("no_proxy", "127.0.0.1,localhost", 1);
    server_ = new UpdateServer();
    key_ = new TestKey(TestKey::generate());
  }
  static void TearDownTestSuite() {
    delete server_;
    delete key_;
    server_ = nullptr;
    key_ = nullptr;
  }

  void SetUp() override {
    // mkdtemp replaces the XXXXXX in place, so the array must be writable; on a null return
    // ASSERT_NE ends SetUp before any path is used.
    char pattern[] = "/tmp/quillet-updater-it-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    work_ = pattern;
    bundle_ = work_ / "X.app";
    std::filesystem::create_directories(bundle_ / "Contents/MacOS");
    std::ofstream(bundle_ / "Contents/MacOS/corvella-quillet") << "old";
    // An empty route table makes every path answer 404 until the test publishes something.
    server_->set_routes(util::Json::object());
    server_->clear_requests();
  }
  void TearDown() override { std::filesystem::remove_all(work_); }

  // Wires the updater to this suite's server and CA, to this test's bundle executable, and to the
  // suite key's public half, with 0.2.0 as the installed version.
  host::updater::Settings settings() const {
    host::updater::Settings s;
    s.endpoints = {server_->url("/orvane/latest.json")};
    s.pubkey = key_->public_key_setting();
    s.current_version = *context::parse_version("0.2.0");
    s.executable = bundle_ / "Contents/MacOS/corvella-quillet";
    s.ca_file = server_->ca_file();
    return s;
  }
  host::updater::Updater updater() const {
    auto made = host::updater::Updater::create(settings());
    // Updater::create returns a result; a failure becomes an exception carrying its error text, so
    // the test stops at that point.
    if (!made) throw std::runtime_error(made.error());
    return std::move(made.value());
  }

  // A package whose bundle executable reads `content`.
  static std::string package(const std::string& content) {
    // The archive paths mirror the bundle layout made in SetUp, and mode 0755 keeps the executable
    // bit on the new executable.
    auto bytes = make_tar_gz({{TarEntry::File, "X.app/Contents/MacOS/corvella-quillet", content, 0755},
                              {TarEntry::File, "X.app/Contents/Info.plist", "<plist/>"}});
    return std::string(bytes.begin(), bytes.end());
  }
  static std::string signature_of(const std::string& bytes, const std::string& comment, const TestKey& key) {
    // The key is a parameter, so a test can sign with a key other than key_ and get a signature
    // the configured public key does not match.
    return sign(key, bytes_of(bytes), comment);
  }

  // Serves a flat manifest for `version` whose package (at /pkg.tar.gz) is `bytes` signed as given.
  void publish(const std::string& version, const std::string& bytes, const std::string& signature) {
    // The package URL is absolute on this server, and the manifest goes to the same path that
    // settings() lists as the endpoint.
    util::Json manifest = {{"version", version},
                           {"notes", "notes"},
                           {"pub_date", "2024-05-01T12:00:00Z"},
                           {"url", server_->url("/pkg.tar.gz")},
                           {"signature", signature}};
    server_->serve("/orvane/latest.json", 200, manifest.dump());
    server_->serve("/pkg.tar.gz", 200, bytes);
  }

  // Returns only the first line, which is enough to compare against the short contents written by
  // SetUp and package().
  std::string installed_executable() const {
    std::ifstream in(bundle_ / "Contents/MacOS/corvella-quillet");
    std::string text;
    std::getline(in, text);
    return text;
  }

  static UpdateServer* server_;
  static TestKey* key_;
  std::filesystem::path work_;
  std::filesystem::path bundle_;
};

}  // namespace updater_test
