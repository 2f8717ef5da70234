/*
 * Runs the updater end to end against a local HTTPS server: `publish` and `server_->serve` set
 * what the manifest and package routes answer, an `Updater` checks and then downloads and installs
 * into the test bundle, and each test compares the resulting error text, the bundle's executable
 * contents and the logged requests. The `UpdateTaskTest` fixture instead builds a whole app with a
 * fake backend and runs `app::run_update_task`, capturing each written line and counting restarts.
 * The cases cover signature and version checks, refused downloads, restart hooks that put the old
 * bundle back, line-splitting text from the server, hostile JSON and size bounds on answers.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "app/update_check.hpp"
#include "host/updater/minisign.hpp"
#include "integration/updater/updater_fixture.hpp"
#include "support/fake_backend.hpp"

namespace updater_test {
namespace {

using util::Json;

TEST_F(UpdaterTest, InstallsOnlyAVerifiedPackage) {
  const std::string fresh = package("new");
  TestKey other = TestKey::generate();
  std::string changed = fresh;
  // Flips the lowest bit of the middle byte, for instance byte 500 of a 1000-byte package, while
  // the signature below is still made over the unchanged bytes.
  changed[changed.size() / 2] ^= 1;
  struct Case {
    const char* name;
    std::string served;  // the package the server gives
    std::string signature;
    int package_status;
    std::string error;  // empty: installed
  } cases[] = {
      {"package missing", fresh, signature_of(fresh, "version:0.3.0", *key_), 404,
       "Download request failed with status: 404 Not Found"},
      {"another key", fresh, signature_of(fresh, "version:0.3.0", other), 200,
       std::string(host::updater::kDifferentKey)},
      {"tampered package", changed, signature_of(fresh, "version:0.3.0", *key_), 200,
       std::string(host::updater::kVerificationFailed)},
      {"signed for another version", fresh, signature_of(fresh, "timestamp:1\tversion:0.2.5", *key_), 200,
       "The update was signed for version 0.2.5 but the update endpoint announced version 0.3.0. The endpoint response "
       "may have been tampered with to force installing a different release."},
      {"signature not Base64", fresh, "###", 200, "The signature could not be decoded: it is not valid Base64 text"},
      {"not an archive", "plain bytes", signature_of("plain bytes", "version:0.3.0", *key_), 200,
       "Unrecognized archive format"},
      {"trusted comment without version", fresh, signature_of(fresh, "timestamp:1\tfile:pkg.tar.gz", *key_), 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts from an executable reading "old", so the "old" expected after a failure
    // shows that nothing was replaced.
    std::ofstream(bundle_ / "Contents/MacOS/corvella-quillet", std::ios::trunc) << "old";
    publish("0.3.0", c.served, c.signature);
    server_->serve("/pkg.tar.gz", c.package_status, c.served);
    // Dropping the earlier cases' requests leaves exactly two here: the manifest fetch, then the
    // package download at index 1.
    server_->clear_requests();
    auto u = updater();
    auto checked = u.check();
    // The check must find an update for the download to be tried at all; `checked.value()` is
    // empty when the manifest announces nothing newer.
    ASSERT_TRUE(checked.ok() && checked.value()) << (checked.ok() ? "no update" : checked.error());
    std::size_t chunks = 0;
    auto installed = u.download_and_install(
        *checked.value(), [&](std::size_t n, std::optional<std::uint64_t>) { chunks += n; }, [] {});
    // The last case's trusted comment has no version field, so there is nothing to compare with
    // the announced 0.3.0, and the install goes ahead.
    EXPECT_EQ(installed.ok() ? "" : installed.error(), c.error);
    EXPECT_EQ(installed_executable(), c.error.empty() ? "new" : "old");
    auto requests = server_->requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1]["path"], "/pkg.tar.gz");
    EXPECT_EQ(requests[1]["accept"], "application/octet-stream");
    EXPECT_EQ(requests[1]["user_agent"], "quillet-updater/0.2.0");
    // The progress callback's byte counts add up to the body size only when the server answers
    // 200; on the 404 case no package bytes are counted.
    if (c.package_status == 200) {
      EXPECT_EQ(chunks, c.served.size());
    }
  }
}

TEST_F(UpdaterTest, ARefusedDownloadNamesTheStatusWithItsReasonPhrase) {
  const std::string fresh = package("new");
  publish("0.3.0", fresh, signature_of(fresh, "version:0.3.0", *key_));
  auto u = updater();
  auto checked = u.check();
  ASSERT_TRUE(checked.ok() && checked.value()) << (checked.ok() ? "no update" : checked.error());
  // Each status is served with an empty body, and the expected error joins the number and its
  // standard reason phrase with one space, for example "402 Payment Required".
  const std::pair<int, const char*> refusals[] = {
      {402, "Payment Required"},
      {404, "Not Found"},
      {407, "Proxy Authentication Required"},
      {412, "Precondition Failed"},
      {413, "Payload Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {425, "Too Early"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  for (const auto& [status, phrase] : refusals) {
    SCOPED_TRACE(status);
    // The same updater and the same checked release are reused across every status, so one refusal
    // must not change how the next is reported.
    server_->serve("/pkg.tar.gz", status, "");
    // Null progress and completion callbacks are accepted.
    auto installed = u.download_and_install(*checked.value(), nullptr, nullptr);
    EXPECT_EQ(installed.ok() ? "" : installed.error(),
              "Download request failed with status: " + std::to_string(status) + " " + phrase);
  }
  // None of the refusals touches the installed executable.
  EXPECT_EQ(installed_executable(), "old");
}

TEST_F(UpdaterTest, OutsideABundleTheCheckWorksButTheInstallRefuses) {
  const std::string fresh = package("new");
  publish("0.3.0", fresh, signature_of(fresh, "version:0.3.0", *key_));
  auto s = settings();
  // An executable path under `work_/build` has no enclosing bundle, so `bundle()` is empty while
  // the check still works.
  s.executable = work_ / "build" / "corvella-quillet";
  auto u = host::updater::Updater::create(s);
  ASSERT_TRUE(u.ok()) << u.error();
  EXPECT_FALSE(u->bundle().has_value());
  auto checked = u->check();
  ASSERT_TRUE(checked.ok() && checked.value());
  auto installed = u->download_and_install(*checked.value(), nullptr, nullptr);
  ASSERT_FALSE(installed.ok());
  // Only part of the message is matched, because the rest of it depends on the path.
  EXPECT_NE(installed.error().find("does not lie inside an application bundle"), std::string::npos);
  EXPECT_EQ(installed_executable(), "old");
}

// The task as the application runs it: updater settings from the application's configuration,
// one line per outcome, and a restart only after an install.
class UpdateTaskTest : public UpdaterTest {
 protected:
  // `log` holds every written line, each ending in a line feed; `restarts` counts how often the
  // task asked to restart.
  struct Run {
    std::string log;
    int restarts = 0;
  };

  // What the restart does with the hooks it is given, and what it gives back when it cannot
  // start the new program.
  using Restart = std::function<host::Result<void>(const host::RestartHooks&)>;

  // The default restart succeeds without calling either hook, and `version_that_did_not_start` is
  // passed on to the task unchanged.
  Run run_task(
      Json updater_block, Restart restart = [](const host::RestartHooks&) { return host::Result<void>(); },
      std::optional<std::string> version_that_did_not_start = std::nullopt) {
    auto ctx = test_support::test_context();
    // The running version is fixed at 0.2.0, which is the "0.2.0 -> ..." side of every expected
    // log line.
    ctx.package_info.version = *context::parse_version("0.2.0");
    // A null block leaves the application with no updater configuration, which the task reports in
    // the same way as a block without endpoints.
    if (!updater_block.is_null()) ctx.config.plugins["updater"] = std::move(updater_block);
    auto built = host::Builder().build(std::move(ctx), std::make_unique<test_support::FakeBackend>());
    // gtest's ASSERT macros work only in functions returning void, so a failed build throws
    // instead.
    if (!built) throw std::runtime_error(built.error());
    Run run;
    app::UpdateTaskIo io;
    // Settings come from the app's configuration, as the application builds them, and then the CA
    // file and the executable path are pointed at the test server and the test bundle.
    io.create_updater = [this](host::App& a) -> host::Result<host::updater::Updater> {
      auto s = host::updater::settings_from_app(a);
      if (!s) return util::fail(s.error());
      s->ca_file = server_->ca_file();
      s->executable = bundle_ / "Contents/MacOS/corvella-quillet";
      return host::updater::Updater::create(std::move(s.value()));
    };
    // Appends the line and then a line feed, so a log of n lines ends in exactly n line feeds.
    io.write_line = [&](std::string_view line) { (run.log += line) += "\n"; };
    // The call is counted before the case's restart runs, so a restart that fails still counts
    // once.
    io.restart = [&](host::App&, const host::RestartHooks& hooks) {
      ++run.restarts;
      return restart(hooks);
    };
    io.version_that_did_not_start = std::move(version_that_did_not_start);
    app::run_update_task(*built.value(), io);
    return run;
  }
  // Endpoints point at the local server's manifest route, and the public key is the fixture key's.
  Json block() const {
    return {{"endpoints", {server_->url("/orvane/latest.json")}}, {"pubkey", key_->public_key_setting()}};
  }
  // What the install leaves in the temporary folder (TMPDIR, private to the test) and beside the
  // bundle.
  std::vector<std::string> leftovers() const {
    // `temp_directory_path` follows TMPDIR, which the restart test points at a folder of its own.
    // Full paths are collected, so a failure names where each leftover lies.
    std::vector<std::string> names;
    for (const auto& folder : {std::filesystem::temp_directory_path(), work_})
      for (const auto& entry : std::filesystem::directory_iterator(folder))
        if (entry.path().filename().string().starts_with(".quillet-update-")) names.push_back(entry.path());
    return names;
  }
  // The "s" signature never has to verify, because this manifest is only used where its announced
  // length already fails the check.
  std::string flat_manifest() const {
    return Json{{"version", "0.3.0"}, {"url", server_->url("/pkg.tar.gz")}, {"signature", "s"}}.dump();
  }
};

TEST_F(UpdateTaskTest, WritesOneLinePerOutcome) {
  const std::string fresh = package("new");
  const std::string good = signature_of(fresh, "version:0.3.0", *key_);
  struct Case {
    const char* name;
    std::function<void()> serve;
    Json block;
    std::string log;
    int restarts;
  } cases[] = {
      {"no endpoints", [] {}, Json{{"pubkey", "x"}},
       "[updater] init failed: Updater does not have any endpoints set.\n", 0},
      {"no updater settings", [] {}, Json(), "[updater] init failed: Updater does not have any endpoints set.\n", 0},
      {"manifest missing", [] {}, block(),
       "[updater] check failed: Could not fetch a valid release JSON from the remote\n", 0},
      {"same version", [&] { publish("0.2.0", fresh, good); }, block(), "[updater] up to date\n", 0},
      {"no content", [&] { server_->serve("/orvane/latest.json", 204, ""); }, block(), "[updater] up to date\n", 0},
      {"package missing",
       [&] {
         // The manifest announces "v0.3.0", yet the log reads 0.3.0, so the leading "v" is
         // accepted and dropped.
         publish("v0.3.0", fresh, good);
         server_->serve("/pkg.tar.gz", 404, "");
       },
       block(),
       "[updater] update available: 0.2.0 -> 0.3.0\n"
       "[updater] install failed: Download request failed with status: 404 Not Found\n",
       0},
      {"installed", [&] { publish("v0.3.0", fresh, good); }, block(),
       "[updater] update available: 0.2.0 -> 0.3.0\n[updater] installed 0.3.0; restarting\n", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing the routes keeps the previous case's manifest from answering; "manifest missing"
    // relies on no route existing at all.
    server_->set_routes(Json::object());
    c.serve();
    auto run = run_task(c.block);
    EXPECT_EQ(run.log, c.log);
    EXPECT_EQ(run.restarts, c.restarts);
    // Only the case that restarts has installed the package, so it is the only one expected to
    // read "new".
    EXPECT_EQ(installed_executable(), c.restarts ? "new" : "old");
  }
}

// A new program that cannot start gets the old bundle put back, whether that shows before the
// application exits (the restart comes back) or only after (the host calls the hooks), so that
// the next launch finds a program that starts. One that starts leaves nothing of the old.
TEST_F(UpdateTaskTest, TheOldBundleStaysUntilTheNewProgramHasStarted) {
  const std::string fresh = package("new");
  // A failure text that the restart either returns itself or lets happen after the exit, through
  // the hooks.
  const std::string cannot =
      "the new program /a/X.app/Contents/MacOS/x cannot be started: No such file or directory (os error 2)";
  const std::string restarting = "[updater] update available: 0.2.0 -> 0.3.0\n[updater] installed 0.3.0; restarting\n";
  struct Case {
    const char* name;
    Restart restart;
    std::string log;
    const char* in_place;
  } cases[] = {
      {"refused before the exit", [&](const host::RestartHooks&) -> host::Result<void> { return util::fail(cannot); },
       restarting + "[updater] restart failed: " + cannot + "\n", "old"},
      {"failed after the exit",
       [&](const host::RestartHooks& hooks) {
         // Stands for the host noticing after the exit that the new program never started.
         // `failed()` must put the old bundle back and report success.
         auto undone = hooks.failed();
         EXPECT_TRUE(undone.ok()) << undone.error();
         return host::Result<void>();
       },
       restarting, "old"},
      {"started",
       [&](const host::RestartHooks& hooks) {
         // The version the previous program is told of, should this one end before it takes over.
         EXPECT_EQ(hooks.version, "0.3.0");
         // `started()` confirms the new program took over, so the kept old bundle can be
         // discarded.
         hooks.started();
         return host::Result<void>();
       },
       restarting, "new"},
  };
  // TMPDIR is pointed at a folder inside the test's work area so that `leftovers()` scans nothing
  // from other processes; the earlier value is restored after the loop.
  const std::filesystem::path temp = work_ / "tmp";
  std::filesystem::create_directory(temp);
  const char* saved = getenv("TMPDIR");
  const std::optional<std::string> saved_tmpdir = saved ? std::optional<std::string>(saved) : std::nullopt;
  setenv("TMPDIR", temp.c_str(), 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(bundle_ / "Contents/MacOS/corvella-quillet", std::ios::trunc) << "old";
    // Removing Info.plist means it exists afterwards only if the installed bundle is in place, and
    // the check below ties that to the executable reading "new".
    std::filesystem::remove(bundle_ / "Contents/Info.plist");
    publish("0.3.0", fresh, signature_of(fresh, "version:0.3.0", *key_));
    auto run = run_task(block(), c.restart);
    EXPECT_EQ(run.log, c.log);
    EXPECT_EQ(run.restarts, 1);
    EXPECT_EQ(installed_executable(), c.in_place);
    EXPECT_EQ(std::filesystem::exists(bundle_ / "Contents/Info.plist"), std::string(c.in_place) == "new");
    // In every outcome, whether refused, undone or started, no ".quillet-update-" entry may remain
    // in the temporary folder or beside the bundle.
    EXPECT_EQ(leftovers(), std::vector<std::string>());
  }
  if (saved_tmpdir)
    setenv("TMPDIR", saved_tmpdir->c_str(), 1);
  else
    unsetenv("TMPDIR");
}

// The previous program, started again because the new one ended before it took over, does not
// install that same version again at once (and restart into it again, and again); a newer one
// it does.
TEST_F(UpdateTaskTest, AVersionWhoseProgramDidNotStartIsNotInstalledAgainAtOnce) {
  const std::string fresh = package("new");
  struct Case {
    const char* announced;
    std::optional<std::string> did_not_start;
    std::string log;
    int restarts;
  } cases[] = {
      {"0.3.0", "0.3.0",
       "[updater] update available: 0.2.0 -> 0.3.0\n[updater] install failed: version 0.3.0 was installed before and "
       "its program ended before it took over; the previous version was put back and runs until the next launch\n",
       0},
      {"0.3.1", "0.3.0", "[updater] update available: 0.2.0 -> 0.3.1\n[updater] installed 0.3.1; restarting\n", 1},
      {"0.3.0", std::nullopt, "[updater] update available: 0.2.0 -> 0.3.0\n[updater] installed 0.3.0; restarting\n", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.announced) + " after " + c.did_not_start.value_or("none"));
    std::ofstream(bundle_ / "Contents/MacOS/corvella-quillet", std::ios::trunc) << "old";
    // The trusted comment always names the announced version, so only the did-not-start rule can
    // stop the install.
    publish(c.announced, fresh, signature_of(fresh, std::string("version:") + c.announced, *key_));
    // 0.3.0 after 0.3.0 is refused without a restart; 0.3.1 after 0.3.0, or 0.3.0 with no earlier
    // failure, installs and restarts once.
    auto run = run_task(
        block(), [](const host::RestartHooks&) { return host::Result<void>(); }, c.did_not_start);
    EXPECT_EQ(run.log, c.log);
    EXPECT_EQ(run.restarts, c.restarts);
    EXPECT_EQ(installed_executable(), c.restarts ? "new" : "old");
  }
}

// Error texts quote what a server or a package chose (manifest keys, entry names): a line feed
// there must not start a line of its own, let alone one that forges an outcome.
TEST_F(UpdateTaskTest, TextFromTheServerOrThePackageCannotSplitALine) {
  // A line feed followed by a forged success line; written raw, it would add a fake "installed"
  // line to the log.
  const std::string forged = "\n[updater] installed 9.9.9; restarting";
  // The expected log text has the line feed as a backslash followed by "n", keeping the whole
  // quote on one line.
  const std::string shown = "\\n[updater] installed 9.9.9; restarting";
  const std::string hostile = [&] {
    // The entry name leaves the bundle folder through "../" and carries the forged line feed, so
    // the install fails and quotes the name.
    auto bytes = make_tar_gz({{TarEntry::File, "X.app/../" + forged, "x"}});
    return std::string(bytes.begin(), bytes.end());
  }();
  struct Case {
    const char* name;
    std::function<void()> serve;
    std::size_t lines;
    const char* last_line_start;
  } cases[] = {
      {"manifest key",
       [&] {
         // The forged text sits in a key of "platforms", which the failed check quotes.
         Json manifest = {{"version", "0.3.0"}, {"platforms", {{"x" + forged, 3}}}};
         server_->serve("/orvane/latest.json", 200, manifest.dump());
       },
       1, "[updater] check failed: "},
      {"package entry name", [&] { publish("0.3.0", hostile, signature_of(hostile, "version:0.3.0", *key_)); }, 2,
       "[updater] install failed: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_->set_routes(Json::object());
    c.serve();
    auto run = run_task(block());
    // A log ending in a line feed lets getline count exactly the lines that were written.
    ASSERT_TRUE(run.log.ends_with('\n'));
    std::vector<std::string> lines;
    std::istringstream in(run.log);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    EXPECT_EQ(lines.size(), c.lines) << run.log;
    // Skips `back()` on an empty vector; the count check above has already failed in that case.
    if (lines.empty()) continue;
    EXPECT_TRUE(lines.back().starts_with(c.last_line_start)) << lines.back();
    EXPECT_NE(lines.back().find(shown), std::string::npos) << lines.back();
    EXPECT_EQ(run.restarts, 0);
  }
}

// Manifests that once ended the whole process from inside the update task.
TEST_F(UpdateTaskTest, HostileManifestsFailTheCheck) {
  // The columns follow from the text. The 23-character prefix `{"version":"0.3.0","n":` puts 1e400
  // in columns 24 to 28. A NUL byte after a 19-character object lands in column 20. The BOM fails
  // at column 1. Column 151 is the 128th "[" after that prefix, so the nesting is refused long
  // before its 200,000 levels.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"version":"0.3.0","n":1e400})", "number out of range at line 1 column 28"},
      {"-1e400", "number out of range at line 1 column 6"},
      {std::string(R"({"version":"0.2.0"})") + '\0' + R"({"version":"9.9.9"})",
       "trailing characters at line 1 column 20"},
      {"\xEF\xBB\xBF{\"version\":\"0.3.0\"}", "expected value at line 1 column 1"},
      {R"({"version":"0.3.0","n":)" + std::string(200'000, '[') + std::string(200'000, ']') + "}",
       "recursion limit exceeded at line 1 column 151"},
  };
  for (const auto& [manifest, error] : cases) {
    SCOPED_TRACE(error);
    server_->set_routes(Json::object());
    server_->serve("/orvane/latest.json", 200, manifest);
    auto run = run_task(block());
    // Each parse error becomes exactly one "check failed" line, and nothing is restarted.
    EXPECT_EQ(run.log, "[updater] check failed: " + error + "\n");
    EXPECT_EQ(run.restarts, 0);
  }
}

// The manifest is unsigned and the package's address comes from it: whoever answers the update
// address decides how much either answer holds, and an answer may never end.
TEST_F(UpdateTaskTest, AnswersPastTheirBoundFailInsteadOfFillingMemory) {
  // 1 MiB, that is 1048576 bytes, the most a manifest body may hold.
  constexpr std::size_t kManifestBound = std::size_t{1} << 20;
  const std::string manifest_url = server_->url("/orvane/latest.json");
  const std::string too_large = "exceeds the limit of " + std::to_string(kManifestBound) + " bytes";
  const std::string fresh = package("new");
  const std::string good = signature_of(fresh, "version:0.3.0", *key_);
  // An up-to-date manifest whose release notes fill it to exactly `size` bytes.
  auto manifest_of_size = [&](std::size_t size) {
    Json manifest = {{"version", "0.2.0"}, {"notes", ""}, {"url", server_->url("/pkg.tar.gz")}, {"signature", good}};
    // The "n" characters need no escaping, so each one adds one byte to the dump. `size` must be
    // at least the length of the manifest with empty notes, or the subtraction wraps around.
    std::size_t rest = size - manifest.dump().size();
    manifest["notes"] = std::string(rest, 'n');
    return manifest.dump();
  };
  // Opens a notes string and never closes it, so no parser could stop early; 64 << 20 streamed
  // bytes is 64 times the bound.
  const std::string endless_head = R"({"version":"0.3.0","notes":")";
  struct Case {
    const char* name;
    std::function<void()> serve;
    std::string log;
  } cases[] = {
      {"manifest that never ends",
       [&] {
         server_->serve("/orvane/latest.json", 200, endless_head, {{"stream_bytes", 64 << 20}});
       },
       "[updater] check failed: the response body from " + manifest_url + " " + too_large + "\n"},
      {"manifest announcing more than the bound",
       [&] {
         // An announced length one past the bound fails before any of the body is read.
         server_->serve("/orvane/latest.json", 200, flat_manifest(), {{"content_length", kManifestBound + 1}});
       },
       "[updater] check failed: the response body from " + manifest_url + " " + too_large + "\n"},
      {"manifest one byte past the bound, without a length",
       [&] {
         // Without a length header, one byte past the bound fails while exactly the bound still
         // parses, so the bound counts as inclusive.
         server_->serve("/orvane/latest.json", 200, manifest_of_size(kManifestBound + 1),
                        {{"stream_bytes", kManifestBound + 1}});
       },
       "[updater] check failed: the response body from " + manifest_url + " " + too_large + "\n"},
      {"manifest of exactly the bound, without a length",
       [&] {
         server_->serve("/orvane/latest.json", 200, manifest_of_size(kManifestBound),
                        {{"stream_bytes", kManifestBound}});
       },
       "[updater] up to date\n"},
      {"package announcing more than its bound",
       [&] {
         publish("0.3.0", fresh, good);
         // The package bound is 1 << 30, that is 1073741824 bytes, and the announced length is one
         // more.
         server_->serve("/pkg.tar.gz", 200, fresh, {{"content_length", (std::uint64_t{1} << 30) + 1}});
       },
       "[updater] update available: 0.2.0 -> 0.3.0\n[updater] install failed: the response body from " +
           server_->url("/pkg.tar.gz") + " exceeds the limit of 1073741824 bytes\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_->set_routes(Json::object());
    c.serve();
    auto run = run_task(block());
    EXPECT_EQ(run.log, c.log);
    EXPECT_EQ(run.restarts, 0);
    // No bound failure leaves a partly installed executable.
    EXPECT_EQ(installed_executable(), "old");
  }
}

// A default test context has no updater block, so the application's own entry point reports init
// failure on standard error.
TEST_F(UpdateTaskTest, TheApplicationsTaskWritesToStandardError) {
  auto ctx = test_support::test_context();
  auto built = host::Builder().build(std::move(ctx), std::make_unique<test_support::FakeBackend>());
  ASSERT_TRUE(built.ok());
  testing::internal::CaptureStderr();
  app::check_for_updates(built.value());
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[updater] init failed: Updater does not have any endpoints set.\n");
}

}  // namespace
}  // namespace updater_test
